// The daemon with fake tunnels over a real store in a temporary directory:
// every method, every error code, events, moved URLs, autoconnect, shutdown.
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "daemon/daemon_fixture.h"

namespace daemond {
namespace {

TEST_F(DaemonTest, StoreMethodsAndTheirErrors) {
  // hello accepts a field it does not know, whereas get and shutdown refuse one in the cases
  // below.
  EXPECT_EQ((*call("hello", Json{{"whatever", 1}}))["version"], 4);
  put("office", kWithPassword);
  put("home");
  ASSERT_TRUE(call("autoconnect", Json{{"name", "home"}}));

  auto list = *call("list");
  // The list is ordered by name although office was stored first, and flags that are not set are
  // left out.
  EXPECT_EQ(ipc::Encode(list), R"([{"name":"home","autoconnect":true},{"name":"office"}])");

  // get hides the password; put without one keeps the stored one.
  auto got = *call("get", Json{{"name", "office"}});
  EXPECT_EQ(got["has_password"], true);
  EXPECT_EQ(got["text"].get<std::string>().find("s3cret"), std::string::npos);
  ASSERT_TRUE(call("put", Json{{"name", "office"}, {"text", got["text"]}}));
  EXPECT_EQ(d_->Store->Load("office")->Password, "s3cret");

  // One byte over the limit, so a check that is off by one would let it through.
  const std::string big(kMaxConfigText + 1, '#');
  struct Case {
    std::string method;
    Json params;
    std::string code, message;
  } cases[] = {
      {"put", Json{{"name", "office"}, {"text", kText}, {"create", true}}, "exists",
       "a tunnel with this name exists: office"},
      {"put", Json{{"name", "bad name"}, {"text", kText}}, "invalid",
       "invalid tunnel name: 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"put", Json{{"name", "x"}, {"text", big}}, "invalid",
       "the configuration is larger than 65536 bytes"},
      {"put", Json{{"name", "x"}, {"text", "[Server]\nURL\n"}}, "invalid",
       "line 2: want Key = Value, got \"URL\""},
      {"put", Json{{"name", "x"}, {"text", ""}}, "invalid", "[Server] URL is required"},
      {"put", Json{{"name", "x"}, {"text", kText + "CA = /etc/ca.pem\n"}}, "invalid",
       "CA files cannot be set over the control socket; use CAData"},
      {"get", Json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"get", Json{{"name", "office"}, {"extra", 1}}, "invalid",
       "parameters: unknown field \"extra\""},
      {"delete", Json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"rename", Json{{"name", "office"}, {"new_name", "home"}}, "exists",
       "a tunnel with this name exists: home"},
      {"rename", Json{{"name", "nope"}, {"new_name", "x"}}, "notfound", "no such tunnel: nope"},
      {"autoconnect", Json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"connect", Json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"connect", Json{{"name", "../x"}}, "invalid",
       "invalid tunnel name: 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"shutdown", Json{{"now", true}}, "invalid", "parameters: unknown field \"now\""},
      {"shutdown", nullptr, "invalid", "this daemon cannot be stopped this way"},
      {"frobnicate", nullptr, "method", "unknown method \"frobnicate\""},
  };
  // Every case must fail and leave the store as it was: the steps after the loop still count on
  // office and home. Where the text is at fault the name is the unused "x", so that no name error
  // can come first. The plain shutdown is refused because this test sets no Shutdown hook.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.method, c.params), std::make_pair(c.code, c.message))
        << c.method << " " << c.params.dump();
  }

