// The model against a scripted service on an in-memory pipe: getting online,
// mirroring events, failing sessions of each kind, starting and restarting
// the service, and requests with and without a connection.
#include "model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "i18n/i18n.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "support/scripted_service.h"
#include "support/wait.h"

namespace model {
namespace {

using namespace std::chrono_literals;
using ipc::Json;

using namespace scripted;

TEST(ModelTest, MirrorsTheServiceWhileOnline) {
  scriptedService svc;
  svc.answer = [](const std::string& method, const Json& params) -> Answer {
    if (method == "logs") return result(logRecords(1, 2010));
    if (method == "get") return result(Json{{"name", params["name"]}, {"text", "[Server]\n"}});
    return normal(method, params);
  };
  runningModel r(svc);
  ASSERT_TRUE(r.Reaches(Conn::kOnline));
  EXPECT_TRUE(r.Saw(ChangeConn | ChangeLogs));
  EXPECT_EQ(svc.Methods(), (std::vector<std::string>{"hello", "logs", "subscribe"}));
  EXPECT_EQ(svc.Params()[1], (Json{{"since", 0}}));
  auto logs = r.m.Logs();
  ASSERT_EQ(logs.size(), kMaxLogs);
  EXPECT_EQ(logs.front().Seq, 11u);

  svc.Emit("stats", Json{{"rx_bytes", 10}});
  ASSERT_TRUE(testwait::Eventually([&] { return r.m.State().Stats.RxBytes == 10; }));
  // A tunnel that is not connected has no counters.
  svc.Emit("state", Json{{"tunnel", "a"}, {"state", "reconnecting"}});
  ASSERT_TRUE(r.Saw(ChangeStatus | ChangeStats));
  EXPECT_EQ(r.m.State().Stats, engine::Stats{});
  svc.Emit("tunnels", Json::array({Json{{"name", "a"}, {"active", true}}}));
  ASSERT_TRUE(r.Saw(ChangeTunnels));
  EXPECT_EQ(r.m.State().Tunnels.at(0).Name, "a");
  // A record seen before is dropped; a newer one is kept. Events arrive in
  // order, so once the newer one is there the older one has been judged.
  svc.Emit("log", logRecords(2010, 2010)[0]);
  svc.Emit("log", logRecords(2011, 2011)[0]);
  ASSERT_TRUE(testwait::Eventually([&] { return r.m.Logs().back().Seq == 2011; }));
  EXPECT_EQ(r.m.Logs().size(), kMaxLogs);
  EXPECT_EQ(r.m.Logs()[kMaxLogs - 2].Seq, 2010u);

  // Requests carry their parameters with false flags left out.
  ASSERT_TRUE(r.m.SetAutoconnect("a", false));
  ASSERT_TRUE(r.m.SetAutoconnect("a", true));
  auto got = r.m.Get("a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "[Server]\n");
  auto params = svc.Params();
  auto methods = svc.Methods();
  ASSERT_EQ(methods.size(), 6u);
  EXPECT_EQ(methods[3], "autoconnect");
  EXPECT_EQ(params[3], (Json{{"name", "a"}, {"off", true}}));
  EXPECT_EQ(params[4], (Json{{"name", "a"}}));

  // The service goes away: the state says so and requests fail at once.
  svc.refuse = true;
  svc.Drop();
  ASSERT_TRUE(r.Reaches(Conn::kUnavailable));
  auto err = r.m.Connect("a");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(kOffline));
  EXPECT_EQ(Message(err.error()), "the Vesperlin service is not available");
  // What was mirrored stays, marked stale by the connection state.
  EXPECT_EQ(r.m.State().Tunnels.size(), 1u);
}

TEST(ModelTest, FailedSessions) {
  struct Case {
    std::string name;
    std::function<Answer(const std::string&)> hello;
    Conn want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"denied",
       [](const std::string&) {
         return Answer{.Error =
                           ipc::Error{"denied", "not allowed to control the vesperlin daemon"}};
       },
       Conn::kDenied, "denied: not allowed to control the vesperlin daemon"},
      {"older",
       [](const std::string&) {
         return result(Json{{"version", 3}});
       },
       Conn::kIncompatible, "the service speaks protocol 3, this app 4"},
      {"newer",
       [](const std::string&) {
         return result(Json{{"version", 5}});
       },
       Conn::kIncompatible, "the service speaks protocol 5, this app 4"},
      {"logs fail",
       [](const std::string& method) {
         if (method == "logs") return failure("internal", "disk");
         return normal(method, nullptr);
       },
       Conn::kUnavailable, "internal: disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedService svc;
    svc.answer = [&](const std::string& method, const Json&) { return c.hello(method); };
    runningModel r(svc);
    ASSERT_TRUE(r.Reaches(c.want));
    EXPECT_EQ(r.m.State().Err, c.err);
    // Retrying with the same outcome raises no further change.
    auto tries = svc.Methods().size();
    ASSERT_TRUE(testwait::Eventually([&] { return svc.Methods().size() >= tries + 3; }));
    std::lock_guard lock(r.mu);
    EXPECT_EQ(std::count(r.changes.begin(), r.changes.end(), ChangeConn), 1);
  }
}

TEST(ModelTest, StartsTheServiceAtMostEveryStartEvery) {
  scriptedService svc;
  svc.refuse = true;
  std::atomic<int> starts{0};
  runningModel r(svc, [&](Model& m) {
    m.StartEvery = 1h;
    m.Start = [&]() -> base::Result<void> {
      ++starts;
      return base::Ok();
    };
  });
  ASSERT_TRUE(r.Reaches(Conn::kUnavailable));
  EXPECT_EQ(r.m.State().Err, "dial: no such file or directory");
  ASSERT_TRUE(testwait::Eventually([&] { return starts.load() == 1; }));
  // More failed dials within the hour start nothing more.
  int dials = svc.dials.load();
  ASSERT_TRUE(testwait::Eventually([&] { return svc.dials.load() >= dials + 3; }));
  svc.refuse = false;
  svc.answer = normal;
  ASSERT_TRUE(r.Reaches(Conn::kOnline));
  EXPECT_EQ(starts.load(), 1);
}

TEST(ModelTest, FailingStartIsShown) {
  scriptedService svc;
  svc.refuse = true;
  runningModel r(svc, [](Model& m) {
    // One attempt: the next failed dial would show its own error again.
    m.MinRetry = m.MaxRetry = 1h;
    m.Start = []() -> base::Result<void> { return base::Fail(base::Error("access denied")); };
  });
  ASSERT_TRUE(testwait::Eventually([&] {
    return r.m.State().Err == "the Vesperlin service could not be started: access denied";
  }));
}

TEST(ModelTest, RestartsAServiceThatDoesNotAnswerOnce) {
  scriptedService svc;
  std::atomic<bool> answers{false};
  svc.answer = [&](const std::string& method, const Json& params) {
    if (method == "hello" && !answers.load()) return silence();
    return normal(method, params);
  };
  std::atomic<int> restarts{0};
  runningModel r(svc, [&](Model& m) {
    m.HelloTimeout = 20ms;
    m.Restart = [&]() -> base::Result<void> {
      ++restarts;
      return base::Ok();
    };
  });
  ASSERT_TRUE(testwait::Eventually(
      [&] { return r.m.State().Err == "the Vesperlin service does not answer"; }));
  // Several unanswered hellos, one restart in the life of the model.
  ASSERT_TRUE(testwait::Eventually([&] {
    auto m = svc.Methods();
    return std::count(m.begin(), m.end(), "hello") >= 3;
  }));
  EXPECT_EQ(restarts.load(), 1);
  answers = true;
  ASSERT_TRUE(r.Reaches(Conn::kOnline));
}

TEST(ModelTest, RetryBeforeRunDoesNothingAndConnStrings) {
  Model m;
  m.Retry();
  auto r = m.Connect("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kOffline));
  EXPECT_EQ(String(Conn::kIncompatible), "incompatible");
  EXPECT_EQ(String(static_cast<Conn>(9)), "conn(9)");
  EXPECT_EQ(Message(ipc::Error{"busy", "a is connected"}.AsError()), "a is connected");
  EXPECT_EQ(Message(base::Error("plain")), "plain");
}

}  // namespace
}  // namespace model
