// The engine's life against fakes: connecting and configuring the device,
// refusals, moves, back-off, resolving, protecting, subscriptions, updates,
// signals and teardown.
#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <variant>

#include "base/fmt.h"
#include "helpers.h"
#include "running.h"
#include "slog/recorder.h"

namespace enginetest {
namespace {

using engine::State;
using testing::ElementsAre;

// Dials by a script: each dial takes the next step, a session or an error;
// with no step left it waits for its context to end.
class Script {
 public:
  // One dial as the script saw it. The server URL is copied here because the engine rewrites
  // Dialer.Server when it follows a move, so reading it later would hide which server this dial
  // was for.
  struct Call {
    std::string server;  // the dialer's server URL at the time
    netip::AddrPort addr;
  };

  // Queues a session as the next step. The caller keeps its own pointer to the state, so it can
  // push packets, send updates or end the session after the engine has taken it.
  void Session(std::shared_ptr<FakeSessionState> s) { push(std::move(s)); }
  void Fail(base::Error e) { push(std::move(e)); }

  // The dial function for `e`; the script must outlive the engine's run.
  engine::DialFunc Func(engine::Engine& e) {
    // Captures the script and the engine by reference, so the engine must outlive the run as well.
    return [this, &e](const base::Context& ctx, const netip::AddrPort& addr,
                      const net::ControlFunc&) -> base::Result<std::shared_ptr<client::Session>> {
      std::unique_lock lock(mu_);
      // Recorded before the steps are looked at, so a dial that finds none left still counts. A
      // script of n steps therefore reaches n + 1 calls once the last step is used up, and tests
      // wait for that extra call to know the steps before it are over.
      calls_.push_back({e.Dialer.Server, addr});
      cv_.notify_all();
      if (steps_.empty()) {
        // The wait lasts until the run is cancelled. With the mutex still held, WaitCalls and push
        // would block for just as long.
        lock.unlock();
        ctx.Wait();
        return base::Fail(*ctx.Err());
      }
      // Moved out before pop_front destroys the queue's element.
      auto step = std::move(steps_.front());
      steps_.pop_front();
      if (auto* err = std::get_if<base::Error>(&step)) return base::Fail(*err);
      // Each session step gets a new FakeSession around the shared state, which is what the test
      // looks at afterwards.
      return std::make_shared<FakeSession>(std::get<std::shared_ptr<FakeSessionState>>(step));
    };
  }

  // The dials made, once there are at least n (or what there is after 5 s).
  std::vector<Call> WaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    // The result of the wait is ignored: after a timeout the caller gets a shorter list, so tests
    // compare its size with the one they need.
    cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    // Copied while the lock is held, so the caller can read it while the engine goes on dialing.
    return calls_;
  }

 private:
  // Nothing is notified here, and a dial that found the queue empty waits only for its context. A
  // step must therefore be queued before the dial that should take it.
  void push(std::variant<std::shared_ptr<FakeSessionState>, base::Error> step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }

