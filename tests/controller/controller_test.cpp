// The controller between a fake shell, which records what it would show and
// answers questions and file choices from the test's script, and the real
// model talking to a scripted service: which requests each action sends,
// with which parameters, and what the user is told.
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/strings.h"
#include "rules/rules.h"
#include "support/fake_ui.h"
#include "support/scripted_service.h"
#include "support/temp_dir.h"

namespace controller {

// Rows in failure messages as text.
void PrintTo(const RuleRow& r, std::ostream* os) {
  *os << "{" << r.Prefix << ", " << r.Action << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace scripted;
using testui::fakeUI;

// The methods the model itself sends to get online.
bool session(const std::string& method) {
  // These three requests come from the model's own connection and not from a Controller call, so
  // the fixture answers them with the stock reply and sent() leaves them out.
  return method == "hello" || method == "logs" || method == "subscribe";
}

// A scripted service answering as `answer` says, a model online against it,
// and a controller between the model and a fake shell.
class ControllerTest : public ::testing::Test {
 protected:
  // The answer hook is installed before the model is built, because the model can reach kOnline
  // only if its first requests are answered.
  void SetUp() override {
    svc.answer = [this](const std::string& method, const Json& params) {
      // Checked before the script map, so a script set for "hello", "logs" or "subscribe" would
      // have no effect.
      if (session(method)) return normal(method, params);
      // The test changes `answers` while requests may be arriving. The lock is held while the
      // script itself runs, so a script must not call answer(): the mutex is not recursive.
      std::lock_guard lock(mu);
      if (auto it = answers.find(method); it != answers.end()) return it->second(params);
      // A method without a script gets a default Answer, which counts as success. The first saves
      // in SaveRenamesThenStores rely on this for "put".
      return Answer{};
    };
    running = std::make_unique<runningModel>(svc);
    // A fatal failure in SetUp keeps the test body from running, so the tests may take an online
    // model for granted.
    ASSERT_TRUE(running->Reaches(model::Conn::kOnline));
    c = std::make_unique<Controller>(&running->m, &ui, "service", false);
  }
  // The controller was given the address of running->m, so it has to go before the model, and the
  // model before the service it talks to.
  void TearDown() override {
    c.reset();  // waits for its background work
    running.reset();
  }

  // Replaces an earlier script for the same method and may be called in mid-test; the Quit test
  // first lets "shutdown" fail and then succeed.
  void answer(const std::string& method, std::function<Answer(const Json&)> a) {
    std::lock_guard lock(mu);
    answers[method] = std::move(a);
  }
  // The requests the controller sent, as "method params".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    auto methods = svc.Methods();
    auto params = svc.Params();
    for (std::size_t i = 0; i < methods.size(); ++i) {
      // The tests compare this text as it stands, so the order of the parameters counts as well as
      // their values.
      if (!session(methods[i])) out.push_back(methods[i] + " " + params[i].dump());
    }
    return out;
  }
  // Waits (bounded) until `n` requests were sent.
  std::vector<std::string> waitSent(std::size_t n) {
    // The outcome of the wait is dropped: after a timeout the caller gets the shorter list and has
    // to notice by itself. `n` counts from the start of the test, not from the previous call.
    testwait::Eventually([&] { return sent().size() >= n; });
    return sent();
  }
  void tunnels(const Json& list) {
    svc.Emit("tunnels", list);
    // Emitting returns before the model has necessarily taken the list in. Only the lengths are
    // compared, so replacing a list by another of the same length would not be waited for.
    ASSERT_TRUE(
        testwait::Eventually([&] { return running->m.State().Tunnels.size() == list.size(); }));
  }

  // Members are destroyed in reverse order, which gives the same sequence as TearDown: controller,
  // then shell and model, and the service last.
  scriptedService svc;
  std::mutex mu;
  std::map<std::string, std::function<Answer(const Json&)>> answers;
  std::unique_ptr<runningModel> running;
  fakeUI ui;
  std::unique_ptr<Controller> c;
};

TEST_F(ControllerTest, MenuEntriesRunTheirActions) {
  // Toggle looks at the model's state, so the list has to be there first: "on" is active and leads
  // to disconnect, "off" lacks the flag and leads to connect.
  tunnels(Json::array({Json{{"name", "on"}, {"active", true}}, Json{{"name", "off"}}}));
  using view::Action;
  struct row {
    view::Entry entry;
    std::string request;  // sent to the service, or empty
    std::string call;     // made on the shell, or empty
  };
  // `checked` is the state the menu shows before the click. An unchecked autoconnect entry
  // therefore asks for it to be turned on, and a checked one sends "off":true.
  auto entry = [](Action a, std::string tunnel = "", bool checked = false) {
    view::Entry e;
    e.Act = a;
    e.Tunnel = std::move(tunnel);
    e.Checked = checked;
    return e;
  };
  // Each row fills either `request` or `call` and leaves the other empty; the loop chooses its
  // check by that.
  const std::vector<row> rows = {
      {entry(Action::kToggle, "on"), R"(disconnect {"name":"on"})", ""},
      {entry(Action::kToggle, "off"), R"(connect {"name":"off"})", ""},
      // Not listed at all: connecting is what the user asked for.
      {entry(Action::kToggle, "unlisted"), R"(connect {"name":"unlisted"})", ""},
      {entry(Action::kDisconnect, "on"), R"(disconnect {"name":"on"})", ""},
      {entry(Action::kAutoconnect, "off", false), R"(autoconnect {"name":"off"})", ""},
      {entry(Action::kAutoconnect, "on", true), R"(autoconnect {"name":"on","off":true})", ""},
      {entry(Action::kManage), "", "ShowManage|0"},
      {entry(Action::kShowLog), "", "ShowManage|1"},
      {entry(Action::kInstallService), "", "InstallDaemon"},
      {entry(Action::kUninstallService), "", "UninstallDaemon"},
      {entry(Action::kStartAtLogin), "", "ToggleStartAtLogin"},
      {entry(Action::kAbout), "", "About"},
      {entry(Action::kAddTunnel), "", "Edit|||[Server]\nURL = https://\nClient = \n|nopw"},
  };
  std::size_t before = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request + r.call);
    auto op = c->Handler(r.entry);
    ASSERT_TRUE(op);
    // Counted after Handler and before op(), so a row passes only if running the action makes the
    // call, not if looking the action up does.
    const auto callsBefore = ui.Calls().size();
    op();
    if (!r.request.empty()) {
      // The request may leave in the background, hence the wait. The shell calls in the other
      // branch get none and must have been made when op() returns.
      auto s = waitSent(before + 1);
      ASSERT_EQ(s.size(), before + 1);
      EXPECT_EQ(s.back(), r.request);
      before = s.size();
    } else {
      auto calls = ui.Calls();
      ASSERT_EQ(calls.size(), callsBefore + 1);
      EXPECT_EQ(calls.back(), r.call);
    }
  }
  // An entry without an action yields an empty function, which the caller can test before running
  // it; so does a value that stands for no action.
  EXPECT_FALSE(c->Handler(entry(Action::kNone)));
  EXPECT_FALSE(c->Handler(entry(static_cast<Action>(99))));
}

