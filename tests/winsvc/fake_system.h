// A Windows that only remembers: the service manager with one service, the
// files as a map, the group, the admitted users and the event source. Every
// call that changes something is recorded as one line; any call can be made
// to fail with a system code, once or several times in a row.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/oserror.h"
#include "base/sha256.h"
#include "winsvc/system.h"

namespace winsvc::testing {

// Puts the code into the error as a base::OSError detail, so callers can tell failures apart by
// code and not by text. The text reads like "open: access is denied"; a code missing from the
// table becomes "error " and its number.
inline base::Error codeError(const std::string& op, int code) {
  static const std::map<int, std::string> texts = {
      {kErrFileNotFound, "the system cannot find the file specified"},
      {kErrAccessDenied, "access is denied"},
      {kErrServiceAlreadyRunning, "an instance of the service is already running"},
      {kErrServiceDoesNotExist, "the specified service does not exist as an installed service"},
      {kErrServiceNotActive, "the service has not been started"},
  };
  auto it = texts.find(code);
  std::string text = it != texts.end() ? it->second : "error " + std::to_string(code);
  return base::Error::WithDetail(op + ": " + text, base::OSError{code});
}

// The public fields are the machine: a test sets them up, runs the code and inspects them
// afterwards. Managers and services made from it hold only a reference, so it must outlive them,
// and they all see the same state. Nothing here locks, so calls have to come from one thread at a
// time.
class FakeSystem final : public System {
 public:
  struct Svc {
    ServiceConfig config;
    std::uint32_t state = kStateStopped;
    std::string sddl{};
    bool recovery = false;
  };

  // What the machine has.
  std::string exe = R"(C:\Users\ann\Downloads\vesperlin.exe)";
  std::string programFiles = R"(C:\Program Files)";
  // Paths are compared as exact text. Directories are not stored; they exist only as prefixes of
  // file paths.
  std::map<std::string, std::string> files;  // path -> content
  std::optional<Svc> svc;
  bool eventSource = false;
  std::optional<std::string> group;  // its SID when it exists
  std::set<std::string> members;
  // Kept in the order of admission and without duplicates by AddAllowedUser.
  std::vector<std::string> allowed;
  int stopPolls = 2;  // State() calls a stopping service needs before it is stopped
  // When set, a stopping service stays in stop pending, so the waiting code runs into its own
  // limit.
  bool stopHangs = false;

  // What happened.
  std::vector<std::string> calls;
  int slept = 0;  // milliseconds

  // The next `n` calls of `op` fail with `code` (0: they work).
  void Fail(const std::string& op, int code, int n = 1) {
    // Codes queue up per operation and one is used per call. Queuing 0 and then kErrAccessDenied
    // for "Start" lets the first Start through and fails the second.
    for (int i = 0; i < n; ++i) failures_[op].push_back(code);
  }

  // Defined at the end of the header because it needs the complete FakeManager.
  base::Result<std::unique_ptr<Manager>> Connect(bool connectOnly) override;
  base::Result<std::string> Executable() override {
    // Queries such as this one can be made to fail but add no line to calls, which lists only
    // attempted changes.
    if (auto e = failure("Executable")) return base::Fail(*e);
    return exe;
  }
  std::string ProgramFiles() override { return programFiles; }
  base::Result<void> PrepareDir(const std::string& dir) override {
    return record("PrepareDir", "PrepareDir " + dir);
  }
  // Adds up the time without waiting, so polling loops finish at once and a test can check how
  // long they would have taken.
  void Sleep(int ms) override { slept += ms; }

