// The rules methods over a real store, and the rules the daemon gives
// running engines: on connect, after every edit, and after a mode change.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/daemon_fixture.h"
#include "rules/download.h"

namespace daemond {
namespace {

// Answers every GET with one fixed response, or fails the exchange.
class fixedClient final : public rules::HTTPClient {
 public:
  // By default the answer is a 200 with an empty body. Tests change these fields between calls.
  int status = 200;
  std::string body;
  bool fail = false;
  std::string lastURL;

  base::Result<rules::Response> Get(const base::Context&, std::string_view url,
                                    std::size_t maxBody) override {
    // Kept before the failure check, so a failed exchange still shows which URL was asked for.
    lastURL = url;
    if (fail) return base::Fail(base::Error("connection refused"));
    rules::Response r;
    r.StatusCode = status;
    r.Status = std::to_string(status) + (status == 200 ? " OK" : " Not Found");
    // A body longer than maxBody is cut without an error: 10 bytes with a limit of 4 give the
    // first 4.
    r.Body.assign(body.begin(), body.begin() + std::min(body.size(), maxBody));
    return r;
  }
};

class RulesTest : public DaemonTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first; the fake client then goes in before the test body runs, so
    // rules.load with a URL gets its answer from http_.
    DaemonTest::SetUp();
    d_->HTTP = http_;
  }
  // Dereferences the result unchecked, so use it only where rules.get succeeds; expected errors go
  // through failure().
  Json rulesOf(const std::string& name) { return *call("rules.get", Json{{"name", name}}); }
  std::shared_ptr<fixedClient> http_ = std::make_shared<fixedClient>();
};