  ASSERT_TRUE(call("rename", Json{{"name", "home"}, {"new_name", "house"}}));
  ASSERT_TRUE(call("delete", Json{{"name", "office"}}));
  // The autoconnect mark follows the tunnel to its new name.
  EXPECT_EQ(ipc::Encode(*call("list")), R"([{"name":"house","autoconnect":true}])");
  // An empty name with "off" clears autoconnect altogether, which is how house loses its mark
  // without being named.
  ASSERT_TRUE(call("autoconnect", Json{{"name", ""}, {"off", true}}));
  EXPECT_EQ(ipc::Encode(*call("list")), R"([{"name":"house"}])");
  EXPECT_TRUE(log_->WaitFor("configuration stored", kWait));
}

TEST_F(DaemonTest, SeveralTunnelsRunAndStop) {
  put("one");
  put("two");
  // This client name makes the fake factory refuse to build the tunnel. The store accepts the
  // text, so the error appears at connect and not at put.
  put("broke", "[Server]\nURL = https://h/\nClient = broken\n");
  EXPECT_EQ(failure("connect", Json{{"name", "broke"}}),
            std::make_pair(std::string("invalid"), std::string("broke: cannot build")));

  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  ASSERT_TRUE(call("connect", Json{{"name", "two"}}));
  ASSERT_TRUE(eventually([&] { return stateOf("two") == engine::State::kConnected; }));
  // Given to the tunnel connected last, since status and stats without a name speak for that one.
  fakes_.Get("two")->rx = 42;

  auto st = *call("status");
  EXPECT_EQ(st["tunnel"], "two");
  ASSERT_EQ(st["active"].size(), 2u);
  EXPECT_EQ(st["active"][0]["tunnel"], "one");
  // Entries of the active list describe one tunnel and do not carry a list of their own.
  EXPECT_FALSE(st["active"][1].contains("active"));
  EXPECT_EQ((*call("stats"))["rx_packets"], 42);

  // Overlapping routes are reported under both tunnels.
  fakes_.Get("one")->set(
      [](engine::Status& s) { s.Routes = {*netip::Prefix::Parse("10.0.0.0/8")}; });
  fakes_.Get("two")->set(
      [](engine::Status& s) { s.Routes = {*netip::Prefix::Parse("10.1.0.0/16")}; });
  // Overlaps are noticed some time after the routes change, hence the polling until both entries
  // show one.
  ASSERT_TRUE(eventually([&] {
    auto a = (*call("status"))["active"];
    return a[0].contains("conflicts") && a[1].contains("conflicts");
  }));
  auto conflicted = (*call("status"))["active"];
  EXPECT_EQ(ipc::Encode(conflicted[0]["conflicts"]),
            R"([{"route":"10.0.0.0/8","with":"two","other":"10.1.0.0/16"}])");
  EXPECT_TRUE(log_->WaitFor("routes overlap another tunnel's", kWait));

  struct Case {
    std::string method;
    Json params;
    std::string message;
  } busy[] = {
      {"connect", Json{{"name", "one"}}, "one is connected"},
      {"delete", Json{{"name", "one"}}, "one is connected; disconnect first"},
      {"rename", Json{{"name", "two"}, {"new_name", "x"}}, "two is connected; disconnect first"},
  };
  // All three requests name a running tunnel. None of them may change anything, as the list below
  // confirms.
  for (const auto& c : busy) {
    EXPECT_EQ(failure(c.method, c.params), std::make_pair(std::string("busy"), c.message));
  }
  EXPECT_EQ(ipc::Encode(*call("list")),
            R"([{"name":"broke"},{"name":"one","active":true},{"name":"two","active":true}])");

  // An unknown name is no error; disconnecting one leaves the other, whose
  // routes are checked.
  ASSERT_TRUE(call("disconnect", Json{{"name", "nope"}}));
  ASSERT_TRUE(call("disconnect", Json{{"name", "two"}}));
  // With two gone, the status falls back to the tunnel that is still running.
  EXPECT_EQ((*call("status"))["tunnel"], "one");
  EXPECT_EQ(fakes_.Get("one")->repairs.load(), 1);

  ASSERT_TRUE(call("disconnect", Json{{"name", ""}}));
  auto last = *call("status");
  // After the last disconnect the status keeps the name of the tunnel that ran last, but reports
  // it as stopped, and the counters read zero.
  EXPECT_EQ(last["tunnel"], "one");
  EXPECT_EQ(last["state"], "stopped");
  EXPECT_FALSE(last.contains("active"));
  EXPECT_EQ(ipc::Encode(*call("stats")),
            R"({"rx_bytes":0,"rx_packets":0,"tx_bytes":0,"tx_packets":0,"dropped":0})");
}

TEST_F(DaemonTest, ConnectWaitsForARefusedTunnelToEnd) {
  put("one");
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  ASSERT_TRUE(eventually([&] { return stateOf("one") == engine::State::kConnected; }));
  auto first = fakes_.Get("one");
  // The tunnel is refused but has not ended: it stays in the daemon until Release lets it finish.
  first->GiveUp();
  ASSERT_TRUE(eventually([&] { return stateOf("one") == engine::State::kRefused; }));
  // Release has to come from another thread, because the connect below blocks this one until the
  // old tunnel is gone. The pause makes it likely that connect is already waiting by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first->Release();
  });
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));  // waited, then started again
  releaser.join();
  EXPECT_EQ(fakes_.count.load(), 2);
  // `first` still owns the old tunnel, so the new one cannot happen to have the same address.
  EXPECT_NE(fakes_.Get("one"), first);
  EXPECT_TRUE(log_->WaitFor("tunnel stopped", kWait));
  // A tunnel that ended by being refused is logged as an error.
  EXPECT_EQ(log_->Find("tunnel stopped")[0].level, slog::Level::kError);
}