  // Guards steps_ and calls_, which the engine's dials and the test's own thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<std::shared_ptr<FakeSessionState>, base::Error>> steps_;
  std::vector<Call> calls_;
};

// Wires one engine to a script, a fake host, a recorder and a fake resolver. Tests adjust these
// before they start the run. Tests that need several runs build an engine per case instead and
// borrow at most the recorder, the resolver and the back-off settings.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    e.Dialer.Server = "https://vpn.example/net";
    e.dial = script.Func(e);
    e.Host = host;
    e.Logger = slog::Logger(rec);
    e.MinBackoff = 1ms;
    e.MaxBackoff = 4ms;
    // Answers from resolveAnswers in order and notes the name asked for. With no answers set, each
    // name resolves to 192.0.2.1.
    e.Resolve = [this](const base::Context&,
                       std::string_view name) -> base::Result<std::vector<netip::Addr>> {
      std::lock_guard lock(resolveMu);
      resolved.emplace_back(name);
      if (resolveAnswers.empty()) return std::vector<netip::Addr>{A("192.0.2.1")};
      auto r = resolveAnswers.front();
      // The last answer is never removed, so it serves each later lookup too. With an address list
      // followed by an error, the first lookup succeeds and the second and later ones fail.
      if (resolveAnswers.size() > 1) resolveAnswers.pop_front();
      return r;
    };
  }

  // The "in" of every "disconnected; reconnecting" record so far.
  std::vector<std::chrono::nanoseconds> waits() {
    // Kept in the order the waits were logged, so the index of a wait is the number of back-offs
    // before it.
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& r : rec->Find("disconnected; reconnecting")) {
      out.push_back(r.Find("in")->Duration());
    }
    return out;
  }
  // Waits until n "disconnected; reconnecting" records were made.
  void waitReconnects(std::size_t n) {
    // Gives up silently after 500 polls of 10 ms, about 5 s; the caller has to check the number of
    // records itself.
    for (int i = 0; i < 500 && rec->Find("disconnected; reconnecting").size() < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<slog::Recorder> rec = std::make_shared<slog::Recorder>();
  Script script;
  // Held by the resolver while it uses resolveAnswers and resolved. Tests fill resolveAnswers
  // before the run starts.
  std::mutex resolveMu;
  std::deque<base::Result<std::vector<netip::Addr>>> resolveAnswers;
  std::vector<std::string> resolved;
  // Declared last so that it is destroyed first: its dial and Resolve functions refer to the
  // script and the other members above.
  engine::Engine e;
};

TEST_F(EngineTest, ConnectsConfiguresTheDeviceAndMovesPackets) {
  // IPv6 is given first on purpose: the status and the device settings below must list the IPv4
  // address first.
  client::Config cfg = Assignment({P("fd00::2/128"), P("10.8.0.2/32")});
  auto sess = NewSession(cfg, client::Transport::H2);
  script.Session(sess);
  Running run(e);

  auto st = WaitState(e, State::kConnected);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Server.String(), "192.0.2.1:443");
  EXPECT_EQ(st->Interface, "eth0");
  EXPECT_EQ(st->Transport, "h2");
  EXPECT_EQ(st->Device, "tun0");
  EXPECT_THAT(st->Addresses, ElementsAre(P("10.8.0.2/32"), P("fd00::2/128")));
  // The two /1 prefixes together cover every IPv4 address, and each is more specific than a
  // default route, so they win over one without replacing it.
  EXPECT_THAT(st->Routes, ElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1")));
  EXPECT_THAT(st->DNS, ElementsAre(A("10.8.0.53")));
  EXPECT_EQ(st->LastError, "");
  EXPECT_EQ(resolved, std::vector<std::string>{"vpn.example"});

  std::shared_ptr<FakeDevice> dev;
  {
    auto lock = host->Lock();
    ASSERT_EQ(host->configured.size(), 1u);
    const auto& s = host->configured[0];
    EXPECT_THAT(s.Addresses, ElementsAre(P("10.8.0.2/32"), P("fd00::2/128")));
    EXPECT_THAT(s.Routes, ElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1")));
    // The server's own address stays out of the tunnel. Otherwise the routes above would send the
    // tunnel's own traffic back into it.
    EXPECT_THAT(s.Excluded, ElementsAre(P("192.0.2.1/32")));
    EXPECT_THAT(s.DNS, ElementsAre(A("10.8.0.53")));
    EXPECT_TRUE(s.Resolver.AllNames());
    ASSERT_EQ(s.Resolver.Servers.size(), 1u);
    EXPECT_EQ(s.MTU, 1280);
    dev = host->device;
  }

  // Device to server, and server to device.
  dev->q.Push(IPv4("10.8.0.2", "198.51.100.7", 100));
  // The source is not one of the assigned addresses, so this packet must be dropped and not reach
  // the session.
  dev->q.Push(IPv4("10.9.9.9", "198.51.100.7", 100));  // not ours
  EXPECT_EQ(sess->q.WaitRecorded(1).size(), 1u);
  sess->q.Push(IPv4("198.51.100.7", "10.8.0.2", 80));
  EXPECT_EQ(dev->q.WaitRecorded(1).size(), 1u);
  // A dropped packet shows up in no queue the test could wait on, so the counter is polled, for
  // about 5 s at most.
  for (int i = 0; i < 500 && e.Stats().Drops.NotOurs == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto stats = e.Stats();
  EXPECT_EQ(stats.TxPackets, 1u);
  // Only the first packet counts: with the dropped one added this would be 200.
  EXPECT_EQ(stats.TxBytes, 100u);
  EXPECT_EQ(stats.RxPackets, 1u);
  EXPECT_EQ(stats.RxBytes, 80u);
  EXPECT_EQ(stats.Drops.NotOurs, 1u);
  EXPECT_EQ(stats.Dropped, 1u);

  auto r = run.Stop();
  ASSERT_TRUE(r);
  // Being cancelled is a normal end, so the run reports success and LastError stays empty.
  EXPECT_TRUE(r->has_value());
  const auto end = e.Status();
  EXPECT_EQ(end.State, State::kStopped);
  // What described the session and its device is cleared on stopping, so a stopped engine does not
  // show stale addresses or routes.
  EXPECT_EQ(end.Device, "");
  EXPECT_TRUE(end.Addresses.empty() && end.Routes.empty() && end.DNS.empty());
  EXPECT_EQ(end.Transport, "");
  EXPECT_EQ(end.LastError, "");
  // Closing a session more than once is allowed, so only a lower bound is checked; the host,
  // below, must be closed exactly once.
  EXPECT_GE(sess->closes, 1);
  auto lock = host->Lock();
  EXPECT_EQ(host->closes, 1);
}

TEST_F(EngineTest, RefusalsInARowStopTheEngine) {
  // The %w wraps kRefused, so Is still recognises the refusal under the added status text.
  for (int i = 0; i < 3; ++i) script.Fail(base::Errorf("%w (status 401)", client::kRefused));
  Running run(e);
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(client::kRefused));
  // The run is already over here, so the list is final: exactly three dials and no fourth.
  EXPECT_EQ(script.WaitCalls(3).size(), 3u);
  const auto st = e.Status();
  EXPECT_EQ(st.State, State::kRefused);
  EXPECT_EQ(st.LastError,
            "the server answered like a website: wrong credentials, user or URL (status 401)");
  auto lock = host->Lock();
  EXPECT_TRUE(host->repairs.empty());  // a refusal is no reason to repair routes
  EXPECT_EQ(host->closes, 1);
}

// Three refusals in a row stop the engine, and this script holds three with a session after the
// first. The count goes 1, back to 0, 1, 2, so a fifth dial is made. Without the reset the fourth
// dial would bring the count to 3 and end the run as refused.
TEST_F(EngineTest, AnEstablishedSessionResetsTheRefusals) {
  const auto refusal = base::Errorf("%w (status 403)", client::kRefused);
  script.Fail(refusal);
  auto sess = NewSession();
  sess->q.End(base::Error("server went away"));  // established, then ends at once
  script.Session(sess);
  script.Fail(refusal);
  script.Fail(refusal);
  Running run(e);
  EXPECT_EQ(script.WaitCalls(5).size(), 5u);  // the fifth dial waits for the context
  auto r = run.Stop();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(e.Status().State, State::kStopped);
  // Shows that the session counted as established although its queue had ended before the engine
  // got it.
  EXPECT_FALSE(rec->Find("connected").empty());
}

TEST_F(EngineTest, MovesAreFollowedUntilTheyLoopOrGoOnTooLong) {
  struct Case {
    std::vector<std::string> moves;  // where each dial says the network went
    std::string want;
  };
  // In the first case the second move leads back to the starting URL, so the run ends after two
  // dials. In the second no URL repeats, and the fifth move is the one beyond the limit of 4.
  const std::vector<Case> cases = {
      {{"https://b.example/x", "https://vpn.example/net"},
       "too many redirects: back to https://vpn.example/net "
       "(https://vpn.example/net \u2192 https://b.example/x)"},
      {{"https://b.example", "https://c.example", "https://d.example", "https://e.example",
        "https://f.example"},
       "too many redirects: more than 4 (https://vpn.example/net \u2192 https://b.example "
       "\u2192 https://c.example \u2192 https://d.example \u2192 https://e.example "
       "\u2192 https://f.example)"},
  };
  for (const auto& c : cases) {
    // Following a move changes the engine's server URL, so each case starts with a new engine and
    // script.
    engine::Engine eng;
    Script moves;
    eng.Dialer.Server = "https://vpn.example/net";
    eng.dial = moves.Func(eng);
    eng.Host = std::make_shared<FakeHost>();
    eng.Logger = slog::Logger(rec);
    eng.Resolve = e.Resolve;
    for (const auto& url : c.moves) moves.Fail(client::NewMovedError(url));
    Running run(eng);
    auto r = run.Wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().Message(), c.want);
    EXPECT_TRUE(r->error().Is(engine::kTooManyRedirects));
    const auto st = eng.Status();
    EXPECT_EQ(st.State, State::kStopped);
    // The last move is the one turned down, so MovedTo keeps the one before it: b.example in the
    // first case, e.example in the second.
    EXPECT_EQ(st.MovedTo, c.moves[c.moves.size() - 2]);
    const auto calls = moves.WaitCalls(c.moves.size());
    ASSERT_EQ(calls.size(), c.moves.size());
    // Each dial after the first must go to the URL that the dial before it reported.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].server, c.moves[i - 1]);
  }
}

TEST_F(EngineTest, AfterAMoveEveryLaterAttemptDialsTheNewServer) {
  script.Fail(client::NewMovedError("https://new.example:8443/net"));
  // An ordinary failure after the move: the retry must stay with the new server and not fall back
  // to the configured one.
  script.Fail(base::Error("connection reset"));
  Running run(e);
  const auto calls = script.WaitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].server, "https://vpn.example/net");
  EXPECT_EQ(calls[1].server, "https://new.example:8443/net");
  EXPECT_EQ(calls[2].server, "https://new.example:8443/net");
  // The port comes from the new URL as well, not from the old one.
  EXPECT_EQ(calls[2].addr.Port(), 8443);
  EXPECT_EQ(e.Dialer.Server, "https://new.example:8443/net");
  const auto moved = rec->Find("the network moved; connecting to its new server");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Find("from")->Str(), "https://vpn.example/net");
  EXPECT_EQ(moved[0].Find("to")->Str(), "https://new.example:8443/net");
  EXPECT_EQ(e.Status().MovedTo, "https://new.example:8443/net");
}