TEST_F(ControllerTest, FailedWorkIsShownWithTheServiceMessage) {
  answer("connect", [](const Json&) { return failure("notfound", "tunnel \"x\" not found"); });
  answer("delete", [](const Json&) { return failure("busy", "x is connected"); });
  // No list was emitted in this test, so "x" is unknown to the model and Toggle sends connect.
  c->Toggle("x");
  EXPECT_EQ(ui.WaitFor("Alert|Connect x"), "Alert|Connect x|tunnel \"x\" not found");

  c->SetAutoconnect("x", true);
  // Waiting here fixes the order for the final comparison: without it the delete request could
  // overtake autoconnect.
  waitSent(2);

  // Both calls ask the question, which is why two Confirm calls are counted below, but the
  // script's No ends the first one before any request.
  ui.confirms = {false};
  c->Delete("x");
  ui.confirms = {true};
  c->Delete("x");
  EXPECT_EQ(ui.WaitFor("Alert|Delete x"), "Alert|Delete x|x is connected");
  // The first question was answered No: one delete only.
  auto s = waitSent(3);
  EXPECT_EQ(s, (std::vector<std::string>{R"(connect {"name":"x"})", R"(autoconnect {"name":"x"})",
                                         R"(delete {"name":"x"})"}));
  auto calls = ui.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "Confirm|Delete x?|Its configuration and stored password are "
                       "removed.|Delete"),
            2);
}

