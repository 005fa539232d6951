// The packet path allocates nothing once its buffers have grown: this binary
// counts every allocation through a replaced global operator new.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/fake_stream.h"
#include "capsule/writer.h"
#include "net/bufreader.h"
#include "support/alloc_count.h"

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
  const std::uint64_t before = allocs::Count();
  for (int i = 0; i < 10000; ++i) {
    auto c = Read(r, buf);
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(allocs::Count() - before, 0u);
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
  const std::uint64_t before = allocs::Count();
  for (int i = 0; i < 20; ++i) round();
  EXPECT_EQ(allocs::Count() - before, 0u);
}

}  // namespace
}  // namespace capsule