TEST_F(EngineTest, BackoffDoublesUpToTheLimitAndAnEstablishedSessionResetsIt) {
  // The fixture's engine is not run in this test; it only holds the limits that are copied into
  // each engine below.
  e.MinBackoff = 2ms;
  e.MaxBackoff = 16ms;
  for (bool longest : {true, false}) {
    SCOPED_TRACE(longest ? "longest draws" : "shortest draws");
    engine::Engine eng;
    Script s;
    eng.Dialer.Server = "https://vpn.example/net";
    eng.dial = s.Func(eng);
    eng.Host = std::make_shared<FakeHost>();
    // A recorder for each pass, so that the waits of the two passes do not mix.
    auto r = std::make_shared<slog::Recorder>();
    eng.Logger = slog::Logger(r);
    eng.Resolve = e.Resolve;
    eng.MinBackoff = e.MinBackoff;
    eng.MaxBackoff = e.MaxBackoff;
    // Replaces the random draw by its extremes: n gives the longest wait, the full bound, and 0
    // the shortest, half of it.
    eng.random = [longest](std::uint64_t n) { return longest ? n : 0; };
    for (int i = 0; i < 5; ++i) s.Fail(base::Error("timeout"));
    auto sess = NewSession();
    sess->q.End(base::Error("server went away"));
    s.Session(sess);
    s.Fail(base::Error("timeout"));
    Running run(eng);
    // Five timeouts, one session and one more timeout make seven steps. The eighth dial shows that
    // the seven waits between them are over and logged.
    EXPECT_EQ(s.WaitCalls(8).size(), 8u);
    run.Stop();
    std::vector<long> ms;
    for (const auto& rr : r->Find("disconnected; reconnecting")) {
      ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(rr.Find("in")->Duration()).count());
    }
    if (longest) {
      // The bound doubles from 2 to 16 and stays there for the fifth timeout. The session resets
      // it, so its loss waits 2 again and the timeout after that waits 4.
      EXPECT_THAT(ms, ElementsAre(2, 4, 8, 16, 16, 2, 4));
    } else {
      // Half of each bound in the same order: a bound of 16 gives 8, and the reset brings the wait
      // back to 1.
      EXPECT_THAT(ms, ElementsAre(1, 2, 4, 8, 8, 1, 2));
    }
  }
}

