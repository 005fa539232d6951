/*
 * Tests autoDial's choice of transport with scripted callbacks instead of real connections.
 * Harness supplies the connect and request callbacks, which log their call and then end as the
 * test's quic, tls and request scripts say, so scripts have to be set before dial(). In these
 * cases QUIC goes first, and TCP follows after tcpDelay or as soon as HTTP/3 fails; a failed
 * HTTP/2 request leads to a new TLS connection for HTTP/1.1. Connections are counted when made and
 * when destroyed, which shows whether losers and failures were closed.
 */
#include "client/dial_auto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/slot.h"
#include "net/conn.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection that counts its closing.
struct fakeConn {
  std::string alpn;
  std::atomic<int>* closed;
  // A handle is a unique_ptr, so each connection is counted once, when its last owner lets go of
  // it.
  ~fakeConn() { ++*closed; }
};
using handle = std::unique_ptr<fakeConn>;

// A session that only knows its transport and keeps its connection open.
class fakeSession final : public Session {
 public:
  fakeSession(client::Transport t, handle conn) : t_(t), conn_(std::move(conn)) {}
  // Close leaves the connection alone; it is counted as closed when the session itself is
  // destroyed.
  base::Result<void> Close() override { return base::Ok(); }
  client::Config Config() override { return {}; }
  base::Result<std::size_t> ReadPacket(std::span<std::uint8_t>) override {
    return base::Fail(net::kClosed);
  }
  client::Transport Transport() override { return t_; }
  base::Slot<client::Config> Updates() override { return {}; }
  base::Result<std::vector<std::uint8_t>> WritePacket(std::span<const std::uint8_t>) override {
    return std::vector<std::uint8_t>{};
  }

 private:
  client::Transport t_;
  handle conn_;
};

// Stands for a peer that never answers: it returns when the context ends, with that context's
// error, be it a cancellation or a deadline.
base::Result<void> blockUntilEnded(const base::Context& ctx) {
  ctx.Wait();
  return base::Fail(*ctx.Err());
}

// Scripted transports around autoDial, recording what was called and when.
class Harness {
 public:
  // How the QUIC attempt ends.
  std::function<base::Result<void>(const base::Context&)> quic = [](auto&) { return base::Ok(); };
  // How a TLS connection ends: the protocol agreed on, or an error. `nth`
  // counts the TLS connections from 0.
  std::function<base::Result<std::string>(const base::Context&, int nth)> tls =
      [](auto&, int) -> base::Result<std::string> { return "h2"; };
  // How each request ends; absent: a session.
  std::map<Transport::Kind, std::function<base::Result<void>(const base::Context&)>> request;

  // Both times are long enough that they do not run out unless a test shortens them. A dial that
  // ends within 5 s therefore did not wait for either.
  Harness() {
    d.h3Timeout = 10s;
    d.tcpDelay = 10s;
    d.connectQUIC = [this](const base::Context& ctx) -> base::Result<handle> {
      // Logged before the script runs, so an attempt that fails or blocks is listed too.
      record("quic");
      // A failing script returns before make(), so made() counts connections that really came
      // about.
      if (auto r = quic(ctx); !r) return base::Fail(r.error());
      return make("h3");
    };
    d.connectTLS = [this](const base::Context& ctx,
                          std::vector<std::string> alpn) -> base::Result<handle> {
      int nth;
      {
        // The lock covers just this block, because record() below takes the same mutex and it is
        // not recursive.
        std::lock_guard lock(mu_);
        nth = tlsCount_++;
        if (!tcpStart_) tcpStart_ = Clock::now();
      }
      record("tls " + base::Sprintf("%v", alpn));
      auto r = tls(ctx, nth);
      if (!r) return base::Fail(r.error());
      return make(*r);
    };
    d.negotiated = [](const handle& c) { return c->alpn; };
    d.requestH3 = [this](const base::Context& ctx, handle c) {
      return answer(ctx, Transport::H3, std::move(c));
    };
    d.requestH2 = [this](const base::Context& ctx, handle c) {
      return answer(ctx, Transport::H2, std::move(c));
    };
    d.requestH1 = [this](const base::Context& ctx, handle c) {
      return answer(ctx, Transport::H1, std::move(c));
    };
  }

