// Replacing and removing programs that Windows may hold open.
#include "winsvc/files.h"

#include <gtest/gtest.h>

#include "winsvc/fake_system.h"

namespace winsvc {
namespace {

using testing::FakeSystem;

const std::string kTarget = R"(C:\PF\vesperlin\vesperlin.exe)";
const std::string kSource = R"(C:\Users\ann\vesperlin.exe)";

// copyFile puts the copy under .new and renames it over the target. Eleven tries are the limit;
// after that the old program is moved aside to the first free .old-N name and the new one takes
// its place.
TEST(CopyFile, RetriesThenSetsTheOldProgramAside) {
  struct Case {
    std::string name;
    int renameFailures;     // renames of .new over the target that fail
    int removeCode;         // removing the set-aside file (0: works)
    bool oldOneTaken;       // .old-1 exists already
    std::string wantAside;  // where the old program went
    bool wantAtReboot;
  };
  const Case cases[] = {
      {"first try", 0, 0, false, "", false},
      {"tenth retry", 10, 0, false, "", false},
      {"set aside, removed now", 11, 0, false, "", false},
      {"set aside, removed at restart", 11, kErrAccessDenied, false, ".old-1", true},
      {"next free number", 11, kErrAccessDenied, true, ".old-2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.files[kSource] = "new";
    sys.files[kTarget] = "old";
    if (c.oldOneTaken) sys.files[kTarget + ".old-1"] = "older";
    sys.Fail("Rename", kErrAccessDenied, c.renameFailures);
    // This failure meets the set-aside file, the one being removed here, so its removal is left to
    // the next restart.
    if (c.removeCode) sys.Fail("Remove", c.removeCode);
    auto r = copyFile(sys, kSource, kTarget);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(sys.files[kTarget], "new");
    EXPECT_FALSE(sys.files.contains(kTarget + ".new"));
    // A pause of 200 ms lies between tries but not after the last, so 11 failures sleep 10 * 200 =
    // 2000 ms, the same as 10 failures.
    EXPECT_EQ(sys.slept, 200 * std::min(c.renameFailures, 10));
    if (!c.wantAside.empty()) {
      EXPECT_EQ(sys.files[kTarget + c.wantAside], "old");
    }
    const bool atReboot = std::find(sys.calls.begin(), sys.calls.end(),
                                    "RemoveAtReboot " + kTarget + c.wantAside) != sys.calls.end();
    EXPECT_EQ(atReboot, c.wantAtReboot);
  }
}

TEST(CopyFile, FailuresLeaveTheTargetAndNoNewFile) {
  {
    FakeSystem sys;
    sys.files[kSource] = "new";
    sys.files[kTarget] = "old";
    sys.Fail("Rename", kErrAccessDenied, 12);
    auto r = copyFile(sys, kSource, kTarget);
    // The 12th rename (setting the target aside) failed too: nothing moved.
    ASSERT_FALSE(r);
    EXPECT_EQ(sys.files[kTarget], "old");
    EXPECT_FALSE(sys.files.contains(kTarget + ".new"));
  }
  {
    // The set-aside works, the rename after it fails: the old program goes back.
    FakeSystem sys;
    sys.files[kSource] = "new";
    sys.files[kTarget] = "old";
    // Queued results are used up in order: 11 failures end the retries, the 0 lets the 12th rename
    // move the target to .old-1, and the 13th, .new over the target, is denied. The rename that
    // puts the old program back finds nothing queued and works.
    sys.Fail("Rename", kErrAccessDenied, 11);
    sys.Fail("Rename", 0);
    sys.Fail("Rename", kErrAccessDenied);
    auto r = copyFile(sys, kSource, kTarget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Rename: access is denied");
    EXPECT_EQ(sys.files[kTarget], "old");
    EXPECT_FALSE(sys.files.contains(kTarget + ".old-1"));
    EXPECT_FALSE(sys.files.contains(kTarget + ".new"));
  }
  {
    FakeSystem sys;
    sys.files[kSource] = "new";
    // There is no target beforehand, so its absence afterwards shows that a folder that can't be
    // made stops the copy before the program is put in place.
    sys.Fail("MkdirAll", kErrAccessDenied);
    EXPECT_FALSE(copyFile(sys, kSource, kTarget));
    EXPECT_FALSE(sys.files.contains(kTarget));
  }
  {
    FakeSystem sys;  // no source
    EXPECT_FALSE(copyFile(sys, kSource, kTarget));
    EXPECT_FALSE(sys.files.contains(kTarget + ".new"));
  }
}

TEST(RemoveFile, RetriesThenSetsAside) {
  struct Case {
    std::string name;
    // Eleven failures are enough to spoil the tries on the target and then the one on the
    // set-aside file, which leaves only removal at restart.
    int removeFailures;
    int code;
    bool present;
    bool wantAtReboot;
  };
  const Case cases[] = {
      {"removed", 0, 0, true, false},
      {"missing counts as removed", 0, 0, false, false},
      {"in use, then removed", 9, kErrAccessDenied, true, false},
      {"in use: set aside, removed at restart", 11, kErrAccessDenied, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    if (c.present) sys.files[kTarget] = "old";
    if (c.removeFailures) sys.Fail("Remove", c.code, c.removeFailures);
    ASSERT_TRUE(removeFile(sys, kTarget));
    EXPECT_FALSE(sys.files.contains(kTarget));
    // Nine pauses of 200 ms leave room for ten tries, 1800 ms at most.
    EXPECT_LE(sys.slept, 9 * 200);
    const bool atReboot = std::find(sys.calls.begin(), sys.calls.end(),
                                    "RemoveAtReboot " + kTarget + ".old-1") != sys.calls.end();
    EXPECT_EQ(atReboot, c.wantAtReboot);
  }
  FakeSystem full;
  full.files[kTarget] = "old";
  for (int n = 1; n <= kMaxAside; ++n) full.files[kTarget + ".old-" + std::to_string(n)] = "x";
  // The tries on the target fail, and the loop above has taken .old-1 to .old-1000, so there is no
  // name left to move it to.
  full.Fail("Remove", kErrAccessDenied, kRemoveAttempts);
  auto r = removeFile(full, kTarget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "setting " + kTarget + " aside: every name up to .old-1000 is taken");
}

TEST(SameFile, ComparesContent) {
  FakeSystem sys;
  sys.files["a"] = "x";
  sys.files["b"] = "x";
  sys.files["c"] = "y";
  // The result itself says whether the comparison could be made; the star gives its answer.
  // Different content is therefore a false value, while a missing file is an error.
  EXPECT_TRUE(*SameFile(sys, "a", "b"));
  EXPECT_FALSE(*SameFile(sys, "a", "c"));
  EXPECT_FALSE(SameFile(sys, "a", "missing"));
}

}  // namespace
}  // namespace winsvc
