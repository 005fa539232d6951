// Everything the installer asks of Windows, behind one seam: the service
// manager, the files of the program folder, the event log source, the local
// group and the admitted-users list. The logic (install.cpp, query.cpp,
// files.cpp, access.cpp) runs against this interface, so it is tested with a
// recording fake on every platform; the real one is system_windows.cpp.
//
// Failures carry the system's error code as base::OSError (Win32 and
// network-management codes), which the logic tells apart with ErrorCode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "ipc/access.h"

namespace winsvc {

// The system codes the logic tells apart.
inline constexpr int kErrFileNotFound = 2;
inline constexpr int kErrPathNotFound = 3;
inline constexpr int kErrAccessDenied = 5;
inline constexpr int kErrServiceAlreadyRunning = 1056;
inline constexpr int kErrServiceDoesNotExist = 1060;
inline constexpr int kErrServiceNotActive = 1062;
inline constexpr int kErrNoSuchAlias = 1376;
inline constexpr int kErrMemberInAlias = 1378;
inline constexpr int kErrAliasExists = 1379;
inline constexpr int kErrObjectNotFound = 4312;
inline constexpr int kNerrGroupNotFound = 2220;
inline constexpr int kNerrGroupExists = 2223;

// The code an error carries (through its causes), or 0.
int ErrorCode(const base::Error& e);

// Service states and start types, as the service manager numbers them.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kStartAuto = 2;
inline constexpr std::uint32_t kStartDemand = 3;
inline constexpr std::uint32_t kStartDisabled = 4;

// What is registered for a service (own process, error control "ignore",
// LocalSystem: fixed by the real seam).
struct ServiceConfig {
  std::string CommandLine;
  std::uint32_t StartType = kStartAuto;
  std::string DisplayName;
  std::string Description;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The rights a service is opened with.
enum class Rights {
  kAll,          // administrators: everything
  kQueryConfig,  // read the configuration
  kStart,        // start only
  kControl,      // start, stop and query the state
};

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<ServiceConfig> Config() = 0;
  // Writes the command line, start type, display name and description.
  virtual base::Result<void> SetConfig(const ServiceConfig& c) = 0;
  virtual base::Result<void> SetStartType(std::uint32_t startType) = 0;
  // One recovery action: restart after `restartMs`; the count resets after `resetSeconds`.
  virtual base::Result<void> SetRecovery(std::uint32_t restartMs, std::uint32_t resetSeconds) = 0;
  // Converts the descriptor text and sets its access list (only) on the service.
  virtual base::Result<void> SetAccess(const std::string& sddl) = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop() = 0;  // the stop control
  virtual base::Result<std::uint32_t> State() = 0;
  virtual base::Result<void> Delete() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<std::unique_ptr<Service>> Open(const std::string& name, Rights r) = 0;
  virtual base::Result<std::unique_ptr<Service>> Create(const std::string& name,
                                                        const ServiceConfig& c) = 0;
};

class System {
 public:
  virtual ~System() = default;

  // The service manager; `connectOnly` asks for no more than connecting (an
  // ordinary user's query).
  virtual base::Result<std::unique_ptr<Manager>> Connect(bool connectOnly) = 0;
  // The running program's absolute path.
  virtual base::Result<std::string> Executable() = 0;
  // The environment variable "ProgramFiles" (empty when unset).
  virtual std::string ProgramFiles() = 0;
  // Makes the configuration directory ready, with its access list.
  virtual base::Result<void> PrepareDir(const std::string& dir) = 0;
  // Waits between attempts (files in use, a service stopping).
  virtual void Sleep(int milliseconds) = 0;

  // Files.
  virtual base::Result<void> MkdirAll(const std::string& dir) = 0;
  // Copies the content of `from` into `to`, created or truncated.
  virtual base::Result<void> CopyContent(const std::string& from, const std::string& to) = 0;
  // Renames, replacing an existing target.
  virtual base::Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<void> Remove(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // The names (without the folder) of the entries of a folder.
  virtual base::Result<std::vector<std::string>> List(const std::string& dir) = 0;
  // Has Windows delete the file when it next starts.
  virtual base::Result<void> RemoveAtReboot(const std::string& path) = 0;
  virtual base::Result<base::Sha256Digest> Digest(const std::string& path) = 0;

  // The event log source "vesperlin" in the Application log.
  virtual base::Result<void> AddEventSource() = 0;
  virtual base::Result<void> RemoveEventSource() = 0;

  // Local groups (errors carry the network-management code).
  virtual base::Result<void> AddGroup(const std::string& name, const std::string& comment) = 0;
  virtual base::Result<void> AddGroupMember(const std::string& group, const std::string& sid) = 0;
  virtual base::Result<void> DeleteGroup(const std::string& name) = 0;

  // The access settings the service loads at start, and the writer that
  // appends a canonical SID to "AllowedUsers" when it is not there yet.
  virtual base::Result<ipc::Access> LoadAccess() = 0;
  virtual base::Result<void> AddAllowedUser(const std::string& sid) = 0;
};

// The real seam of this platform (Windows); elsewhere none.
System* PlatformSystem();

}  // namespace winsvc