  // The default of 20 s outlasts the 10 s set for h3Timeout and tcpDelay, so the outer context
  // does not decide the result by accident.
  sessionResult dial(std::chrono::milliseconds timeout = 20s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    start_ = Clock::now();
    auto r = d.dial(ctx);
    cancel();
    return r;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // When the first TCP attempt started, counted from the dial's start.
  std::optional<Clock::duration> tcpStart() {
    std::lock_guard lock(mu_);
    // Empty when the dial never got as far as TCP.
    if (!tcpStart_) return std::nullopt;
    return *tcpStart_ - start_;
  }
  int made() const { return made_; }
  int closed() const { return closed_; }

  autoDial<handle, handle> d;

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  handle make(std::string alpn) {
    ++made_;
    return handle(new fakeConn{std::move(alpn), &closed_});
  }
  // Takes the connection by value: a failed request destroys it on return, which raises closed(),
  // and a successful one moves it into the session.
  sessionResult answer(const base::Context& ctx, Transport t, handle c) {
    record(std::string(t.Text()));
    if (auto it = request.find(t.kind()); it != request.end()) {
      if (auto r = it->second(ctx); !r) return base::Fail(r.error());
    }
    return std::make_shared<fakeSession>(t, std::move(c));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  int tlsCount_ = 0;
  Clock::time_point start_;
  std::optional<Clock::time_point> tcpStart_;
  std::atomic<int> made_{0};
  std::atomic<int> closed_{0};
};

base::Result<void> failWith(const char* text) {
  return base::Fail(base::Error(text));
}

TEST(AutoDial, QUICFirstOpensHTTP3WithoutTouchingTCP) {
  Harness h;
  auto s = h.dial();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Transport(), Transport::H3);
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"quic", "h3"}));
  // Resets the shared_ptr inside the result, which destroys the session and with it the
  // connection.
  s->reset();
  EXPECT_EQ(h.closed(), h.made());
}

TEST(AutoDial, UDPBlockedStartsTCPAfterTheHeadStartAndAbortsQUIC) {
  Harness h;
  h.d.tcpDelay = 200ms;
  h.quic = blockUntilEnded;  // nothing answers over UDP
  const auto began = Clock::now();
  auto s = h.dial();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Transport(), Transport::H2);
  ASSERT_TRUE(h.tcpStart());
  // The script blocks rather than fails, so the delay alone can start TCP, and not before its 200
  // ms are over.
  EXPECT_GE(*h.tcpStart(), 200ms);
  EXPECT_LT(*h.tcpStart(), 5s);
  // The QUIC attempt was canceled rather than left to its 10 s timeout.
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"quic", "tls [h2 http/1.1]", "h2"}));
}

TEST(AutoDial, QUICFailureStartsTCPAtOnceAndEveryFailureIsListed) {
  Harness h;
  h.quic = [](auto&) { return failWith("no route"); };
  h.request[Transport::H2] = [](auto&) { return failWith("stream reset: 2"); };
  h.request[Transport::H1] = [](auto&) { return failWith("EOF"); };
  const auto began = Clock::now();
  auto s = h.dial();
  ASSERT_FALSE(s);
  // Failures are joined by newlines in the order they happened, each with its transport in front.
  EXPECT_EQ(s.error().Message(), "h3: no route\nh2: stream reset: 2\nh1: EOF");
  EXPECT_LT(Clock::now() - began, 5s);  // well before the 10 s head start
  // After HTTP/2 fails, the second TLS connection offers http/1.1 alone. The default tls script
  // still answers "h2" to it, so the upgrade is sent there whatever was negotiated.
  EXPECT_EQ(h.calls(),
            (std::vector<std::string>{"quic", "tls [h2 http/1.1]", "h2", "tls [http/1.1]", "h1"}));
  EXPECT_EQ(h.closed(), h.made());
}

