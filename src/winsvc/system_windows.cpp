// The installer's seam on Windows: the service manager, the program files,
// the event log source, the local group through netapi32, the access settings.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/atomic_file.h"
#include "base/oserror.h"
#include "base/sha256.h"
#include "confstore/confstore.h"
#include "ipc/access_windows.h"
#include "winsvc/system.h"

namespace winsvc {

namespace {

constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vesperlin";
// The event log takes message texts from this program. The value is stored as REG_EXPAND_SZ, so
// the variable is expanded by whoever reads it.
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
// The service manager keeps a configuration within 8 KiB; a larger answer is refused.
constexpr DWORD kMaxConfigBytes = 64 * 1024;

// Used for service names, SIDs and descriptions as well as for paths.
std::wstring wide(const std::string& s) {
  return base::FsPath(s).wstring();
}

// Null gives empty text; Windows returns a null description when none is set.
std::string narrow(const wchar_t* w) {
  return w ? base::FsText(std::filesystem::path(w)) : std::string();
}

// For functions that return their error code instead of leaving it in the thread's last error.
base::Error codeError(std::string_view op, DWORD code) {
  return base::SystemError(op, std::error_code(static_cast<int>(code), std::system_category()));
}

// For functions that return FALSE and leave the code in the thread's last error.
base::Result<void> check(BOOL ok, std::string_view op) {
  if (ok) return base::Ok();
  return base::Fail(base::LastError(op));
}

struct scHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using scHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, scHandleCloser>;

// The structure takes a non-const pointer, so the text is held in a local string that lives until
// the call returns.
base::Result<void> setDescription(SC_HANDLE h, const std::string& text) {
  std::wstring w = wide(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  return check(::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d), "set description");
}

// Owns one service handle and closes it when destroyed. Which methods succeed depends on the
// rights the handle was opened with, see accessOf.
class winService final : public Service {
 public:
  explicit winService(scHandle h) : h_(std::move(h)) {}

  // Asks twice, first for the size and then for the data. The description is a separate query and
  // optional: if it fails or is too large, the field stays empty and the rest is still returned.
  base::Result<ServiceConfig> Config() override {
    DWORD need = 0;
    ::QueryServiceConfigW(h_.get(), nullptr, 0, &need);
    // The first call has no buffer and is expected to fail with exactly this code; any other, such
    // as access denied, is a real failure.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return base::Fail(base::LastError("query config"));
    if (need > kMaxConfigBytes) {
      return base::Fail(base::Error("query config: the configuration is larger than 64 KiB"));
    }
    std::vector<std::uint8_t> buf(need);
    // The strings in this structure point into buf, so they are copied out before buf goes away.
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(h_.get(), qc, need, &need))
      return base::Fail(base::LastError("query config"));
    ServiceConfig c;
    c.CommandLine = narrow(qc->lpBinaryPathName);
    c.StartType = qc->dwStartType;
    c.DisplayName = narrow(qc->lpDisplayName);
    // Still holds the size of the first query; cleared so that a failed size query below is seen
    // as 0 and skipped.
    need = 0;
    ::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    if (need > 0 && need <= kMaxConfigBytes) {
      std::vector<std::uint8_t> d(need);
      if (::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, d.data(), need, &need)) {
        c.Description = narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription);
      }
    }
    return c;
  }

  // SERVICE_NO_CHANGE and the null arguments keep the service type, error control, account and
  // dependencies as registered. The description needs its own call and is written only after the
  // first one succeeded.
  base::Result<void> SetConfig(const ServiceConfig& c) override {
    std::wstring cmd = wide(c.CommandLine), display = wide(c.DisplayName);
    if (auto r = check(::ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, c.StartType,
                                              SERVICE_NO_CHANGE, cmd.c_str(), nullptr, nullptr,
                                              nullptr, nullptr, nullptr, display.c_str()),
                       "change config");
        !r) {
      return r;
    }
    return setDescription(h_.get(), c.Description);
  }

  // The null command line and display name leave both as they are, so Update can disable the
  // service and enable it again without touching the rest.
  base::Result<void> SetStartType(std::uint32_t startType) override {
    return check(
        ::ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        "change start type");
  }

  // Windows repeats the last action when failures outnumber the actions, so one entry covers later
  // failures too. With Install's 5000 and 60, the service restarts after 5 seconds, and the
  // failure count returns to zero after a minute without a failure.
  base::Result<void> SetRecovery(std::uint32_t restartMs, std::uint32_t resetSeconds) override {
    SC_ACTION action{SC_ACTION_RESTART, restartMs};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = resetSeconds;
    fa.cActions = 1;
    fa.lpsaActions = &action;
    return check(::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa),
                 "set recovery actions");
  }

  // Only the access list is replaced; owner, group and audit settings stay. The list points into
  // the converted descriptor, so every path below leads to the one LocalFree after its last use.
  base::Result<void> SetAccess(const std::string& sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1,
                                                                &sd, nullptr)) {
      return base::Fail(base::LastError("security descriptor"));
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    base::Result<void> r;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      // A missing or null list would mean full access for everyone, so it is refused instead of
      // being set.
      r = base::Fail(base::LastError("security descriptor"));
    } else if (!present || !dacl) {
      r = base::Fail(codeError("security descriptor", ERROR_OBJECT_NOT_FOUND));
    } else if (DWORD rc = ::SetSecurityInfo(h_.get(), SE_SERVICE, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr);
               rc != ERROR_SUCCESS) {
      r = base::Fail(codeError("set security", rc));
    }
    ::LocalFree(sd);
    return r;
  }

  // Returns once the service manager has launched the service, which may still be starting then.
  base::Result<void> Start() override {
    return check(::StartServiceW(h_.get(), 0, nullptr), "start");
  }

  // Only delivers the control; the service may take longer to end, which is why stopAndWait polls
  // State afterwards.
  base::Result<void> Stop() override {
    SERVICE_STATUS st{};
    return check(::ControlService(h_.get(), SERVICE_CONTROL_STOP, &st), "stop");
  }

  base::Result<std::uint32_t> State() override {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(h_.get(), &st)) return base::Fail(base::LastError("query status"));
    return st.dwCurrentState;
  }

  // Windows marks the service for deletion; the entry disappears once it has stopped and the last
  // open handle is closed.
  base::Result<void> Delete() override { return check(::DeleteService(h_.get()), "delete"); }

 private:
  scHandle h_;
};

