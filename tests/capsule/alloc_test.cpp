// The packet path allocates nothing once its buffers have grown: this binary
// counts every allocation through a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/fake_stream.h"
#include "capsule/writer.h"
#include "net/bufreader.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace capsule {
namespace {

// Endless capsules: the same bytes over and over.
class ReplayConn final : public net::Conn {
 public:
  explicit ReplayConn(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ = (at_ + n) % bytes_.size();
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t>) override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

TEST(Allocations, NoneWhenReadingCapsulesInSteadyState) {
  std::vector<std::uint8_t> stream;
  for (std::size_t size : {1280, 64, 1500, 40}) {
    AppendDatagram(stream, std::vector<std::uint8_t>(size, 0x45));
  }
  ReplayConn conn(stream);
  net::BufReader r(conn);
  std::vector<std::uint8_t> buf(2048);
  long before = allocations.load();
  for (int i = 0; i < 10000; ++i) {
    auto c = Read(r, buf);
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

TEST(Allocations, NoneWhenWritingPacketsInSteadyState) {
  FakeStream s;
  s.StopRecording();
  Writer w(s);
  std::vector<std::uint8_t> packet(1280, 0x45);
  const std::size_t framed = 1284;
  std::size_t sent = 0;
  int writes = 0;  // stream writes started
  // One round: a burst queued behind a held write, then packets one at a
  // time. The same round gives the same batches, so after the first round
  // both buffers are as large as they will ever need to be.
  auto round = [&] {
    s.Hold();
    ASSERT_TRUE(w.WriteDatagram(packet));
    s.WaitEntered(++writes);  // the first packet is written alone
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(w.WriteDatagram(packet));
    s.Release();
    ++writes;
    sent += 151 * framed;
    s.WaitBytes(sent);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(w.WriteDatagram(packet));
      ++writes;
      sent += framed;
      s.WaitBytes(sent);
    }
  };
  round();
  round();
  long before = allocations.load();
  for (int i = 0; i < 20; ++i) round();
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace capsule