TEST_F(RulesTest, MethodsAndTheirErrors) {
  put("office");
  // Comparing the encoded text pins the field names and their order too. A tunnel without rules is
  // not an error here: it has empty text and is off.
  EXPECT_EQ(ipc::Encode(rulesOf("office")),
            R"({"name":"office","text":"","enabled":false,"mode":"userspace"})");

  // The first text is stored off; enabling keeps the text; a later text
  // keeps the state; the warnings come back.
  const std::string text = "10.0.0.0/8, direct\nall, proxy\n";
  EXPECT_EQ(ipc::Encode(*call("rules.put", Json{{"name", "office"}, {"text", text}})), "{}");
  EXPECT_EQ(rulesOf("office")["enabled"], false);
  ASSERT_TRUE(call("rules.enable", Json{{"name", "office"}}));
  EXPECT_EQ(rulesOf("office")["enabled"], true);
  // The same prefix appears twice with different actions. That earns one warning, yet the text is
  // stored exactly as given.
  const std::string twice = "10.0.0.0/8, direct\n10.0.0.0/8, proxy\nall, proxy\n";
  auto put2 = *call("rules.put", Json{{"name", "office"}, {"text", twice}});
  ASSERT_EQ(put2["warnings"].size(), 1u);
  EXPECT_EQ(rulesOf("office")["text"], twice);
  EXPECT_EQ(rulesOf("office")["enabled"], true);
  EXPECT_TRUE(log_->WaitFor("rules stored", kWait));
  ASSERT_TRUE(call("rules.enable", Json{{"name", "office"}, {"off", true}}));
  EXPECT_EQ(rulesOf("office")["enabled"], false);
  // The mode is set without a tunnel name, and each tunnel's rules.get reports it.
  ASSERT_TRUE(call("rules.mode", Json{{"mode", "native"}}));
  EXPECT_EQ(rulesOf("office")["mode"], "native");

  // This tunnel exists but never gets rules, which is a different "notfound" from an unknown name.
  put("bare");
  // Makes the one table row that gets as far as downloading fail there; the http URL is turned
  // down for its scheme.
  http_->status = 404;
  // An empty message means that only the code is compared in the loop; the start of those messages
  // is checked after it.
  struct Case {
    std::string method;
    Json params;
    std::string code, message;
  } cases[] = {
      {"rules.get", Json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"rules.get", Json{{"name", "a/b"}}, "invalid",
       "invalid tunnel name: 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"rules.put", Json{{"name", "nope"}, {"text", text}}, "notfound", "no such tunnel: nope"},
      {"rules.put", Json{{"name", "office"}, {"text", "all, sideways\n"}}, "invalid",
       "line 1: \" sideways\": the action is proxy or direct"},
      {"rules.put", Json{{"name", "office"}, {"txt", text}}, "invalid",
       "parameters: unknown field \"txt\""},
      {"rules.enable", Json{{"name", "bare"}}, "notfound", "no such tunnel: bare has no rules"},
      {"rules.mode", Json{{"mode", "fast"}}, "invalid", "rules mode \"fast\": userspace or native"},
      {"rules.load", Json{{"name", "office"}, {"text", "10.9.0.0/16"}, {"action", "sideways"}},
       "invalid", "\"sideways\": the action is proxy or direct"},
      {"rules.load", Json{{"name", "nope"}, {"text", "10.9.0.0/16"}, {"action", "direct"}},
       "notfound", "no such tunnel: nope"},
      {"rules.load",
       Json{{"name", "office"},
            {"url", "https://lists.example/a"},
            {"text", "10.9.0.0/16"},
            {"action", "direct"}},
       "invalid", "give a URL or the text of a file, not both"},
      {"rules.load", Json{{"name", "office"}, {"action", "direct"}}, "invalid",
       "give a URL or the text of a file"},
      {"rules.load", Json{{"name", "office"}, {"text", "10.9.0.0/33"}, {"action", "direct"}},
       "invalid", ""},
      {"rules.load", Json{{"name", "office"}, {"text", "10.9.0.0/16, maybe"}, {"rules", true}},
       "invalid", ""},
      {"rules.load",
       Json{{"name", "office"}, {"url", "http://lists.example/a"}, {"action", "direct"}}, "invalid",
       "\"http://lists.example/a\": an https URL"},
      {"rules.load",
       Json{{"name", "office"}, {"url", "https://lists.example/a"}, {"action", "direct"}},
       "invalid", ""},
  };
  for (const auto& c : cases) {
    auto [code, message] = failure(c.method, c.params);
    EXPECT_EQ(code, c.code) << c.method << " " << c.params.dump() << ": " << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.method << " " << c.params.dump();
    }
  }
  // The messages whose tails come from the parsers and the downloader.
  EXPECT_EQ(
      failure("rules.load", Json{{"name", "office"}, {"text", "10.9.0.0/33"}, {"action", "direct"}})
          .second.rfind("the list: ", 0),
      0u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the message
  // begins with this prefix.
  EXPECT_EQ(failure("rules.load",
                    Json{{"name", "office"}, {"text", "10.9.0.0/16, maybe"}, {"rules", true}})
                .second.rfind("the rules: ", 0),
            0u);
  EXPECT_EQ(
      failure("rules.load",
              Json{{"name", "office"}, {"url", "https://lists.example/a"}, {"action", "direct"}})
          .second.rfind("downloading the list: ", 0),
      0u);
  // Nothing of that reached the stored rules.
  EXPECT_EQ(rulesOf("office")["text"], twice);
  // The refused rules.enable must not have created any rules for this tunnel either.
  EXPECT_EQ(rulesOf("bare")["text"], "");
}

TEST_F(RulesTest, LoadAddsOnlyNewRulesAndWritesNothingOtherwise) {
  put("office");
  const Json load{{"name", "office"},
                  {"text", "10.1.0.0/16\n# two\n10.2.0.0/16\n10.1.0.0/16\n"},
                  {"action", "direct"}};
  EXPECT_EQ(ipc::Encode(*call("rules.load", load)), R"({"added":2})");
  // Each prefix takes the action of the request, and a tunnel that had no rules also gets a
  // closing "all, proxy", which is not in the count.
  const std::string want = "10.1.0.0/16, direct\n10.2.0.0/16, direct\nall, proxy\n";
  EXPECT_EQ(ipc::Encode(rulesOf("office")),
            ipc::Encode(Json{
                {"name", "office"}, {"text", want}, {"enabled", false}, {"mode", "userspace"}}));
  // Rules that are off live in a file with the .disabled suffix; the load did not turn them on.
  const auto file = dir_ / "conf" / "office.rule.disabled";
  const auto written = std::filesystem::last_write_time(file);
  // Moving the time back an hour exposes a rewrite even if the bytes are the same or the file
  // system's clock is coarse.
  std::filesystem::last_write_time(file, written - std::chrono::hours(1));
  EXPECT_EQ(ipc::Encode(*call("rules.load", load)), R"({"added":0})");
  EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));

  // A downloaded list, and rules merged with their own actions.
  http_->body = "192.0.2.0/24\n";
  EXPECT_EQ((*call("rules.load", Json{{"name", "office"},
                                      {"url", "https://lists.example/office.txt"},
                                      {"action", "proxy"}}))["added"],
            1);
  EXPECT_EQ(http_->lastURL, "https://lists.example/office.txt");
  // With "rules" set, each line brings its own action. Only the prefix is added: the tunnel
  // already has an "all" rule, and the loaded "all, direct" does not replace it.
  EXPECT_EQ((*call("rules.load", Json{{"name", "office"},
                                      {"text", "198.51.100.0/24, direct\nall, direct\n"},
                                      {"rules", true}}))["added"],
            1);
  // The last 11 characters of want are "all, proxy" and its newline. Cutting them off and adding
  // them again at the end shows that new rules go in before the closing one.
  EXPECT_EQ(rulesOf("office")["text"],
            want.substr(0, want.size() - 11) +
                "192.0.2.0/24, proxy\n198.51.100.0/24, direct\nall, proxy\n");
  EXPECT_TRUE(log_->WaitFor("a list added to the rules", kWait));
}