TEST_F(ControllerTest, SaveRenamesThenStores) {
  const std::string text = "[Server]\nURL = https://vpn.example.com\nClient = alice\n";
  struct row {
    std::string name, oldName, text, password;
    std::function<void()> script;
    // The name the dialog goes on with, and whether the save succeeded. After a refused rename it
    // is still "old"; after a rename followed by a refused put it is already "new"; for a tunnel
    // that was not created it is empty.
    std::pair<std::string, bool> want;
    std::vector<std::string> requests;
    std::string call;  // the last call on the shell
  };
  // A typed password is appended to the text as a line of its own, and that joined text is what
  // "put" carries.
  const std::string stored = text + "Password = s3cret\n";
  // The order of the rows matters, since scripts stay in place from one row to the next: the two
  // saves that must succeed come before the last row makes "put" fail. In the " old " row the
  // trimmed name equals the old one, so no rename is sent, the surplus "\r\n" is cut from the
  // text, and "create" is absent because the tunnel exists.
  const std::vector<row> rows = {
      {"bad name!",
       "old",
       text,
       "",
       {},
       {"old", false},
       {},
       "Alert|The tunnel cannot be saved|the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"fresh",
       "",
       text,
       "",
       {},
       {"", false},
       {},
       "Alert|The tunnel cannot be saved|enter the password"},
      {"fresh",
       "",
       text,
       "s3cret",
       {},
       {"fresh", true},
       {"put " + Json{{"name", "fresh"}, {"text", stored}, {"create", true}}.dump()},
       "Changed"},
      // An existing tunnel keeps its stored password when none is typed.
      {" old ",
       "old",
       text + "\r\n",
       "",
       {},
       {"old", true},
       {"put " + Json{{"name", "old"}, {"text", text}}.dump()},
       "Changed"},
      {"new",
       "old",
       text,
       "",
       [this] { answer("rename", [](const Json&) { return failure("exists", "new exists"); }); },
       {"old", false},
       {R"(rename {"name":"old","new_name":"new"})"},
       "Alert|Rename old|new exists"},
      // Renamed, then the text is refused: the dialog goes on under the new name.
      {"new",
       "old",
       text,
       "",
       [this] {
         // Replaces the failing rename left by the row before; otherwise this save would stop
         // there and not reach "put".
         answer("rename", [](const Json&) { return Answer{}; });
         answer("put", [](const Json&) { return failure("invalid", "bad text"); });
       },
       {"new", false},
       {R"(rename {"name":"old","new_name":"new"})",
        "put " + Json{{"name", "new"}, {"text", text}}.dump()},
       "Alert|Save new|bad text"},
  };
  std::size_t before = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    if (r.script) r.script();
    EXPECT_EQ(c->Save(r.oldName, r.name, r.text, r.password), r.want);
    auto s = sent();
    // Compared without waiting: Save has to have finished its requests when it returns. The slice
    // starts at `before`, so a row sees its own requests and not those of earlier rows.
    EXPECT_EQ(std::vector<std::string>(s.begin() + static_cast<long>(before), s.end()), r.requests);
    before = s.size();
    EXPECT_EQ(ui.Calls().back(), r.call);
  }
}