// Asking for more than the service's access list grants makes the whole open fail, so each value
// requests just what its callers use.
DWORD accessOf(Rights r) {
  switch (r) {
    case Rights::kAll:
      return SERVICE_ALL_ACCESS;
    case Rights::kQueryConfig:
      return SERVICE_QUERY_CONFIG;
    case Rights::kStart:
      return SERVICE_START;
    case Rights::kControl:
      // Restart stops, polls and starts through a single handle, so it needs all three rights
      // together.
      return SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS;
  }
  return 0;
}

class winManager final : public Manager {
 public:
  explicit winManager(scHandle h) : h_(std::move(h)) {}

  // Fails with the system's code in the error, by which callers tell an absent service from a
  // refused one.
  base::Result<std::unique_ptr<Service>> Open(const std::string& name, Rights r) override {
    SC_HANDLE s = ::OpenServiceW(h_.get(), wide(name).c_str(), accessOf(r));
    if (!s) return base::Fail(base::LastError("open service " + name));
    return std::make_unique<winService>(scHandle(s));
  }

  // The null account name makes the service run as LocalSystem.
  base::Result<std::unique_ptr<Service>> Create(const std::string& name,
                                                const ServiceConfig& c) override {
    SC_HANDLE s = ::CreateServiceW(h_.get(), wide(name).c_str(), wide(c.DisplayName).c_str(),
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, c.StartType,
                                   SERVICE_ERROR_IGNORE, wide(c.CommandLine).c_str(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    if (!s) return base::Fail(base::LastError("create service " + name));
    // Takes ownership before the description is set, so a failure there still closes the handle.
    scHandle h(s);
    if (auto r = setDescription(s, c.Description); !r) return base::Fail(r.error());
    return std::make_unique<winService>(std::move(h));
  }

 private:
  scHandle h_;
};

// The network functions return their code directly. It is carried as a number in the system
// category, so that ErrorCode can compare it with the kNerr and kErr constants.
base::Result<void> netResult(NET_API_STATUS rc) {
  if (rc == NERR_Success) return base::Ok();
  return base::Fail(
      base::SystemError(std::error_code(static_cast<int>(rc), std::system_category())));
}

// Keeps no state of its own, so one shared instance is enough; handles belong to the objects it
// returns.
class winSystem final : public System {
 public:
  // Full access is granted only to an elevated administrator, so a query by an ordinary user must
  // pass true.
  base::Result<std::unique_ptr<Manager>> Connect(bool connectOnly) override {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr,
                                   connectOnly ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS);
    if (!h) return base::Fail(base::LastError("connect to the service manager"));
    return std::make_unique<winManager>(scHandle(h));
  }

  // Windows cuts the path off when the buffer is too small, so the buffer is doubled until the
  // path fits.
  base::Result<std::string> Executable() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return base::Fail(base::LastError("the program's path"));
      // A length equal to the buffer size means the path was cut off; a complete one is shorter,
      // because the terminator needs a place.
      if (n < buf.size()) {
        buf.resize(n);
        return base::FsText(std::filesystem::absolute(std::filesystem::path(buf)));
      }
      // The sizes run 260, 520, 1040 and on to 33280, the first one at or above this limit; a path
      // that does not fit there is an error.
      if (buf.size() >= 32768) return base::Fail(base::Error("the program's path: too long"));
      buf.resize(buf.size() * 2);
    }
  }

  std::string ProgramFiles() override {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetEnvironmentVariableW(L"ProgramFiles", buf, MAX_PATH + 1);
    // On success n leaves out the terminator and is at most MAX_PATH. For a longer value Windows
    // returns the size it needs, which is larger, and the variable then counts as unset.
    if (n == 0 || n > MAX_PATH) return {};
    return narrow(buf);
  }

  // Opening the store is what prepares the directory; the store itself is not kept.
  base::Result<void> PrepareDir(const std::string& dir) override {
    auto s = confstore::Open(dir);
    if (!s) return base::Fail(s.error());
    return base::Ok();
  }

  void Sleep(int milliseconds) override { ::Sleep(static_cast<DWORD>(milliseconds)); }

  // A folder that exists already is no error.
  base::Result<void> MkdirAll(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(base::FsPath(dir), ec);
    if (ec) return base::Fail(base::SystemError("mkdir " + dir, ec));
    return base::Ok();
  }

  // FALSE means an existing target is overwritten.
  base::Result<void> CopyContent(const std::string& from, const std::string& to) override {
    return check(::CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE),
                 "copy " + from + " to " + to);
  }

  // Without the flag that allows copying, a move to another volume fails instead of turning into a
  // slow copy that could stop halfway. Source and target therefore have to be on one volume.
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    return check(::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING),
                 "rename " + from + " to " + to);
  }

  base::Result<void> Remove(const std::string& path) override {
    return check(::DeleteFileW(wide(path).c_str()), "remove " + path);
  }

  // True for folders as well. A path whose attributes cannot be read counts as absent, whatever
  // the reason.
  bool Exists(const std::string& path) override {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  base::Result<std::vector<std::string>> List(const std::string& dir) override {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileW(wide(dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      // Nothing matched, which is an empty list and not a failure.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
      return base::Fail(base::LastError("list " + dir));
    }
    do {
      const std::wstring_view n(fd.cFileName);
      // Windows lists the folder itself and its parent as entries; callers expect only real
      // content.
      if (n != L"." && n != L"..") names.push_back(narrow(fd.cFileName));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return names;
  }

  // A null target with this flag means deletion. Windows notes the request in the machine's
  // registry, so it needs administrator rights.
  base::Result<void> RemoveAtReboot(const std::string& path) override {
    return check(::MoveFileExW(wide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT),
                 "remove " + path + " at the next start");
  }

  base::Result<base::Sha256Digest> Digest(const std::string& path) override {
    return base::Sha256File(path);
  }

  // Creates the registry key that makes the source known to the event log. An existing key is left
  // unchanged and reported as an error.
  base::Result<void> AddEventSource() override {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return base::Fail(codeError("event log source", rc));
    base::Result<void> r;
    // The create call also opens a key that is already there, so only the disposition tells the
    // two apart. Install searches this message for "exists"; changing the wording would make a
    // repeated installation fail.
    if (disposition == REG_OPENED_EXISTING_KEY) {
      r = base::Fail(base::Error("event log source vesperlin: registry key already exists"));
    } else {
      const std::wstring file = kEventMessageFile;
      const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
      // The size is in bytes and includes the terminating null, hence the added 1.
      rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
      // The second value is written only after the first succeeded, so rc keeps the first failure
      // for the check below.
      if (rc == ERROR_SUCCESS) {
        rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof(types));
      }
      if (rc != ERROR_SUCCESS) r = base::Fail(codeError("event log source", rc));
    }
    ::RegCloseKey(key);
    return r;
  }

  base::Result<void> RemoveEventSource() override {
    // This call deletes a key together with its values, but refuses one that has subkeys.
    const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    if (rc != ERROR_SUCCESS) return base::Fail(codeError("event log source", rc));
    return base::Ok();
  }

  // Level 1 is the structure with name and comment; the null server means this machine. The fields
  // are not const, so both texts are held in local strings.
  base::Result<void> AddGroup(const std::string& name, const std::string& comment) override {
    std::wstring n = wide(name), c = wide(comment);
    LOCALGROUP_INFO_1 info{n.data(), c.data()};
    return netResult(::NetLocalGroupAdd(nullptr, 1, reinterpret_cast<BYTE*>(&info), nullptr));
  }

  // Level 0 names the member by SID, so no account name has to be looked up. The converted SID is
  // allocated by Windows and freed after the call, whether or not the member was added.
  base::Result<void> AddGroupMember(const std::string& group, const std::string& sid) override {
    PSID psid = nullptr;
    if (!::ConvertStringSidToSidW(wide(sid).c_str(), &psid))
      return base::Fail(base::LastError("SID"));
    LOCALGROUP_MEMBERS_INFO_0 member{psid};
    auto r = netResult(::NetLocalGroupAddMembers(nullptr, wide(group).c_str(), 0,
                                                 reinterpret_cast<BYTE*>(&member), 1));
    ::LocalFree(psid);
    return r;
  }

  base::Result<void> DeleteGroup(const std::string& name) override {
    return netResult(::NetLocalGroupDel(nullptr, wide(name).c_str()));
  }

  base::Result<ipc::Access> LoadAccess() override { return ipc::LoadAccess(); }

  base::Result<void> AddAllowedUser(const std::string& sid) override {
    return ipc::AppendAllowedUser(sid);
  }
};

}  // namespace

// The instance lives until the process ends and is not the caller's to delete.
System* PlatformSystem() {
  static winSystem sys;
  return &sys;
}

}  // namespace winsvc