TEST_F(RulesTest, RunningEnginesFollowEveryChange) {
  useEngines(/*nativeHost=*/true);
  put("office");
  // Rules that no longer parse (written behind the store's back) leave the
  // tunnel running without rules.
  { std::ofstream(dir_ / "conf" / "office.rule") << "all, sideways\n"; }
  ASSERT_TRUE(call("connect", Json{{"name", "office"}}));
  EXPECT_EQ(engineRules("office").Set, nullptr);
  EXPECT_TRUE(log_->WaitFor("rules: not applied", kWait));

  const std::string text = "10.0.0.0/8, direct\nall, proxy\n";
  // The file written above has the name of enabled rules, and a put keeps that state, so the
  // running engine gets the new set without a rules.enable.
  ASSERT_TRUE(call("rules.put", Json{{"name", "office"}, {"text", text}}));
  auto r = engineRules("office");
  ASSERT_NE(r.Set, nullptr);
  // The closing "all" counts as a rule of its own.
  EXPECT_EQ(r.Set->Rules().size(), 2u);
  EXPECT_FALSE(r.Native);

  // No reconnect comes between the mode change and the check: the engine already running must
  // switch.
  ASSERT_TRUE(call("rules.mode", Json{{"mode", "native"}}));
  EXPECT_TRUE(engineRules("office").Native);
  ASSERT_TRUE(call("rules.enable", Json{{"name", "office"}, {"off", true}}));
  EXPECT_EQ(engineRules("office").Set, nullptr);
  // While the rules are off, a load changes the stored text but must not hand the engine a set.
  ASSERT_TRUE(
      call("rules.load", Json{{"name", "office"}, {"text", "10.9.0.0/16"}, {"action", "direct"}}));
  EXPECT_EQ(engineRules("office").Set, nullptr);  // still off
  ASSERT_TRUE(call("rules.enable", Json{{"name", "office"}}));
  r = engineRules("office");
  ASSERT_NE(r.Set, nullptr);
  EXPECT_EQ(r.Set->Rules().size(), 3u);
  EXPECT_TRUE(r.Native);
  EXPECT_TRUE(log_->WaitFor("rules applied", kWait));

  // On connect too: a fresh engine of the same tunnel starts with them.
  ASSERT_TRUE(call("disconnect", Json{{"name", "office"}}));
  ASSERT_TRUE(call("connect", Json{{"name", "office"}}));
  r = engineRules("office");
  ASSERT_NE(r.Set, nullptr);
  EXPECT_TRUE(r.Native);
}

TEST_F(RulesTest, NativeProxyAllRulesAreRefusedOnASecondTunnel) {
  useEngines(/*nativeHost=*/true);
  ASSERT_TRUE(call("rules.mode", Json{{"mode", "native"}}));
  for (const std::string name : {"one", "two", "three"}) {
    put(name);
    // Tunnels one and two both end in "all, proxy" and so compete in native mode; three ends in
    // "all, direct" and can run beside either.
    const std::string fallback = name == "three" ? "all, direct\n" : "all, proxy\n";
    ASSERT_TRUE(
        call("rules.put", Json{{"name", name}, {"text", "10.0.0.0/8, direct\n" + fallback}}));
    ASSERT_TRUE(call("rules.enable", Json{{"name", name}}));
  }
  ASSERT_TRUE(call("connect", Json{{"name", "one"}}));
  // The refusal comes at connect, not when the rules are stored or enabled, and it names the
  // tunnel that is in the way.
  EXPECT_EQ(failure("connect", Json{{"name", "two"}}),
            std::make_pair(std::string("invalid"),
                           std::string("two: rules ending in \"all, proxy\" in native mode are "
                                       "already used by one: turn its rules off or end them in "
                                       "\"all, direct\"")));
  // A refused connect must leave nothing half started.
  EXPECT_EQ(stateOf("two"), engine::State::kDisconnected);
  ASSERT_TRUE(call("connect", Json{{"name", "three"}}));

  // In userspace mode both may proxy everything.
  ASSERT_TRUE(call("rules.mode", Json{{"mode", "userspace"}}));
  // The very connect refused above now succeeds, with no change to the rules of either tunnel.
  ASSERT_TRUE(call("connect", Json{{"name", "two"}}));
  EXPECT_NE(engineRules("two").Set, nullptr);
  // Tunnel one stayed connected throughout, so its engine was switched to userspace while running.
  EXPECT_FALSE(engineRules("one").Native);
}

}  // namespace
}  // namespace daemond