TEST_F(ControllerTest, ImportStoresWhatItCanAndReportsTheRest) {
  testsupport::TempDir dir{"vl-controller"};
  const std::string server = "[Server]\nURL = https://vpn.example.com\nClient = alice\n";
  // Refuses one name and accepts the others, so the import has to carry on after a refusal in the
  // middle.
  answer("put", [](const Json& p) {
    if (p["name"] == "taken") return failure("exists", "taken exists");
    return Answer{};
  });
  // One file for each outcome: stored, unreadable, without a password, refused by the service, and
  // stored again after all those.
  ui.open = {
      dir.Write("one.conf", server + "Password = p1\n"),
      dir.Write("broken.conf", "[Server]\nbogus\n"),
      dir.Write("nopw.conf", server),
      dir.Write("taken.conf", server + "Password = p2\n"),
      dir.Write("two.conf", server + "Password = p3\n"),
  };
  c->Import();
  auto s = sent();
  // Five files give three requests. broken.conf does not parse and nopw.conf goes to the editor,
  // so neither is put; s[1] is the refused "taken".
  ASSERT_EQ(s.size(), 3u);
  // The tunnel's name is the file name without its extension, and "create" makes the service
  // refuse a name in use instead of overwriting it.
  const std::string one =
      "put " + Json{{"name", "one"}, {"text", server + "Password = p1\n"}, {"create", true}}.dump();
  EXPECT_EQ(s[0], one);
  EXPECT_TRUE(s[2].starts_with(R"(put {"name":"two",)")) << s[2];
  auto calls = ui.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "OpenConfigs|Choose tunnel configuration files (.conf)");
  // A file without a password opens in the editor, with its name and text filled in, so that the
  // user can add one.
  EXPECT_EQ(calls[1], "Edit||nopw|" + server + "|nopw");
  // Both failures share a single alert, in the order of the files. The parser's wording is left
  // open here, while the service's message must close the text.
  EXPECT_TRUE(calls[2].starts_with("Alert|Some tunnels were not imported|")) << calls[2];
  EXPECT_NE(calls[2].find("broken.conf"), std::string::npos) << calls[2];
  EXPECT_TRUE(calls[2].ends_with("\ntaken: taken exists")) << calls[2];
  // The shell is told of the change once, after the whole batch, not once for each stored tunnel.
  EXPECT_EQ(calls[3], "Changed");

  // Nothing chosen: nothing at all happens.
  ui.open.clear();
  c->Import();
  // The fifth call is the file question itself; an empty choice is followed by neither an alert
  // nor Changed.
  EXPECT_EQ(ui.Calls().size(), 5u);
}

TEST_F(ControllerTest, ExportAndSaveLogWriteWhereTheUserChose) {
  testsupport::TempDir dir{"vl-controller"};
  answer("get", [](const Json& p) {
    if (p["name"] == "gone") return failure("notfound", "no gone");
    return result(Json{{"name", p["name"]}, {"text", "[Server]\nURL = https://a\n"}});
  });
  // Cancelled: no request.
  c->Export("t");
  // The place is asked for before the text is fetched, so a cancelled dialog costs the service
  // nothing.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ui.Calls().back(), "SaveFile|Export t|t.conf");

  c->CRLF = true;
  ui.saveTo = dir.Path("t.conf");
  // The old content is longer than the new on purpose: writing over it without replacing it would
  // leave a tail behind and fail the comparison.
  base::WriteFileAtomic(ui.saveTo, "an older export that is much longer than the new one\n");
  c->Export("t");
  // The controller's end waits for its background work; the file is not
  // opened before (on Windows an open file cannot be replaced).
  c = std::make_unique<Controller>(&running->m, &ui, "service", false);
  // The assignment above builds the new controller first and then destroys the old one, whose
  // destructor waits, so the export has ended by now.
  auto exported = base::ReadFile(ui.saveTo);
  ASSERT_TRUE(exported) << exported.error().Message();
  EXPECT_EQ(*exported, "[Server]\r\nURL = https://a\r\n");

  // saveTo still names a file, so the choice succeeds and the failure comes from "get".
  c->Export("gone");
  EXPECT_EQ(ui.WaitFor("Alert|Export gone"), "Alert|Export gone|no gone");

  ui.saveTo = dir.Path("log.txt");
  c->SaveLog();
  // SaveLog writes before it returns, so no wait is needed. The file question being the last call
  // also shows that success is silent.
  EXPECT_EQ(ui.Calls().back(), "SaveFile|Save the log|vesperlin-log.txt");
  auto log = base::ReadFile(ui.saveTo);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "");  // the scripted service holds no records

  ui.saveTo = dir.Path("no-such-dir/log.txt");
  c->SaveLog();
  // What follows "create " includes the path and the system's own wording, so only the start is
  // compared.
  EXPECT_TRUE(ui.Calls().back().starts_with("Alert|Save the log|create ")) << ui.Calls().back();
}