TEST_F(DaemonTest, MovedURLIsWrittenBack) {
  put("one");
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  ASSERT_TRUE(eventually([&] { return stateOf("one") == engine::State::kConnected; }));
  fakes_.Get("one")->set([](engine::Status& s) { s.MovedTo = "https://new.example.com/office"; });
  // The daemon handles the move on its own, so the test waits for the log record before it reads
  // the store; reading at once could still find the old URL.
  auto rec = log_->WaitFor("the network moved: its configuration now has the new URL", kWait);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("from")->Str(), "https://vpn.example.com/office");
  EXPECT_EQ(rec->Find("tunnel")->Str(), "one");
  EXPECT_EQ(d_->Store->Load("one")->URL, "https://new.example.com/office");
}

TEST_F(DaemonTest, SubscribersGetStateAtOnceAndStatsOnlyWhileConnected) {
  put("one");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::mutex mu;
  std::vector<std::string> events;
  // Subscribe does not return until its context ends, so it gets its own thread. The context is
  // captured under its own name as a copy, because older compilers cannot capture a structured
  // binding by reference.
  std::thread sub([&, ctx = ctx] {
    d_->Subscribe(ctx, [&](std::string_view ev, const Json&) {
      // Events arrive on the subscriber's thread while the test counts them, so both sides take
      // the lock.
      std::lock_guard lock(mu);
      events.emplace_back(ev);
      return true;
    });
  });
  auto seen = [&](const std::string& ev) {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), ev);
  };
  // Nothing has changed yet: these two events come from subscribing itself.
  ASSERT_TRUE(eventually([&] { return seen("state") >= 1 && seen("tunnels") >= 1; }));
  // 100 ms at an interval of 20 ms is about five periods.
  std::this_thread::sleep_for(100ms);  // several stats periods pass while disconnected
  EXPECT_EQ(seen("stats"), 0);
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  EXPECT_TRUE(eventually([&] { return seen("stats") >= 2; }));
  // Cancelling has to come first, or the join would wait for a Subscribe that does not end.
  cancel();
  sub.join();
}

TEST_F(DaemonTest, ShutdownStopsEveryTunnelFirst) {
  put("one");
  base::Signal stopped;
  // Setting this hook is what allows the shutdown method; without it the daemon refuses the
  // request.
  d_->Shutdown = [&] { stopped.Close(); };
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  ASSERT_TRUE(eventually([&] { return stateOf("one") == engine::State::kConnected; }));
  ASSERT_TRUE(call("shutdown"));
  EXPECT_EQ((*call("status"))["state"], "stopped");  // before the answer came
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  // The hook may run after the answer was given, so the signal is awaited with a limit and not
  // just tested.
  EXPECT_TRUE(stopped.Wait(ctx));
  cancel();
}

TEST_F(DaemonTest, RunConnectsTheAutoconnectListAndStopsAllAtTheEnd) {
  put("one");
  put("two");
  ASSERT_TRUE(d_->Store->SetAutoconnect("two", true));
  ASSERT_TRUE(d_->Store->SetAutoconnect("one", true));
  // Storing new text under an existing name keeps its autoconnect mark, so two is still on the
  // list but can no longer be built.
  put("two", "[Server]\nURL = https://h/\nClient = broken\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { d_->Run(ctx); });
  // The failure of two must not keep one from connecting.
  ASSERT_TRUE(eventually([&] { return stateOf("one") == engine::State::kConnected; }));
  ASSERT_TRUE(eventually([&] { return log_->Find("autoconnect").size() >= 3; }));
  bool sawError = false;
  for (const auto& r : log_->Find("autoconnect")) {
    // The level is tested first, so the tunnel field is looked up on error records only.
    sawError = sawError || (r.level == slog::Level::kError && r.Find("tunnel")->Str() == "two");
  }
  EXPECT_TRUE(sawError);
  cancel();
  run.join();
  // Run stops the tunnels before it returns, so the state can be read right after the join without
  // polling.
  EXPECT_EQ((*call("status"))["state"], "stopped");
}

TEST_F(DaemonTest, EnginesShareOneDirectStackMadeOnTheFirstConnect) {
  useEngines();
  put("one");
  put("two");
  // Nothing is made while tunnels are merely stored; the first connect creates the stack.
  EXPECT_EQ(d_->Direct, nullptr);
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  ASSERT_TRUE(call("connect", Json{{"name", "two"}}));
  std::lock_guard lock(enginesMu_);
  // Fatal on purpose: indexing the map below would add an empty pointer for a missing name and
  // then dereference it.
  ASSERT_EQ(engines_.size(), 2u);
  EXPECT_NE(engines_["one"]->Engine().Direct, nullptr);
  // Comparing the pointers shows that both engines use one object, not two equal ones.
  EXPECT_EQ(engines_["one"]->Engine().Direct, engines_["two"]->Engine().Direct);
}

}  // namespace
}  // namespace daemond