TEST_F(EngineTest, DrawnWaitsLieBetweenHalfTheBackoffAndTheBackoff) {
  e.MinBackoff = 10ms;
  e.MaxBackoff = 40ms;
  for (int i = 0; i < 5; ++i) script.Fail(base::Error("timeout"));
  Running run(e);
  // The sixth dial comes after the fifth wait, so stopping now cuts none of the five short.
  script.WaitCalls(6);
  run.Stop();
  const auto got = waits();
  ASSERT_EQ(got.size(), 5u);
  // The upper bound of each wait in milliseconds. The first wait must lie in 5 to 10, the second
  // in 10 to 20 and the later ones in 20 to 40.
  const long bounds[5] = {10, 20, 40, 40, 40};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(got[i], std::chrono::milliseconds(bounds[i] / 2));
    EXPECT_LE(got[i], std::chrono::milliseconds(bounds[i]));
  }
}

TEST_F(EngineTest, CancellingWhileWaitingKeepsTheLastError) {
  e.MinBackoff = std::chrono::hours(1);
  script.Fail(base::Error("connection refused"));
  Running run(e);
  auto st = WaitState(e, State::kReconnecting);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LastError, "connection refused");
  EXPECT_NE(st->NextRetry, engine::Time{});
  EXPECT_EQ(st->Transport, "");
  auto r = run.Stop();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value());
  const auto end = e.Status();
  EXPECT_EQ(end.State, State::kStopped);
  // Unlike a stop while connected, which leaves no error, a stop during the back-off keeps the
  // reason why the engine was not connected.
  EXPECT_EQ(end.LastError, "connection refused");
  // No retry is coming any more, so the time of the next one is cleared.
  EXPECT_EQ(end.NextRetry, engine::Time{});
}