TEST_F(ControllerTest, QuitStopsTheServiceAndQuitsInEveryCase) {
  answer("shutdown", [](const Json&) { return failure("denied", "not allowed"); });
  // Quit returns after the service's answer: both calls can be checked at once, the alert before
  // the shell is told to quit.
  c->Quit();
  auto calls = ui.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "Alert|Quit|The Vesperlin service could not be stopped: not allowed");
  EXPECT_EQ(calls[1], "Quit");

  answer("shutdown", [](const Json&) { return Answer{}; });
  c->Quit();
  // A service that stops as asked adds one call, the quit itself, to the two from before.
  EXPECT_EQ(ui.Calls().size(), 3u);

  // The service cannot be reached: quit without a word.
  svc.refuse = true;
  // `refuse` is set before the connection is dropped, so that the model cannot get back online in
  // between.
  svc.Drop();
  ASSERT_TRUE(running->Reaches(model::Conn::kUnavailable));
  c->Quit();
  calls = ui.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "Quit");
}

TEST(RulesTabTest, EditsRows) {
  RulesTab tab;
  tab.Rows = {{"10.0.0.0/8", "proxy"}, {" ", "direct"}, {"2001:db8::/32", "direct"}};
  // Insert puts a row after the given one and returns its index. With three rows, 5 is past the
  // end and gives 3; -1 gives the front, 0; then 0 gives 1. The original rows end up at 2, 3 and
  // 4.
  EXPECT_EQ(tab.Insert(5), 3);
  EXPECT_EQ(tab.Insert(-1), 0);
  EXPECT_EQ(tab.Insert(0), 1);
  EXPECT_EQ(tab.Rows.size(), 6u);
  // A new row has no prefix yet and the action "direct".
  EXPECT_EQ(tab.Rows[0], (RuleRow{"", "direct"}));

  EXPECT_TRUE(tab.SetPrefix(0, " 192.0.2.7 "));
  EXPECT_EQ(tab.Rows[0].Prefix, "192.0.2.7/32");
  EXPECT_TRUE(tab.SetPrefix(1, "10.1.2.3/16"));
  EXPECT_EQ(tab.Rows[1].Prefix, "10.1.0.0/16");
  EXPECT_TRUE(tab.SetPrefix(5, "2001:db8::1"));
  EXPECT_EQ(tab.Rows[5].Prefix, "2001:db8::1/128");

  auto bad = tab.SetPrefix(1, "10.0.0.0/33");
  ASSERT_FALSE(bad);
  EXPECT_EQ(tab.Rows[1].Prefix, "10.1.0.0/16");  // unchanged
  // With six rows, -1 and 6 are the nearest indices outside. The message counts from one, so 6 is
  // reported as rule 7.
  for (int i : {-1, 6}) {
    auto r = tab.SetPrefix(i, "10.0.0.0/8");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no rule " + std::to_string(i + 1));
  }

  // Removes the row holding just a blank, which was at index 3, and keeps the order of the other
  // five.
  tab.DropEmpty();
  EXPECT_EQ(tab.Rows, (std::vector<RuleRow>{{"192.0.2.7/32", "direct"},
                                            {"10.1.0.0/16", "direct"},
                                            {"10.0.0.0/8", "proxy"},
                                            {"2001:db8::/32", "direct"},
                                            {"2001:db8::1/128", "direct"}}));
}