TEST(AutoDial, HTTP3FailureFallsBackToFreshTCPConnections) {
  Harness h;
  h.request[Transport::H3] = [](auto&) { return failWith("no extended CONNECT"); };
  h.request[Transport::H2] = [](auto&) { return failWith("GOAWAY: 1"); };
  h.request[Transport::H1] = [](auto&) { return failWith("unexpected upgrade response"); };
  auto s = h.dial();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "h3: no extended CONNECT\nh2: GOAWAY: 1\nh1: unexpected upgrade response");
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"quic", "h3", "tls [h2 http/1.1]", "h2",
                                                 "tls [http/1.1]", "h1"}));
  // Three connections were made, one for each transport, and none is reused after its request
  // failed.
  EXPECT_EQ(h.closed(), h.made());
}

TEST(AutoDial, FailedReconnectsEndTheListWithTCP) {
  Harness h;
  h.request[Transport::H3] = [](auto&) { return failWith("bad settings"); };
  h.tls = [](auto&, int) -> base::Result<std::string> {
    return base::Fail(base::Error("connection refused"));
  };
  auto s = h.dial();
  ASSERT_FALSE(s);
  // The connection failed before a protocol was agreed on, so the error is listed under "tcp"
  // instead of h2 or h1.
  EXPECT_EQ(s.error().Message(), "h3: bad settings\ntcp: connection refused");

  Harness h2;
  h2.quic = [](auto&) { return failWith("no route"); };
  h2.request[Transport::H2] = [](auto&) { return failWith("stream reset: 2"); };
  h2.tls = [](auto&, int nth) -> base::Result<std::string> {
    // The first connection succeeds and carries the HTTP/2 request; the reconnect meant for
    // HTTP/1.1 is the one that fails.
    if (nth == 0) return "h2";
    return base::Fail(base::Error("connection reset"));
  };
  s = h2.dial();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "h3: no route\nh2: stream reset: 2\ntcp: connection reset");
  EXPECT_EQ(h2.closed(), h2.made());
}

TEST(AutoDial, OnlyHTTP11NegotiatedGoesStraightToTheUpgrade) {
  Harness h;
  h.quic = [](auto&) { return failWith("no route"); };
  h.tls = [](auto&, int) -> base::Result<std::string> { return "http/1.1"; };
  auto s = h.dial();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Transport(), Transport::H1);
  // One TLS connection is enough: the upgrade runs on the connection that negotiated http/1.1, and
  // HTTP/2 is not tried.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"quic", "tls [h2 http/1.1]", "h1"}));

  Harness none;  // no ALPN at all is tried as HTTP/1.1 too
  none.quic = [](auto&) { return failWith("no route"); };
  none.tls = [](auto&, int) -> base::Result<std::string> { return ""; };
  s = none.dial();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Transport(), Transport::H1);
}