TEST_F(EngineTest, ReconnectDialsAgainAtOnce) {
  e.MinBackoff = std::chrono::hours(1);
  // While waiting to reconnect.
  script.Fail(base::Error("connection refused"));
  // While connected: the session ends with "the network changed", and the
  // next dial comes at once, without back-off.
  auto sess = NewSession();
  script.Session(sess);
  Running run(e);
  ASSERT_TRUE(WaitState(e, State::kReconnecting));
  e.Reconnect();
  ASSERT_TRUE(WaitState(e, State::kConnected));
  e.Reconnect();
  // The first dial fails, the second gets the session, and the third follows the second Reconnect
  // and waits for its context.
  EXPECT_EQ(script.WaitCalls(3).size(), 3u);
  EXPECT_GE(sess->closes, 1);
  // Only the Reconnect during the session logs this; the one that cut the wait short does not. The
  // single record checked below is from the failed first dial.
  EXPECT_EQ(rec->Find("the network changed; reconnecting now").size(), 1u);
  EXPECT_EQ(rec->Find("disconnected; reconnecting").size(), 1u);
}

TEST_F(EngineTest, AServerNameThatNoLongerResolvesIsReachedAtItsLastAddresses) {
  // The first lookup succeeds and later ones fail, so the second attempt has to use the remembered
  // addresses.
  resolveAnswers = {std::vector<netip::Addr>{A("192.0.2.7"), A("2001:db8::7")},
                    base::Fail(base::Error("no such host"))};
  script.Fail(base::Error("timeout"));
  Running run(e);
  const auto calls = script.WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].addr.String(), "192.0.2.7:443");
  EXPECT_EQ(calls[1].addr.String(), "192.0.2.7:443");
  const auto warn = rec->Find("looking up the server failed; using its last addresses");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Find("server")->Str(), "vpn.example");
  // The full list is remembered, not just the address that was dialed.
  EXPECT_EQ(warn[0].Find("addresses")->Str(), "[192.0.2.7 2001:db8::7]");
  EXPECT_EQ(warn[0].Find("error")->Str(), "no such host");
}