TEST(RulesTabTest, Text) {
  struct row {
    std::vector<RuleRow> rows;
    std::string fallback;
    std::string want;  // the text, or the start of the error
    bool ok;
  };
  // Rows with a blank prefix are skipped, and the fallback closes the text as the "all" line. The
  // last row shows that the fallback is checked even when there are no rules.
  const std::vector<row> rows = {
      {{{"", "direct"}, {"  ", "proxy"}}, "proxy", "all, proxy\n", true},
      {{{"10.0.0.0/8", "proxy"}, {" 192.0.2.0/24 ", "direct"}},
       "direct",
       "10.0.0.0/8, proxy\n192.0.2.0/24, direct\nall, direct\n",
       true},
      {{{"10.0.0.0/8", "?"}}, "proxy", "\"?\": the action is proxy or direct", false},
      {{{"nonsense", "proxy"}}, "proxy", "\"nonsense\": not a prefix or an address", false},
      {{}, "?", "\"?\": the action is proxy or direct", false},
  };
  for (const auto& r : rows) {
    RulesTab tab;
    tab.Rows = r.rows;
    tab.Fallback = r.fallback;
    auto text = tab.Text();
    // Fatal, because the next line dereferences the text whenever `ok` is set.
    ASSERT_EQ(text.has_value(), r.ok) << r.want;
    EXPECT_EQ(r.ok ? *text : text.error().Message(), r.want);
  }
}

TEST_F(ControllerTest, LoadsAndSavesRules) {
  answer("rules.get", [](const Json& p) {
    if (p["name"] == "none") return result(Json{{"name", "none"}, {"text", " \n"}});
    if (p["name"] == "gone") return failure("notfound", "no gone");
    if (p["name"] == "bad") {
      return result(Json{{"name", "bad"}, {"text", "10.0.0.0/8, direct\nwhat\n"}});
    }
    return result(Json{{"name", p["name"]},
                       {"text", "10.0.0.0/8, direct\n192.0.2.1, proxy\nall, direct\n"},
                       {"enabled", true},
                       {"mode", "native"}});
  });
  // Text of nothing but white space counts as no rules: a default tab with just the name filled
  // in, and no error.
  auto none = c->LoadRules("none");
  ASSERT_TRUE(none.Tab);
  EXPECT_FALSE(none.Err);
  RulesTab empty;
  empty.Name = "none";
  EXPECT_EQ(*none.Tab, empty);

  auto gone = c->LoadRules("gone");
  EXPECT_FALSE(gone.Tab);
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(model::Message(*gone.Err), "no gone");

  // Text that cannot be parsed gives a tab and an error together. The tab says the rules exist but
  // has no rows, not even the valid first line.
  auto bad = c->LoadRules("bad");
  ASSERT_TRUE(bad.Tab && bad.Err);
  EXPECT_TRUE(bad.Tab->Exists);
  EXPECT_TRUE(bad.Tab->Rows.empty());

  auto t = c->LoadRules("t");
  ASSERT_TRUE(t.Tab);
  EXPECT_FALSE(t.Err);
  RulesTab want;
  want.Name = "t";
  // The closing "all, direct" becomes the fallback and not a row, and the bare address gains its
  // /32.
  want.Rows = {{"10.0.0.0/8", "direct"}, {"192.0.2.1/32", "proxy"}};
  want.Fallback = "direct";
  want.Enabled = want.Native = want.Exists = true;
  EXPECT_EQ(*t.Tab, want);

  answer("rules.put", [](const Json&) {
    return result(Json{{"warnings", Json::array({"line 2: twice", "line 3: again"})}});
  });
  // A bad row is caught before anything is sent, which is why the put below is request 4, directly
  // after the four loads.
  RulesTab broken;
  broken.Name = "t";
  broken.Rows = {{"bogus", "direct"}};
  c->SaveRules(broken);
  EXPECT_EQ(ui.Calls().back(), "Alert|Rules|\"bogus\": not a prefix or an address");
  EXPECT_FALSE(broken.Exists);

  // The fallback is left at its default, "proxy", which shows up as "all, proxy" in the request.
  RulesTab fresh;
  fresh.Name = "t";
  fresh.Rows = {{"10.0.0.0/8", "direct"}};
  c->SaveRules(fresh);
  // SaveRules marks the caller's tab as existing once the service has taken it; warnings do not
  // undo that.
  EXPECT_TRUE(fresh.Exists);
  EXPECT_EQ(ui.WaitFor("Alert|Rules|line"), "Alert|Rules|line 2: twice\nline 3: again");

  c->EnableRules("t", false);
  c->SetNativeMode(false);
  // Four loads, one put and these two make seven.
  auto s = waitSent(7);
  ASSERT_EQ(s.size(), 7u);
  const std::string put =
      "rules.put " + Json{{"name", "t"}, {"text", "10.0.0.0/8, direct\nall, proxy\n"}}.dump();
  EXPECT_EQ(s[4], put);
  // Two background requests: either may go first.
  std::vector<std::string> last(s.begin() + 5, s.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{R"(rules.enable {"name":"t","off":true})",
                                            R"(rules.mode {"mode":"userspace"})"}));
}

