// Install, Update, Uninstall, Query, Start and Restart against the recording
// fake: the calls made, the messages, and what is left on the machine.
#include <gtest/gtest.h>

#include "winsvc/access.h"
#include "winsvc/fake_system.h"
#include "winsvc/files.h"
#include "winsvc/service_stop.h"
#include "winsvc/winsvc.h"

namespace winsvc {
namespace {

using testing::FakeSystem;
using Lines = std::vector<std::string>;

const std::string kFolder = R"(C:\Program Files\vesperlin)";
const std::string kInstalled = kFolder + R"(\vesperlin.exe)";
const std::string kUser = "S-1-5-21-7-8-9-1001";
const std::string kGroup = "S-1-5-21-1-2-3-1010";  // what the fake's group gets
const std::string kRights = "CCLCSWRPWPLORC";

std::string sddlWith(const Lines& sids) {
  return serviceSDDL(sids);
}

// A machine where the program was downloaded and is run from there.
FakeSystem downloaded() {
  // exe is the running program. Its content, build 2, differs from the build 1 of installed(), so
  // a test can tell which of the two ended up in the program folder.
  FakeSystem sys;
  sys.files[sys.exe] = "build 2";
  return sys;
}

// A machine with the service installed (running kInstalled, "build 1").
FakeSystem installed(const std::string& cmdline = "\"" + kInstalled + "\" -service") {
  // The event source, the group and the user's entries as member and allowed user exist already.
  // Tests pass another command line to vary the flags or the program's path.
  FakeSystem sys = downloaded();
  sys.files[kInstalled] = "build 1";
  sys.svc = FakeSystem::Svc{{cmdline, kStartAuto, kDisplayName, kDescription}, kStateRunning};
  sys.eventSource = true;
  sys.group = kGroup;
  sys.members = {kUser};
  sys.allowed = {kUser};
  return sys;
}

TEST(Install, CopiesRegistersAdmitsAndStarts) {
  FakeSystem sys = downloaded();
  auto r = Install(sys, kUser, Options{.Dir = R"(D:\conf)", .Verbose = true});
  ASSERT_TRUE(r) << r.error().Message();
  const std::string cmd = "\"" + kInstalled + "\" -service -dir D:\\conf -v";
  // The whole sequence is compared, so order counts: the folder and the program come before
  // Create, and Start comes last, after SetAccess, so the service starts with its permissions in
  // place. The copy goes to .new first and only a complete one is renamed to the final name.
  EXPECT_EQ(sys.calls, (Lines{R"(PrepareDir D:\conf)", "MkdirAll " + kFolder,
                              "CopyContent " + sys.exe + " " + kInstalled + ".new",
                              "Rename " + kInstalled + ".new " + kInstalled,
                              "Create vesperlin " + cmd + " start=2 display=Vesperlin",
                              "SetRecovery restart=5000ms reset=60s", "AddEventSource",
                              "AddGroup vesperlin Users / May use the vesperlin service.",
                              "AddGroupMember vesperlin Users " + kUser, "AddAllowedUser " + kUser,
                              "SetAccess " + sddlWith({kGroup, kUser}), "Start"}));
  EXPECT_EQ(sys.files[kInstalled], "build 2");
  EXPECT_EQ(sys.svc->config.Description, kDescription);
  EXPECT_EQ(sys.svc->state, kStateRunning);
  EXPECT_EQ(sys.svc->sddl, serviceSDDL({kGroup, kUser}));
}

TEST(Install, FromTheProgramFolderCopiesNothing) {
  FakeSystem sys = downloaded();
  // Windows paths ignore case, so this spelling means the same file as kInstalled and there is
  // nothing to copy.
  sys.exe = R"(c:\program files\VESPERLIN\vesperlin.exe)";
  sys.files[sys.exe] = "build 2";
  ASSERT_TRUE(Install(sys, "", Options{}));
  for (const std::string& c : sys.calls) {
    EXPECT_FALSE(c.starts_with("CopyContent") || c.starts_with("Rename")) << c;
    EXPECT_FALSE(c.starts_with("AddGroupMember") || c.starts_with("AddAllowedUser")) << c;
  }
  // The service runs that file, quoted because of the blank.
  EXPECT_EQ(sys.svc->config.CommandLine, "\"" + kInstalled + "\" -service");
  EXPECT_EQ(sys.svc->sddl, serviceSDDL({kGroup}));
}

TEST(Install, RemovesLeftoversFirst) {
  FakeSystem sys = downloaded();
  // Leftovers are recognised by the .old-N ending within the program folder, whatever the
  // program's name; another file there must survive.
  sys.files[kInstalled + ".old-1"] = "x";
  sys.files[kFolder + R"(\other.exe.old-7)"] = "x";
  sys.files[kFolder + R"(\keep.txt)"] = "x";
  ASSERT_TRUE(Install(sys, "", Options{}));
  EXPECT_FALSE(sys.files.contains(kInstalled + ".old-1"));
  EXPECT_FALSE(sys.files.contains(kFolder + R"(\other.exe.old-7)"));
  EXPECT_TRUE(sys.files.contains(kFolder + R"(\keep.txt)"));
}

TEST(Install, Failures) {
  struct Case {
    std::string name;
    // Changes a downloaded() machine before the call. The first row swaps in an installed one; the
    // bad user row needs no change and leaves this empty.
    std::function<void(FakeSystem&)> prepare;
    std::string user;
    std::string want;
    // Create is the dividing step: failures up to and including it leave nothing registered, later
    // ones leave the service in place, since Install does not undo it. In the first row the
    // service was there before.
    bool registered;  // the service is left registered
  };
  const Case cases[] = {
      {"installed already", [](FakeSystem& s) { s = installed(); }, kUser,
       "the service is installed already; update or uninstall it", true},
      {"directory", [](FakeSystem& s) { s.Fail("PrepareDir", kErrAccessDenied); }, kUser,
       "PrepareDir: access is denied", false},
      {"copy", [](FakeSystem& s) { s.Fail("CopyContent", kErrAccessDenied); }, kUser,
       "copying the program to " + kInstalled + ": CopyContent: access is denied", false},
      {"create", [](FakeSystem& s) { s.Fail("Create", 1073); }, kUser, "Create: error 1073", false},
      {"event source", [](FakeSystem& s) { s.Fail("AddEventSource", 5); }, kUser,
       "AddEventSource: access is denied", true},
      {"bad user", nullptr, "S-1-5-oops",
       "user: SID \"S-1-5-oops\": the security ID structure is invalid", true},
      {"group", [](FakeSystem& s) { s.Fail("AddGroup", 5); }, kUser,
       "creating the group vesperlin Users: AddGroup: access is denied", true},
      {"member", [](FakeSystem& s) { s.Fail("AddGroupMember", 1337); }, kUser,
       "adding " + kUser + " to vesperlin Users: AddGroupMember: error 1337", true},
      {"descriptor", [](FakeSystem& s) { s.Fail("SetAccess", 87); }, kUser,
       "letting the service's users start it: SetAccess: error 87", true},
      {"start", [](FakeSystem& s) { s.Fail("Start", 1053); }, kUser, "Start: error 1053", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys = downloaded();
    if (c.prepare) c.prepare(sys);
    // Without a service the default config just fills the variable, which only the first row
    // compares.
    const auto before = sys.svc ? sys.svc->config : ServiceConfig{};
    auto r = Install(sys, c.user, Options{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(sys.svc.has_value(), c.registered);
    EXPECT_FALSE(sys.files.contains(kInstalled + ".new"));
    if (c.name == "installed already") {
      // The refusal must come before the first change, so no call is recorded and the settings
      // stay equal.
      EXPECT_TRUE(sys.calls.empty());
      EXPECT_EQ(sys.svc->config, before);
    }
  }
}

TEST(Install, ExistingEventSourceRecoveryFailureAndTwiceAdmittedAreFine) {
  FakeSystem sys = downloaded();
  sys.eventSource = true;
  // Recovery settings are optional: a failure to set them does not fail the install.
  sys.Fail("SetRecovery", 124);
  sys.group = kGroup;
  sys.members = {kUser};
  sys.allowed = {kUser};
  auto r = Install(sys, kUser, Options{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sys.allowed, Lines{kUser});
  // SIDs are matched without regard to case, so the lower-case spelling finds the existing entry
  // and adds no second one.
  ASSERT_TRUE(admitUser(sys, "s-1-5-21-7-8-9-1001"));
  EXPECT_EQ(sys.allowed, Lines{kUser});
}

TEST(Update, ReplacesTheProgramKeepingItsSettings) {
  // The old line mixes settings with -tray and a stray x. The rewritten line keeps -dir, -v and
  // -pprof with their values and drops the other two.
  FakeSystem sys = installed("\"" + kInstalled +
                             "\" -service -dir \"D:\\my conf\" -tray -v -pprof 127.0.0.1:6060 x");
  // The start type has to be remembered, because the update disables the service while it works.
  sys.svc->config.StartType = kStartDemand;
  auto r = Update(sys, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sys.files[kInstalled], "build 2");
  EXPECT_EQ(sys.svc->config.CommandLine,
            "\"" + kInstalled + "\" -service -dir \"D:\\my conf\" -v -pprof 127.0.0.1:6060");
  EXPECT_EQ(sys.svc->config.StartType, kStartDemand);
  EXPECT_EQ(sys.svc->state, kStateRunning);
  EXPECT_EQ(sys.svc->sddl, serviceSDDL({kGroup, kUser}));
  // 4 is the Windows code for disabled. A disabled service can't be started, so blocking it before
  // the stop keeps the old program from coming back while its file is replaced.
  EXPECT_EQ(sys.calls.front(), "SetStartType 4");
  EXPECT_EQ(sys.calls[1], "Stop");
  EXPECT_EQ(sys.calls.back(), "Start");
}

TEST(Update, RemovesAnOldProgramOfAnotherNameInTheFolder) {
  const std::string old = kFolder + R"(\vesperlin-1.0.exe)";
  FakeSystem sys = installed("\"" + old + "\" -service");
  sys.files[old] = "build 1";
  // A service left disabled could not take the start that ends an update, so this start type is
  // not restored.
  sys.svc->config.StartType = kStartDisabled;
  ASSERT_TRUE(Update(sys, {"-role"}));
  EXPECT_FALSE(sys.files.contains(old));
  EXPECT_EQ(sys.svc->config.CommandLine, "\"" + kInstalled + "\" -role -service");
  EXPECT_EQ(sys.svc->config.StartType, kStartAuto);  // disabled becomes automatic

  // A program elsewhere is not touched.
  FakeSystem elsewhere = installed(R"(D:\tools\vesperlin.exe -service)");
  elsewhere.files[R"(D:\tools\vesperlin.exe)"] = "build 0";
  ASSERT_TRUE(Update(elsewhere, {}));
  EXPECT_TRUE(elsewhere.files.contains(R"(D:\tools\vesperlin.exe)"));
}

TEST(Update, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> prepare;
    std::string want;
  };
  // Marks failures after which the service could be started again. Rows ending in it also get the
  // state checks below; rows without it failed before the stop or could not start the service
  // again.
  const std::string again = " (the service was started again)";
  const Case cases[] = {
      {"not installed", [](FakeSystem& s) { s.svc.reset(); },
       "the service is not installed: open service vesperlin: the specified service does not "
       "exist as an installed service"},
      {"empty command line", [](FakeSystem& s) { s.svc->config.CommandLine = "  "; },
       "the service's command line \"  \": no program"},
      {"long command line",
       [](FakeSystem& s) { s.svc->config.CommandLine = std::string(40000, 'a'); },
       "the service's command line \"" + std::string(40000, 'a') + "\": longer than 32767 bytes"},
      {"disable", [](FakeSystem& s) { s.Fail("SetStartType", 5); },
       "SetStartType: access is denied"},
      {"copy", [](FakeSystem& s) { s.Fail("CopyContent", 112); },
       "copying the program to " + kInstalled + ": CopyContent: error 112" + again},
      {"did not stop", [](FakeSystem& s) { s.stopHangs = true; },
       "the service did not stop" + again},
      {"config", [](FakeSystem& s) { s.Fail("SetConfig", 5); },
       "SetConfig: access is denied" + again},
      {"descriptor", [](FakeSystem& s) { s.Fail("LoadAccess", 5); },
       "letting the service's users start it: LoadAccess: access is denied" + again},
      {"start fails twice", [](FakeSystem& s) { s.Fail("Start", 1053, 2); },
       "starting the service: Start: error 1053; starting the service again: Start: error 1053"},
      {"copy and start fail",
       [](FakeSystem& s) {
         // Two failures are queued: the copy's, which sets off the recovery, and that of the
         // recovery's own Start. The message joins both with a semicolon.
         s.Fail("CopyContent", 112);
         s.Fail("Start", 1053);
       },
       "copying the program to " + kInstalled +
           ": CopyContent: error 112; starting the service again: Start: error 1053"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys = installed();
    c.prepare(sys);
    auto r = Update(sys, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(sys.files.contains(kInstalled + ".new"));
    if (!sys.svc) continue;
    if (c.want.ends_with(again)) {
      // The old program runs again, with its start type back.
      EXPECT_EQ(sys.svc->state, kStateRunning);
      // Recovery includes the start type, which had been set to disabled before the stop.
      EXPECT_EQ(sys.svc->config.StartType, kStartAuto);
    }
    // With the copy failed, nothing was renamed over the program, so the old build must still be
    // there.
    if (c.name == "copy") {
      EXPECT_EQ(sys.files[kInstalled], "build 1");
    }
  }
}

TEST(Uninstall, RemovesServiceProgramAndGroupKeepsConfigurations) {
  FakeSystem sys = installed();
  sys.files[R"(D:\conf\office.conf.dpapi)"] = "sealed";
  auto r = Uninstall(sys);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(sys.svc);
  EXPECT_FALSE(sys.files.contains(kInstalled));
  EXPECT_TRUE(sys.files.contains(R"(D:\conf\office.conf.dpapi)"));
  EXPECT_FALSE(sys.eventSource);
  EXPECT_FALSE(sys.group);
  // Stop comes before Remove because Windows keeps a running program's file in use; the group goes
  // last.
  EXPECT_EQ(sys.calls, (Lines{"Stop", "Delete", "RemoveEventSource", "Remove " + kInstalled,
                              "DeleteGroup vesperlin Users"}));

  // Run from the program folder: its own file stays; a stop that hangs is no failure.
  FakeSystem self = installed();
  self.exe = kInstalled;
  self.stopHangs = true;
  ASSERT_TRUE(Uninstall(self));
  EXPECT_TRUE(self.files.contains(kInstalled));
  EXPECT_FALSE(self.svc);

  FakeSystem none = downloaded();
  auto missing = Uninstall(none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("the service is not installed: "));

  // A group that is already gone is accepted, but one that can't be deleted is reported.
  FakeSystem noGroup = installed();
  noGroup.group.reset();
  EXPECT_TRUE(Uninstall(noGroup));
  FakeSystem groupFails = installed();
  groupFails.Fail("DeleteGroup", 5);
  EXPECT_EQ(Uninstall(groupFails).error().Message(),
            "removing the group vesperlin Users: DeleteGroup: access is denied");
}

TEST(Query, States) {
  FakeSystem none = downloaded();
  QueryResult q = Query(none);
  EXPECT_EQ(q.state, State::NotInstalled);
  EXPECT_FALSE(q.err);

  // The service's program and exe hold different builds, so the state is Other, without an error.
  FakeSystem rebuilt = installed();
  q = Query(rebuilt);
  EXPECT_EQ(q.state, State::Other);
  EXPECT_EQ(q.program, kInstalled);
  EXPECT_FALSE(q.err);

  // Equal content is what makes it Current; the two paths still differ.
  FakeSystem same = installed();
  same.files[kInstalled] = same.files[same.exe];
  EXPECT_EQ(Query(same).state, State::Current);

  FakeSystem missingProgram = installed();
  // A service whose program file is gone is still registered, so the answer is Other, not
  // NotInstalled.
  missingProgram.files.erase(kInstalled);
  EXPECT_EQ(Query(missingProgram).state, State::Other);

  // The state is the same as on a machine without the service, but err is set: callers have to
  // look at err before believing NotInstalled.
  FakeSystem denied = installed();
  denied.Fail("Open", kErrAccessDenied);
  q = Query(denied);
  EXPECT_EQ(q.state, State::NotInstalled);
  ASSERT_TRUE(q.err);

  // The service was found but its command line names no program, so Other comes with an error.
  FakeSystem badLine = installed("");
  q = Query(badLine);
  EXPECT_EQ(q.state, State::Other);
  ASSERT_TRUE(q.err);
  EXPECT_EQ(q.err->Message(), "the service's command line \"\": no program");
}

TEST(StartAndRestart, ForAnOrdinaryUser) {
  FakeSystem none = downloaded();
  // With no service there is nothing to start, and that counts as success.
  EXPECT_TRUE(Start(none));
  EXPECT_TRUE(none.calls.empty());

  FakeSystem running = installed();
  EXPECT_TRUE(Start(running));  // already running is fine

  FakeSystem stopped = installed();
  stopped.svc->state = kStateStopped;
  ASSERT_TRUE(Start(stopped));
  EXPECT_EQ(stopped.svc->state, kStateRunning);

  FakeSystem denied = installed();
  // Start opens the service twice, first to query it and then to start it. The 0 lets the first
  // open through, so the denial hits the second and becomes ErrMayNotStart.
  denied.Fail("Open", 0, 1);  // the query's open works
  denied.Fail("Open", kErrAccessDenied);
  auto r = Start(denied);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMayNotStart));

  FakeSystem restart = installed();
  ASSERT_TRUE(Restart(restart));
  EXPECT_EQ(restart.calls, (Lines{"Stop", "Start"}));
  EXPECT_EQ(restart.svc->state, kStateRunning);

  // A service that won't stop fails the restart once the limit is used up, whereas Uninstall goes
  // on after a stop that hangs.
  FakeSystem hangs = installed();
  hangs.stopHangs = true;
  r = Restart(hangs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDidNotStop));
  EXPECT_EQ(hangs.slept, kStopLimitMs);  // polled every 200 ms for 20 s, never longer

  FakeSystem restartDenied = installed();
  restartDenied.Fail("Open", kErrAccessDenied);
  EXPECT_TRUE(Restart(restartDenied).error().Is(ErrMayNotStart));
}

}  // namespace
}  // namespace winsvc