  base::Result<void> MkdirAll(const std::string& dir) override {
    return record("MkdirAll", "MkdirAll " + dir);
  }
  base::Result<void> CopyContent(const std::string& from, const std::string& to) override {
    // The pattern of the changing calls: record first, then the queued failure, then the effect. A
    // call made to fail therefore shows up in calls but leaves the state as it was.
    if (auto r = record("CopyContent", "CopyContent " + from + " " + to); !r) return r;
    if (!files.contains(from)) return base::Fail(codeError("copy", kErrFileNotFound));
    // Replaces an existing target. Inserting a new key into a std::map does not move the others,
    // so the source content stays valid during the assignment.
    files[to] = files[from];
    return base::Ok();
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    if (auto r = record("Rename", "Rename " + from + " " + to); !r) return r;
    auto it = files.find(from);
    if (it == files.end()) return base::Fail(codeError("rename", kErrFileNotFound));
    std::string content = std::move(it->second);
    // The old entry is erased before the new one is written, so renaming a file to its own name
    // keeps it. An existing target is replaced.
    files.erase(it);
    files[to] = std::move(content);
    return base::Ok();
  }
  base::Result<void> Remove(const std::string& path) override {
    if (auto r = record("Remove", "Remove " + path); !r) return r;
    if (files.erase(path) == 0) return base::Fail(codeError("remove", kErrFileNotFound));
    return base::Ok();
  }
  bool Exists(const std::string& path) override { return files.contains(path); }
  // Gives the names of the files directly inside dir: for C:\a, the file C:\a\x.exe counts as
  // "x.exe" and C:\a\b\y.exe is skipped because of its second backslash. An unknown directory
  // gives an empty list, not an error.
  base::Result<std::vector<std::string>> List(const std::string& dir) override {
    std::vector<std::string> names;
    const std::string prefix = dir + "\\";
    for (const auto& [path, _] : files) {
      if (path.starts_with(prefix) && path.find('\\', prefix.size()) == std::string::npos) {
        names.push_back(path.substr(prefix.size()));
      }
    }
    return names;
  }
  // The file stays in files; the request shows only in calls.
  base::Result<void> RemoveAtReboot(const std::string& path) override {
    return record("RemoveAtReboot", "RemoveAtReboot " + path);
  }
  base::Result<base::Sha256Digest> Digest(const std::string& path) override {
    if (auto e = failure("Digest")) return base::Fail(*e);
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(codeError("open " + path, kErrFileNotFound));
    return base::Sha256(it->second);
  }

  base::Result<void> AddEventSource() override {
    if (auto r = record("AddEventSource", "AddEventSource"); !r) return r;
    // A second registration fails with a plain error that carries no system code, unlike the group
    // calls. Removing a source that is not there succeeds.
    if (eventSource)
      return base::Fail(base::Error("event log source: registry key already exists"));
    eventSource = true;
    return base::Ok();
  }
  base::Result<void> RemoveEventSource() override {
    if (auto r = record("RemoveEventSource", "RemoveEventSource"); !r) return r;
    eventSource = false;
    return base::Ok();
  }
  base::Result<void> AddGroup(const std::string& name, const std::string& comment) override {
    if (auto r = record("AddGroup", "AddGroup " + name + " / " + comment); !r) return r;
    if (group) return base::Fail(codeError("add group", kNerrGroupExists));
    // A fixed SID, so tests can write out the expected access descriptor in full.
    group = "S-1-5-21-1-2-3-1010";
    return base::Ok();
  }
  base::Result<void> AddGroupMember(const std::string& name, const std::string& sid) override {
    if (auto r = record("AddGroupMember", "AddGroupMember " + name + " " + sid); !r) return r;
    // insert reports whether the SID was new; a repeated one gives the code for an existing
    // member.
    if (!members.insert(sid).second) return base::Fail(codeError("add member", kErrMemberInAlias));
    return base::Ok();
  }
  base::Result<void> DeleteGroup(const std::string& name) override {
    if (auto r = record("DeleteGroup", "DeleteGroup " + name); !r) return r;
    if (!group) return base::Fail(codeError("delete group", kNerrGroupNotFound));
    group.reset();
    // The members go with the group, so a group added again starts empty.
    members.clear();
    return base::Ok();
  }
  base::Result<ipc::Access> LoadAccess() override {
    if (auto e = failure("LoadAccess")) return base::Fail(*e);
    ipc::Access a;
    // Without a group the field keeps its default value.
    if (group) a.Group = *group;
    a.Users = allowed;
    return a;
  }
  base::Result<void> AddAllowedUser(const std::string& sid) override {
    if (auto r = record("AddAllowedUser", "AddAllowedUser " + sid); !r) return r;
    // Admitting a user twice succeeds and leaves a single entry.
    if (std::find(allowed.begin(), allowed.end(), sid) == allowed.end()) allowed.push_back(sid);
    return base::Ok();
  }

  // Records the call; fails when a failure is queued for `op`.
  base::Result<void> record(const std::string& op, const std::string& line) {
    // The line is added before the failure check, so failed attempts can be seen too.
    calls.push_back(line);
    if (auto e = failure(op)) return base::Fail(*e);
    return base::Ok();
  }
  // Takes the next queued code for op, or nothing when none is left, so each call uses up at most
  // one. Public because the fake manager and service consult it as well.
  std::optional<base::Error> failure(const std::string& op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.empty()) return std::nullopt;
    const int code = it->second.front();
    it->second.pop_front();
    if (code == 0) return std::nullopt;  // this call works
    return codeError(op, code);
  }

 private:
  std::map<std::string, std::deque<int>> failures_;
};

// A handle to the system's one service. Apart from its poll counter it keeps no state, so changes
// made through one handle show up in the others.
class FakeService final : public Service {
 public:
  explicit FakeService(FakeSystem& sys) : sys_(sys) {}

