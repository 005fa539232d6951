/*
 * Connects EventSink to the Windows event log. OpenEventLog registers the source and hands its
 * handle to an eventSource, which reports through it and deregisters it when the last shared
 * reference goes.
 */
#include <windows.h>

#include <system_error>

#include "base/atomic_file.h"
#include "base/oserror.h"
#include "winsvc/eventlog.h"
#include "winsvc/winsvc.h"

namespace winsvc {

namespace {

class eventSource final : public EventSink {
 public:
  explicit eventSource(HANDLE h) : h_(h) {}
  ~eventSource() override { ::DeregisterEventSource(h_); }
  // A copy would deregister the same handle a second time.
  eventSource(const eventSource&) = delete;
  eventSource& operator=(const eventSource&) = delete;

  base::Result<void> Report(EventType type, std::uint32_t id, const std::string& text) override {
    const WORD t = type == EventType::kError     ? EVENTLOG_ERROR_TYPE
                   : type == EventType::kWarning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
    const std::wstring w = base::FsPath(text).wstring();
    // The array holds only a pointer into w, so w has to live until ReportEventW returns.
    const wchar_t* strings[] = {w.c_str()};
    if (!::ReportEventW(h_, t, 0, id, nullptr, 1, 0, strings, nullptr)) {
      return base::Fail(base::SystemError(
          "report event",
          std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
    }
    return base::Ok();
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<std::shared_ptr<EventSink>> OpenEventLog() {
  // The null server name means the local machine; failure is a null handle, not
  // INVALID_HANDLE_VALUE.
  HANDLE h = ::RegisterEventSourceW(nullptr, L"vesperlin");
  if (!h) {
    return base::Fail(base::SystemError(
        "event log", std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
  }
  return std::make_shared<eventSource>(h);
}

}  // namespace winsvc
