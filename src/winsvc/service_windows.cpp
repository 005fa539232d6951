// The service manager's side: the dispatcher, the control handler that
// queues requests for Execute, and the status reports.
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <cwctype>
#include <system_error>

#include "base/oserror.h"
#include "slog/text_handler.h"
#include "winsvc/execute.h"
#include "winsvc/service.h"

namespace winsvc {

namespace {

// Requests waiting for Execute; the manager sends few.
constexpr std::size_t kRequestQueue = 16;

// Shared between the control handler, which fills the queue, and serviceMain, which hands it to
// Execute and reports through the handle.
struct dispatched {
  Options options;
  base::Queue<Control> requests{kRequestQueue};
  SERVICE_STATUS_HANDLE handle = nullptr;
  DWORD checkpoint = 0;
};

// The one service of this process; StartServiceCtrlDispatcher's entry has no
// argument to carry it.
dispatched* current = nullptr;

// The dispatcher calls this on its own thread, so it only queues the request and returns; the work
// happens in Execute.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<dispatched*>(context);
  Control c = Control::kOther;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      c = Control::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      c = Control::kShutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      c = Control::kInterrogate;
      break;
    default:
      break;
  }
  d->requests.TryPut(c);
  return NO_ERROR;
}

// The checkpoint grows with each pending report, which shows the manager progress, and is sent as
// 0 otherwise. Two pending reports send 1 and 2, running sends 0, and the next pending one sends
// 3.
void setStatus(dispatched& d, DWORD state, bool acceptsStop, DWORD exitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // With 0 the manager delivers neither stop nor shutdown, so the service gets them only in states
  // reported as accepting them.
  st.dwControlsAccepted = acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exitCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++d.checkpoint : 0;
  st.dwWaitHint = pending ? 20000 : 0;
  ::SetServiceStatus(d.handle, &st);
}

// Lets Execute report states without knowing the Windows handle. It passes NO_ERROR as exit code;
// the final code comes from serviceMain.
class reporter final : public StatusReporter {
 public:
  explicit reporter(dispatched& d) : d_(d) {}
  void Report(std::uint32_t state, bool acceptsStop) override {
    setStatus(d_, state, acceptsStop, NO_ERROR);
  }

 private:
  dispatched& d_;
};

// Windows runs this on a thread of its own after Run has set current.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  dispatched& d = *current;
  d.handle = ::RegisterServiceCtrlHandlerExW(L"vesperlin", controlHandler, &d);
  // Without a handle no status can be reported, so there is nothing left to do.
  if (!d.handle) return;
  slog::TextOptions text;
  text.level = slog::Level::kInfo;
  service svc{d.options, Daemon, OpenEventLog, std::make_shared<slog::TextHandler>(stderr, text)};
  reporter r(d);
  const std::uint32_t code = svc.Execute(d.requests, r);
  d.requests.Close();
  // Must come last: once the stopped state is reported, the dispatcher may return in Run and the
  // process may end.
  setStatus(d, SERVICE_STOPPED, false, code);
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

bool IsService() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  e.dwSize = sizeof(e);
  // Two passes: first our parent's id, then its image name.
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (found) {
    e.dwSize = sizeof(e);
    for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
      if (e.th32ProcessID == parent) {
        parentName = e.szExeFile;
        break;
      }
    }
  }
  ::CloseHandle(snap);
  // Image names may differ in case. The name stays empty when the parent has already exited, which
  // gives false.
  return lower(parentName) == L"services.exe";
}

base::Result<void> Run(const Options& o) {
  // Static, because the control handler and serviceMain use it through pointers from other
  // threads.
  static dispatched d;
  d.options = o;
  current = &d;
  wchar_t name[] = L"vesperlin";
  // The empty entry ends the table. The name is a writable array because the table's field is not
  // const.
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; it fails at once when the process was not started by the
  // service manager.
  if (!::StartServiceCtrlDispatcherW(table)) {
    return base::Fail(base::SystemError(
        "service dispatcher",
        std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
  }
  return base::Ok();
}

}  // namespace winsvc