TEST_F(EngineTest, ResolvingFailuresWithoutLastAddresses) {
  struct Case {
    base::Result<std::vector<netip::Addr>> answer;
    std::string want;
  };
  // A failed lookup and a successful one without addresses both count as a failed attempt, which
  // leads to back-off and does not end the run.
  const std::vector<Case> cases = {
      {base::Fail(base::Error("no such host")), "resolving vpn.example: no such host"},
      {std::vector<netip::Addr>{}, "resolving vpn.example: no addresses"},
  };
  for (const auto& c : cases) {
    engine::Engine eng;
    Script s;
    eng.Dialer.Server = "https://vpn.example/net";
    eng.dial = s.Func(eng);
    eng.Host = std::make_shared<FakeHost>();
    eng.Logger = slog::Logger(rec);
    eng.MinBackoff = std::chrono::hours(1);
    eng.Resolve = [&](const base::Context&, std::string_view) { return c.answer; };
    Running run(eng);
    auto st = WaitState(eng, State::kReconnecting);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->LastError, c.want);
  }
}

TEST_F(EngineTest, TheFirstAddressThatCanBeProtectedIsUsed) {
  resolveAnswers = {std::vector<netip::Addr>{A("::ffff:192.0.2.1"), A("192.0.2.2")}};
  host->protectErrors.emplace(A("192.0.2.1"), base::Error("no route to host"));
  Running run(e);
  const auto calls = script.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].addr.String(), "192.0.2.2:443");
  auto lock = host->Lock();
  EXPECT_THAT(host->protects, ElementsAre(A("192.0.2.1"), A("192.0.2.2")));
}

TEST_F(EngineTest, ProtectFailures) {
  struct Case {
    base::Error err;
    bool stops;
    std::string want;
  };
  // Only kOnlyThroughTunnel ends the run. Any other failure to protect the address, here a missing
  // route, may pass, so the engine backs off and tries again.
  const std::vector<Case> cases = {
      {base::Errorf("%w: the interface to bind to is the TUN device", engine::kOnlyThroughTunnel),
       true,
       "the server is only reachable through the tunnel itself: the interface to bind to is the "
       "TUN device"},
      {base::Error("no route to host"), false, "no way to reach the server: no route to host"},
  };
  for (const auto& c : cases) {
    engine::Engine eng;
    Script s;
    // An address literal needs no lookup, which is why these engines get no Resolve function.
    eng.Dialer.Server = "https://[2001:db8::1]:444/net";
    eng.dial = s.Func(eng);
    auto h = std::make_shared<FakeHost>();
    h->protectErrors.emplace(A("2001:db8::1"), c.err);
    eng.Host = h;
    eng.Logger = slog::Logger(rec);
    eng.MinBackoff = std::chrono::hours(1);
    Running run(eng);
    if (c.stops) {
      auto r = run.Wait();
      ASSERT_TRUE(r);
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().Message(), c.want);
      EXPECT_EQ(eng.Status().State, State::kStopped);
    } else {
      auto st = WaitState(eng, State::kReconnecting);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->LastError, c.want);
    }
    EXPECT_EQ(eng.Status().LastError, c.want);
  }
}

TEST_F(EngineTest, ABadServerPortIsReported) {
  // Above 65535, the highest port there is. The attempt fails with a message quoting the port, and
  // the engine goes into back-off.
  e.Dialer.Server = "https://vpn.example:99999/net";
  e.MinBackoff = std::chrono::hours(1);
  Running run(e);
  auto st = WaitState(e, State::kReconnecting);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LastError, "server port \"99999\"");
}

TEST_F(EngineTest, SubscribersGetTheCurrentStatusAndThenOnlyTheNewest) {
  // The queue starts with the current status in it, so a subscriber need not call Status first and
  // risk missing a change in between.
  auto [q, unsubscribe] = e.Subscribe();
  auto first = q.TryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, State::kDisconnected);
  EXPECT_FALSE(q.TryTake());

  script.Session(NewSession());
  Running run(e);
  ASSERT_TRUE(WaitState(e, State::kConnected));
  // Several changes went by unread: only the newest is queued.
  auto latest = q.TryTake();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->State, State::kConnected);
  // Compares the whole status, not just the state, so a queued status that is out of date in
  // another field fails too.
  EXPECT_EQ(*latest, e.Status());
  EXPECT_FALSE(q.TryTake());

  // Done before the stop, so the change to kStopped must not reach the queue, as the last check
  // shows.
  unsubscribe();
  run.Stop();
  EXPECT_EQ(e.Status().State, State::kStopped);
  EXPECT_FALSE(q.TryTake());
}