  base::Result<ServiceConfig> Config() override {
    if (auto e = sys_.failure("Config")) return base::Fail(*e);
    return svc().config;
  }
  base::Result<void> SetConfig(const ServiceConfig& c) override {
    if (auto r = sys_.record(
            "SetConfig", "SetConfig " + c.CommandLine + " start=" + std::to_string(c.StartType));
        !r) {
      return r;
    }
    // Replaces the whole configuration but leaves state, descriptor and recovery alone.
    svc().config = c;
    return base::Ok();
  }
  base::Result<void> SetStartType(std::uint32_t t) override {
    if (auto r = sys_.record("SetStartType", "SetStartType " + std::to_string(t)); !r) return r;
    svc().config.StartType = t;
    return base::Ok();
  }
  base::Result<void> SetRecovery(std::uint32_t ms, std::uint32_t reset) override {
    if (auto r = sys_.record("SetRecovery", "SetRecovery restart=" + std::to_string(ms) +
                                                "ms reset=" + std::to_string(reset) + "s");
        !r) {
      return r;
    }
    // Only the fact is kept; the delay and the reset period can be checked in the recorded line.
    svc().recovery = true;
    return base::Ok();
  }
  base::Result<void> SetAccess(const std::string& sddl) override {
    if (auto r = sys_.record("SetAccess", "SetAccess " + sddl); !r) return r;
    svc().sddl = sddl;
    return base::Ok();
  }
  base::Result<void> Start() override {
    if (auto r = sys_.record("Start", "Start"); !r) return r;
    if (svc().state == kStateRunning) {
      return base::Fail(codeError("start", kErrServiceAlreadyRunning));
    }
    // Goes straight to running, with no start pending state in between.
    svc().state = kStateRunning;
    return base::Ok();
  }
  base::Result<void> Stop() override {
    if (auto r = sys_.record("Stop", "Stop"); !r) return r;
    if (svc().state == kStateStopped) return base::Fail(codeError("stop", kErrServiceNotActive));
    svc().state = kStateStopPending;
    // Starts the countdown that State works off; the service is not stopped yet when Stop returns.
    polls_ = sys_.stopPolls;
    return base::Ok();
  }
  base::Result<std::uint32_t> State() override {
    if (auto e = sys_.failure("State")) return base::Fail(*e);
    // With stopPolls at 2, the first State after Stop still gives stop pending and the second
    // gives stopped. A hanging stop does not count down, and neither does a call with a queued
    // failure, which returns earlier. The counter belongs to the handle that called Stop: on a
    // freshly opened one it starts at 0, so its first State finds the service stopped.
    if (svc().state == kStateStopPending && !sys_.stopHangs && --polls_ <= 0) {
      svc().state = kStateStopped;
    }
    return svc().state;
  }
  base::Result<void> Delete() override {
    if (auto r = sys_.record("Delete", "Delete"); !r) return r;
    // The service is gone at once, whatever its state. No handle may be used for its configuration
    // or state after this.
    sys_.svc.reset();
    return base::Ok();
  }

 private:
  // Requires that the service exists, since the optional is dereferenced without a check.
  FakeSystem::Svc& svc() { return *sys_.svc; }
  FakeSystem& sys_;
  int polls_ = 0;
};

class FakeManager final : public Manager {
 public:
  explicit FakeManager(FakeSystem& sys) : sys_(sys) {}
  // The requested rights play no part here, and opening is not recorded. The name appears only in
  // the error text, as there is just one service.
  base::Result<std::unique_ptr<Service>> Open(const std::string& name, Rights) override {
    if (auto e = sys_.failure("Open")) return base::Fail(*e);
    if (!sys_.svc) return base::Fail(codeError("open service " + name, kErrServiceDoesNotExist));
    return std::make_unique<FakeService>(sys_);
  }
  base::Result<std::unique_ptr<Service>> Create(const std::string& name,
                                                const ServiceConfig& c) override {
    if (auto r = sys_.record("Create", "Create " + name + " " + c.CommandLine +
                                           " start=" + std::to_string(c.StartType) +
                                           " display=" + c.DisplayName);
        !r) {
      // The error is passed on by hand because record's result has no value type that would
      // convert to a service handle.
      return base::Fail(r.error());
    }
    // Starts from the defaults of Svc: stopped, no descriptor, no recovery. Whatever svc held
    // before is overwritten.
    sys_.svc = FakeSystem::Svc{c};
    return std::make_unique<FakeService>(sys_);
  }

 private:
  FakeSystem& sys_;
};

// The connectOnly argument is ignored. Each call gives a new manager over the same system, so what
// an earlier one changed is still there.
inline base::Result<std::unique_ptr<Manager>> FakeSystem::Connect(bool) {
  if (auto e = failure("Connect")) return base::Fail(*e);
  return std::make_unique<FakeManager>(*this);
}

}  // namespace winsvc::testing