TEST_F(ControllerTest, LoadsListsFromHttpsOrLocalFilesOnly) {
  testsupport::TempDir dir{"vl-controller"};
  answer("rules.load", [](const Json&) { return result(Json{{"added", 2}}); });
  // Atomic because `done` may run on another thread than the one waiting; -1 means it has not been
  // called.
  std::atomic<std::int64_t> added{-1};
  auto done = [&](std::int64_t n) { added = n; };

  for (const std::string src : {" http://lists.example/a.txt", "ftp://lists.example/a.txt"}) {
    c->LoadList("t", src, "direct", done);
    const std::string trimmed(base::TrimSpace(src));
    EXPECT_EQ(ui.WaitFor("Alert|Load IP List|" + trimmed),
              "Alert|Load IP List|" + trimmed + ": only https URLs");
  }
  c->LoadList("t", dir.Path("missing.txt"), "direct", done);
  // The system's reason follows the path and differs between platforms, so the test asks for any
  // alert with this start.
  EXPECT_NE(ui.WaitFor("Alert|Load IP List|open " + dir.Path("missing.txt") + ": "), "");

  // One byte over the limit. The temporary stream closes at the end of the statement, so the file
  // is complete before it is read.
  std::ofstream(dir.Path("huge.txt"), std::ios::binary) << std::string(rules::kMaxText + 1, '#');
  c->LoadRuleFile("t", dir.Path("huge.txt"), done);
  EXPECT_EQ(ui.WaitFor("Alert|Load Rules|"),
            "Alert|Load Rules|" + dir.Path("huge.txt") + ": larger than 4194304 bytes");
  // None of the four refusals above reached the service or called `done`.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(added, -1);

  c->LoadList("t", " https://lists.example/a.txt ", "proxy", done);
  waitSent(1);
  ASSERT_TRUE(testwait::Eventually([&] { return added == 2; }));
  // Reset, or the result of the first load would satisfy the second wait at once.
  added = -1;
  c->LoadRuleFile("t", dir.Write("r.txt", "10.0.0.0/8, direct\n"), done);
  auto s = waitSent(2);
  ASSERT_TRUE(testwait::Eventually([&] { return added == 2; }));
  // A list is sent as its trimmed URL with one action for all of it; a rule file is sent as text
  // with "rules" set and no action, since its lines carry their own.
  EXPECT_EQ(
      s, (std::vector<std::string>{
             "rules.load " +
                 Json{{"name", "t"}, {"url", "https://lists.example/a.txt"}, {"action", "proxy"}}
                     .dump(),
             "rules.load " +
                 Json{{"name", "t"}, {"text", "10.0.0.0/8, direct\n"}, {"rules", true}}.dump()}));
}

}  // namespace
}  // namespace controller