TEST(AutoDial, FinalOutcomesAreNeverRetried) {
  struct Case {
    const char* name;
    Transport::Kind at;
    std::function<base::Result<void>(const base::Context&)> fail;
    std::function<bool(const base::Error&)> expect;
    std::vector<std::string> calls;
  };
  auto refusal = [](auto&) -> base::Result<void> { return base::Fail(refused(401, "")); };
  auto moved = [](auto&) -> base::Result<void> {
    return base::Fail(refused(308, "https://other.example/net"));
  };
  auto isRefusal = [](const base::Error& e) {
    // Comparing the whole message shows that a final outcome has no transport prefix and no
    // earlier failure joined to it.
    return e.Is(kRefused) && e.Message() == kRefused.Message() + " (status 401)";
  };
  auto isMoved = [](const base::Error& e) {
    const MovedError* m = e.As<MovedError>();
    return m != nullptr && m->URL == "https://other.example/net";
  };
  const std::vector<Case> cases = {
      {"refused on h3", Transport::H3, refusal, isRefusal, {"quic", "h3"}},
      {"moved on h3", Transport::H3, moved, isMoved, {"quic", "h3"}},
      {"refused on h2", Transport::H2, refusal, isRefusal, {"quic", "tls [h2 http/1.1]", "h2"}},
      {"moved on h2", Transport::H2, moved, isMoved, {"quic", "tls [h2 http/1.1]", "h2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // QUIC has to fail here, or HTTP/3 would win and the HTTP/2 script would never run.
    if (c.at == Transport::H2) h.quic = [](auto&) { return failWith("no route"); };
    h.request[c.at] = c.fail;
    auto s = h.dial();
    ASSERT_FALSE(s);
    EXPECT_TRUE(c.expect(s.error())) << s.error().Message();
    // The list ends with the request that failed, so neither another transport nor a new
    // connection was tried.
    EXPECT_EQ(h.calls(), c.calls);
  }
}

TEST(AutoDial, AnEndedDialIsFinal) {
  Harness h;
  h.request[Transport::H3] = blockUntilEnded;  // the server never answers
  const auto began = Clock::now();
  // 300 ms end long before the 10 s head start, so TCP has not started when the context expires.
  auto s = h.dial(300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  // The plain context error, without the "h3: " that a failed attempt gets when the dial goes on.
  EXPECT_EQ(s.error().Message(), "context deadline exceeded");
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"quic", "h3"}));
  EXPECT_LT(Clock::now() - began, 5s);
}

TEST(AutoDial, QUICTimeoutAndTCPFailureAreJoinedInArrivalOrder) {
  Harness h;
  h.d.h3Timeout = 150ms;
  // TCP starts after 10 ms and fails at once, while QUIC lasts until its own 150 ms timeout. That
  // fixes the order of the two errors.
  h.d.tcpDelay = 10ms;
  h.quic = blockUntilEnded;
  h.tls = [](auto&, int) -> base::Result<std::string> {
    return base::Fail(base::Error("connection refused"));
  };
  const auto began = Clock::now();
  auto s = h.dial();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "tcp: connection refused\nh3: context deadline exceeded");
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  // A failed TCP attempt does not end the dial while QUIC may still succeed.
  EXPECT_GE(Clock::now() - began, 150ms);
  EXPECT_LT(Clock::now() - began, 5s);
}

TEST(AutoDial, LosersThatConnectLateAreClosed) {
  // QUIC connects only after TCP has won, whatever the context says.
  {
    Harness h;
    h.d.tcpDelay = 1ms;
    h.quic = [](const base::Context& ctx) -> base::Result<void> {
      ctx.Wait();  // canceled once TCP has won
      return base::Ok();
    };
    auto s = h.dial();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Transport(), Transport::H2);
    // Dial has joined its tasks: the late QUIC connection is closed already.
    EXPECT_EQ(h.made(), 2);
    // The two are the winning TCP connection, still held by the session, and the late QUIC one.
    EXPECT_EQ(h.closed(), 1);
    s->reset();
    EXPECT_EQ(h.closed(), 2);
  }
  // TCP connects only after QUIC has won.
  {
    Harness h;
    h.d.tcpDelay = 1ms;
    base::Signal tcpStarted;
    h.quic = [&](auto&) -> base::Result<void> {
      // QUIC waits until TCP is under way. Otherwise it could win within the 1 ms delay, and there
      // would be no late TCP connection to close.
      tcpStarted.Wait();
      return base::Ok();
    };
    h.tls = [&](const base::Context& ctx, int) -> base::Result<std::string> {
      tcpStarted.Close();
      ctx.Wait();  // canceled once QUIC has won
      return "h2";
    };
    auto s = h.dial();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Transport(), Transport::H3);
    EXPECT_EQ(h.made(), 2);
    // The session still holds the QUIC connection, so the one closed is the TCP connection that
    // lost.
    EXPECT_EQ(h.closed(), 1);
  }
}

}  // namespace
}  // namespace client