TEST_F(EngineTest, AddressUpdatesEndTheSessionRouteUpdatesAreApplied) {
  auto sess = NewSession();
  script.Session(sess);
  Running run(e);
  ASSERT_TRUE(WaitState(e, State::kConnected));

  // Same addresses, other routes: applied on the same device.
  client::Config routes = Assignment();
  routes.Routes = {Range("10.0.0.0", "10.255.255.255")};
  sess->updates.Replace(routes);
  ASSERT_TRUE(rec->WaitFor("routes updated", 5s));
  ASSERT_TRUE(WaitStatus(e, [](const engine::Status& s) {
    return s.Routes == std::vector<netip::Prefix>{P("10.0.0.0/8")};
  }));
  {
    auto lock = host->Lock();
    // Configured a second time while the count of devices stays at 1: new routes go onto the
    // existing device.
    ASSERT_EQ(host->configured.size(), 2u);
    EXPECT_EQ(host->devices, 1);
  }
  EXPECT_EQ(rec->Find("device up").size(), 1u);

  // Other addresses: the session ends and the engine dials again.
  sess->updates.Replace(Assignment({P("10.8.0.3/32")}));
  EXPECT_EQ(script.WaitCalls(2).size(), 2u);
  waitReconnects(1);
  const auto recs = rec->Find("disconnected; reconnecting");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Find("error")->Str(), "the server changed our addresses");
  EXPECT_GE(sess->closes, 1);
}

TEST_F(EngineTest, AReplacedDevicesReadersAreJoinedBeforeTheNewDeviceIsUsed) {
  // Holds the old reader back for 200 ms after the close. An engine that did not wait for it would
  // show tun1 while the old device's readsEnded was still 0.
  host->lingerAfterClose = 200ms;  // readers slow to notice their device closed
  auto first = NewSession(Assignment({P("10.8.0.2/32")}), client::Transport::H2);
  script.Session(first);
  script.Session(NewSession(Assignment({P("10.8.0.3/32")}), client::Transport::H2));
  Running run(e);
  ASSERT_TRUE(WaitState(e, State::kConnected));
  std::shared_ptr<FakeDevice> old;
  {
    auto lock = host->Lock();
    // Kept here because host->device will point to the new device once the engine has replaced
    // this one.
    old = host->device;
  }
  first->updates.Replace(Assignment({P("10.8.0.3/32")}));
  ASSERT_TRUE(WaitStatus(e, [](const engine::Status& s) { return s.Device == "tun1"; }));
  EXPECT_EQ(old->readsEnded, 1);
}

TEST_F(EngineTest, RepairsOnRequestAndAfterAFailedAttempt) {
  e.OtherDevices = [] { return std::vector<std::string>{"tun7", "tun8"}; };
  script.Fail(base::Error("timeout"));  // not established: repaired before waiting
  script.Session(NewSession());
  Running run(e);
  ASSERT_TRUE(WaitState(e, State::kConnected));
  e.RepairRoutes();
  for (int i = 0; i < 500; ++i) {
    // The lock lives only as long as this if statement, so it is free during the sleep and the
    // engine can record its repair.
    if (auto lock = host->Lock(); host->repairs.size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  auto lock = host->Lock();
  // One repair follows the failed dial and the other the request. The failed one here was a
  // timeout; a refusal causes no repair.
  ASSERT_EQ(host->repairs.size(), 2u);
  // The names from OtherDevices are handed to the host with the repair.
  EXPECT_THAT(host->repairs[1], ElementsAre("tun7", "tun8"));
}

TEST_F(EngineTest, AFailingHostCloseIsOnlyLogged) {
  host->closeError = base::Error("device busy");
  Running run(e);
  // The script has no steps, so this dial waits until the stop; no device was set up, yet the host
  // is closed all the same.
  script.WaitCalls(1);
  auto r = run.Stop();
  ASSERT_TRUE(r);
  // The close error ends up in the log only and does not turn a normal stop into a failed run.
  EXPECT_TRUE(r->has_value());
  const auto warn = rec->Find("removing the device");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Find("error")->Str(), "device busy");
}

}  // namespace
}  // namespace enginetest
