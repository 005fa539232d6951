// Install, Update and Uninstall: what an elevated command line runs.
#include "base/cmdline.h"
#include "base/fmt.h"
#include "winsvc/access.h"
#include "winsvc/cmdline.h"
#include "winsvc/files.h"
#include "winsvc/paths.h"
#include "winsvc/service_stop.h"
#include "winsvc/winsvc.h"

namespace winsvc {

namespace {

// Keeps the running program's own file name, so updating from a program named differently gives a
// new target beside the old one.
std::string installedName(System& sys, const std::string& program) {
  return joinPath(InstallDir(sys), baseName(program));
}

// The program goes first because commandWords splits this line again and its callers take word 0
// as the program, the rest as options.
ServiceConfig config(const std::string& program, const Options& o, std::uint32_t startType) {
  std::vector<std::string> words{program};
  for (std::string& a : Args(o)) words.push_back(std::move(a));
  return ServiceConfig{base::JoinCommandLine(words), startType, kDisplayName, kDescription};
}

base::Result<std::unique_ptr<Service>> openInstalled(Manager& m) {
  auto s = m.Open(kServiceName, Rights::kAll);
  if (!s) return base::Fail(base::Errorf("the service is not installed: %w", s.error()));
  return s;
}

// A start that finds the service running is a start.
base::Result<void> startService(Service& s) {
  // Update's restore may come here with the service still running, after a stop that failed; error
  // 1056 then counts as success.
  auto r = s.Start();
  if (!r && ErrorCode(r.error()) == kErrServiceAlreadyRunning) return base::Ok();
  return r;
}

}  // namespace

// On success the list holds at least one word, so callers index word 0 without checking.
base::Result<std::vector<std::string>> commandWords(const ServiceConfig& c) {
  auto words = SplitCommandLine(c.CommandLine);
  if (!words) {
    return base::Fail(
        base::Errorf("the service's command line %q: %v", c.CommandLine, words.error()));
  }
  if (words->empty()) {
    return base::Fail(base::Errorf("the service's command line %q: no program", c.CommandLine));
  }
  return words;
}

// Files and directory come before the registration, so the service manager is given a program that
// is already in place; the start comes last.
base::Result<void> Install(System& sys, const std::string& userSID, const Options& o) {
  auto exe = sys.Executable();
  if (!exe) return base::Fail(exe.error());
  auto m = sys.Connect(false);
  if (!m) return base::Fail(m.error());
  if ((*m)->Open(kServiceName, Rights::kAll)) {
    return base::Fail(base::Error("the service is installed already; update or uninstall it"));
  }
  if (auto r = sys.PrepareDir(o.dir()); !r) return r;
  removeOldFiles(sys, InstallDir(sys));
  const std::string target = installedName(sys, *exe);
  // When the program already runs from the installation folder, source and target are one file and
  // there is nothing to copy.
  if (!samePath(*exe, target)) {
    if (auto r = copyFile(sys, *exe, target); !r) {
      return base::Fail(base::Errorf("copying the program to %s: %w", target, r.error()));
    }
  }
  auto s = (*m)->Create(kServiceName, config(target, o, kStartAuto));
  if (!s) return base::Fail(s.error());
  (void)(*s)->SetRecovery(5000, 60);
  // A source left from an earlier installation is fine. AddEventSource reports it as plain text
  // without a system code, so the word "exists" in the message is what tells it apart.
  if (auto r = sys.AddEventSource();
      !r && r.error().Message().find("exists") == std::string::npos) {
    return r;
  }
  if (auto r = admitUser(sys, userSID); !r) return r;
  if (auto r = setServiceAccess(sys, **s); !r) {
    return base::Fail(base::Errorf("letting the service's users start it: %w", r.error()));
  }
  return (*s)->Start();
}

// Options come from the registered command line, except the role, which the caller gives. The
// service is disabled before it is stopped, so that nothing can start it while its program is
// being replaced.
base::Result<void> Update(System& sys, const std::vector<std::string>& role) {
  auto exe = sys.Executable();
  if (!exe) return base::Fail(exe.error());
  auto m = sys.Connect(false);
  if (!m) return base::Fail(m.error());
  auto opened = openInstalled(**m);
  if (!opened) return base::Fail(opened.error());
  Service& s = **opened;
  auto old = s.Config();
  if (!old) return base::Fail(old.error());
  auto words = commandWords(*old);
  if (!words) return base::Fail(words.error());
  Options kept = keptOptions(std::vector<std::string>(words->begin() + 1, words->end()));
  kept.Role = role;
  // A disabled service may be what an interrupted update left behind; keeping 4 would leave it
  // unable to start, so it becomes 2 (automatic). A demand start, 3, is kept.
  const std::uint32_t startType = old->StartType == kStartDisabled ? kStartAuto : old->StartType;
  if (auto r = s.SetStartType(kStartDisabled); !r) return r;

  // From here on, a failure leaves the service as it was, running.
  auto restore = [&](const base::Error& e) {
    (void)s.SetStartType(startType);
    // The start type has to be written back before this, since Windows refuses to start a disabled
    // service.
    if (auto r = startService(s); !r) {
      return base::Fail(base::Errorf("%w; starting the service again: %v", e, r.error()));
    }
    return base::Fail(base::Errorf("%w (the service was started again)", e));
  };
  if (auto r = stopAndWait(sys, s); !r) return restore(r.error());
  const std::string dir = InstallDir(sys);
  removeOldFiles(sys, dir);
  const std::string target = installedName(sys, *exe);
  if (!samePath(*exe, target)) {
    if (auto r = copyFile(sys, *exe, target); !r) {
      return restore(base::Errorf("copying the program to %s: %w", target, r.error()));
    }
  }
  // Also writes the start type, which lifts the disabling above; the start further down depends on
  // it.
  if (auto r = s.SetConfig(config(target, kept, startType)); !r) return restore(r.error());
  const std::string& oldProgram = (*words)[0];
  // With target b.exe, an old a.exe in the same folder is removed, but a program registered from
  // another folder is left alone.
  if (!samePath(oldProgram, target) && samePath(dirName(oldProgram), dir)) {
    (void)removeFile(sys, oldProgram);
  }
  if (auto r = setServiceAccess(sys, s); !r) {
    return restore(base::Errorf("letting the service's users start it: %w", r.error()));
  }
  if (auto r = startService(s); !r) {
    return restore(base::Errorf("starting the service: %w", r.error()));
  }
  return base::Ok();
}

// The program's path is read before Delete, while the registration can still be queried.
base::Result<void> Uninstall(System& sys) {
  auto m = sys.Connect(false);
  if (!m) return base::Fail(m.error());
  auto opened = openInstalled(**m);
  if (!opened) return base::Fail(opened.error());
  Service& s = **opened;
  std::optional<std::string> program;
  // An unreadable configuration does not stop the removal; it only means that no program file is
  // deleted.
  if (auto c = s.Config()) {
    if (auto words = commandWords(*c)) program = (*words)[0];
  }
  (void)stopAndWait(sys, s);
  if (auto r = s.Delete(); !r) return r;
  (void)sys.RemoveEventSource();
  if (program && samePath(dirName(*program), InstallDir(sys))) {
    auto exe = sys.Executable();
    // Windows does not let a running program delete its own file, so an uninstall run from the
    // installed copy leaves it there.
    if (exe && !samePath(*program, *exe)) {
      if (auto r = removeFile(sys, *program); !r) return r;
    }
  }
  return deleteGroup(sys);
}

}  // namespace winsvc
