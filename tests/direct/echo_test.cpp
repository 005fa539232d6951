// Echo requests through the direct stack: sent for real through the NIC's
// Dial (a fake one here), answered only with the matching reply.
#include "direct/echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "direct/harness.h"
#include "direct/stack.h"
#include "packet/packet.h"
#include "slog/recorder.h"

namespace direct_test {
namespace {

using ::testing::ElementsAre;

// An ICMP connection that answers each request with the scripted messages
// (built from the request), then blocks reads until its deadline or close.
class fakeICMP final : public net::Conn {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& request)>;
  explicit fakeICMP(Script s) : script_(std::move(s)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return base::Fail(net::kClosed);
      if (!replies_.empty()) {
        Bytes r = std::move(replies_.front());
        replies_.erase(replies_.begin());
        std::copy(r.begin(), r.end(), buf.begin());
        return r.size();
      }
      if (net::Clock::now() >= deadline_) return base::Fail(net::kTimeout);
      cv_.wait_until(lock, std::min(deadline_, net::Clock::now() + 20s));
    }
  }
  base::Result<void> Write(std::span<const std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    Bytes req(buf.begin(), buf.end());
    written.push_back(req);
    for (Bytes& r : script_(req)) replies_.push_back(std::move(r));
    cv_.notify_all();
    return base::Ok();
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  void SetDeadline(net::Deadline d) override { SetReadDeadline(d); }
  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    deadline_ = d;
    cv_.notify_all();
  }
  void SetWriteDeadline(net::Deadline) override {}

  std::vector<Bytes> written;

 private:
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> replies_;
  net::Deadline deadline_ = net::kNoDeadline;
  bool closed_ = false;
};

// The request turned into a reply (type 0 or 129), with some bytes changed.
Bytes replyTo(const Bytes& req, std::size_t at = 0, std::uint8_t value = 0) {
  Bytes r = req;
  r[0] = r[0] == 8 ? 0 : 129;
  if (at != 0) r[at] = value;
  return r;
}

Bytes request(const family& f, std::uint16_t seq, int type = -1) {
  const std::uint8_t payload[] = {'a', 'b', 'c'};
  Bytes p = packet::EchoRequest(f.app, f.remote, 0x4242, seq, payload);
  if (type >= 0) {
    // Another ICMP type, checksum left as it is: it must be dropped either way.
    p[f.app.Is4() ? 20 : 40] = std::uint8_t(type);
  }
  return p;
}

// A Dial whose ICMP connections follow `script`; counts its dials.
struct fakeDial {
  explicit fakeDial(fakeICMP::Script s) : script(std::move(s)) {}
  direct::Dial dial() {
    return [this](const base::Context&, std::string_view network,
                  std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
      log->add(network, address);
      return std::unique_ptr<net::Conn>(std::make_unique<fakeICMP>(script));
    };
  }
  fakeICMP::Script script;
  std::shared_ptr<dialLog> log = std::make_shared<dialLog>();
};

bool isICMP(const seg& s) {
  return s.proto == 1 || s.proto == 58;
}

TEST(Echo, OnlyTheMatchingReplyComesBack) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    // Another identifier, another sequence number, then the reply.
    fakeDial fake([](const Bytes& req) {
      return std::vector<Bytes>{replyTo(req, 5, req[5] ^ 1), replyTo(req, 7, req[7] ^ 1),
                                replyTo(req)};
    });
    device dev;
    auto st = direct::NewStack();
    auto nic = st->Attach({f.app}, 1400, dev.writer(), fake.dial());
    ASSERT_TRUE(nic);
    // Replies and errors from the tunnel are not sent on.
    (*nic)->Inject(request(f, 1, f.app.Is4() ? 0 : 129));
    (*nic)->Inject(request(f, 2, f.app.Is4() ? 3 : 1));
    (*nic)->Inject(request(f, 7));

    auto s = dev.next(isICMP);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->src.Addr(), f.remote);
    EXPECT_EQ(s->dst.Addr(), f.app);
    EXPECT_TRUE(s->checksumOK);
    Bytes want = request(f, 7);
    want.erase(want.begin(), want.begin() + (f.app.Is4() ? 20 : 40));
    want[0] = f.app.Is4() ? 0 : 129;
    EXPECT_EQ(Bytes(s->payload.begin() + 4, s->payload.end()), Bytes(want.begin() + 4, want.end()));
    EXPECT_EQ(s->payload[0], want[0]);
    EXPECT_EQ(s->payload[1], 0);
    EXPECT_THAT(
        fake.log->calls(),
        ElementsAre(std::string(f.app.Is4() ? "ip4:icmp " : "ip6:ipv6-icmp ") + f.remote.String()));
    (*nic)->Close();
    EXPECT_EQ(dev.pending(), 0u);
  }
}

// 64 echo requests of a NIC may wait for replies at once; the 65th is
// dropped. Unanswered ones give up after the echo timeout, with no reply
// packet, and free their places.
TEST(Echo, SixtyFourInFlight) {
  const family f = families()[0];
  fakeDial fake([](const Bytes&) { return std::vector<Bytes>{}; });
  device dev;
  auto st = direct::NewStack();
  auto nic = st->Attach({f.app}, 1400, dev.writer(), fake.dial());
  ASSERT_TRUE(nic);
  for (std::uint16_t seq = 0; seq < 65; ++seq) (*nic)->Inject(request(f, seq));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (fake.log->calls().size() < 64 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(fake.log->calls().size(), 64u);
  // Once the unanswered ones have given up, a request has a place again.
  until = std::chrono::steady_clock::now() + 30s;
  while (fake.log->calls().size() < 65 && std::chrono::steady_clock::now() < until) {
    (*nic)->Inject(request(f, 100));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(fake.log->calls().size(), 65u);
  (*nic)->Close();
  EXPECT_EQ(dev.pending(), 0u);
}

TEST(Echo, FailureIsWarnedOnce) {
  auto rec = std::make_shared<slog::Recorder>();
  device dev;
  direct::Dial refuse = [](const base::Context&, std::string_view,
                           std::string_view) -> base::Result<std::unique_ptr<net::Conn>> {
    return base::Fail(base::Error("socket: operation not permitted"));
  };
  const family f = families()[0];
  auto st = direct::NewStack({.Logger = slog::Logger(rec)});
  auto nic = st->Attach({f.app}, 1400, dev.writer(), refuse);
  ASSERT_TRUE(nic);
  (*nic)->Inject(request(f, 1));
  (*nic)->Inject(request(f, 2));
  auto w = rec->WaitFor(
      "direct: cannot send ICMP echo requests; pings to direct destinations are lost", 10s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Find("error")->Str(), "socket: operation not permitted");
  (*nic)->Close();  // waits for both echo tasks
  EXPECT_EQ(
      rec->Find("direct: cannot send ICMP echo requests; pings to direct destinations are lost")
          .size(),
      1u);
}

}  // namespace
}  // namespace direct_test
