/*
 * Runs one program to its end and hands back its exit code and output. RunProgram makes a pipe,
 * starts the child suspended with the pipe's write end as both of its outputs, puts it in a job
 * object and then lets it run. It drains the pipe until end of file, waits for the process to exit
 * and reads the exit code. One deadline covers the draining and the wait, and a timeout, a read
 * error or too much output kills the job.
 */
#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/cmdline.h"
#include "base/fmt.h"
#include "base/oserror.h"
#include "base/utf16.h"
#include "sysdns/command.h"

namespace sysdns {

namespace {

struct handleCloser {
  // CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE, the other calls here
  // as null. A test of the pointer alone misses the first kind, so those results are compared by
  // value.
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using handle = std::unique_ptr<void, handleCloser>;

struct attrListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST l) const {
    ::DeleteProcThreadAttributeList(l);
    delete[] reinterpret_cast<char*>(l);
  }
};

// A pipe whose read end we read with overlapped I/O (so that every wait has
// a deadline) and whose write end the child inherits.
base::Result<std::pair<handle, handle>> outputPipe() {
  static std::atomic<unsigned> serial{0};
  // Process id, counter and tick count keep names apart, and FILE_FLAG_FIRST_PIPE_INSTANCE makes
  // creation fail if the name already exists instead of joining that pipe.
  const std::wstring name =
      L"\\\\.\\pipe\\vesperlin-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
      std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  handle rd(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (rd.get() == INVALID_HANDLE_VALUE) return base::Fail(base::LastError("CreateNamedPipe"));
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  handle wr(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (wr.get() == INVALID_HANDLE_VALUE) return base::Fail(base::LastError("open the output pipe"));
  return std::pair(std::move(rd), std::move(wr));
}

// Ends the child and everything it started.
void kill(HANDLE job, HANDLE process) {
  ::TerminateJobObject(job, 1);
  ::TerminateProcess(process, 1);
}

// Clamped at 0 because the unsigned subtraction would wrap: for a deadline of 5000, a clock at
// 4200 gives 800 and one at 5100 gives 0, a wait that only polls.
std::int64_t remainingMs(ULONGLONG deadline) {
  const ULONGLONG now = ::GetTickCount64();
  return now >= deadline ? 0 : static_cast<std::int64_t>(deadline - now);
}

base::Error timedOut(std::string_view what, const runLimits& limits) {
  return base::Errorf("%s: still running after %d ms", what,
                      static_cast<long long>(limits.timeout.count()));
}

}  // namespace

base::Result<commandResult> RunProgram(std::string_view program, const Command& args,
                                       const runLimits& limits) {
  const std::string what = args.empty() ? std::string(program) : args[0];
  auto pipe = outputPipe();
  if (!pipe) return base::Fail(base::Errorf("%s: %w", what, pipe.error()));
  auto& [rd, wr] = *pipe;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) {
    return base::Fail(base::Errorf("%s: %w", what, base::LastError("open NUL")));
  }

  // The child inherits these two handles and no other.
  HANDLE inherited[2] = {wr.get(), nul.get()};
  // The first call has no list to fill and only reports the bytes needed in size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, attrListDeleter> attrs(
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(new char[size]));
  if (!::InitializeProcThreadAttributeList(attrs.get(), 1, 0, &size)) {
    attrs.release();
    return base::Fail(
        base::Errorf("%s: %w", what, base::LastError("InitializeProcThreadAttributeList")));
  }
  // The list keeps a pointer to inherited rather than a copy, so that array has to outlive the
  // list.
  if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
    return base::Fail(base::Errorf("%s: %w", what, base::LastError("UpdateProcThreadAttribute")));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = wr.get();
  si.StartupInfo.hStdError = wr.get();
  si.lpAttributeList = attrs.get();

  handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::Fail(base::Errorf("%s: %w", what, base::LastError("CreateJobObject")));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  // Closing the last handle to a job with this limit ends the processes still in it, also when the
  // run succeeded.
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limit, sizeof(limit));

  const std::wstring path = base::Widen(program);
  // Not const, because CreateProcessW may write to the command line it is given.
  std::wstring line = base::Widen(base::JoinCommandLine(args));
  PROCESS_INFORMATION pi{};
  // Suspended, so that the child can be put in the job before it starts anything itself. The
  // handle list needs both the TRUE for inheritance and EXTENDED_STARTUPINFO_PRESENT to take
  // effect.
  if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
    return base::Fail(base::Errorf("%s: %w", what, base::LastError("CreateProcess")));
  }
  handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  // Only the child holds the write end now: its end of output is our end
  // of file.
  wr.reset();
  nul.reset();

  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(limits.timeout.count());
  handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    kill(job.get(), process.get());
    return base::Fail(base::Errorf("%s: %w", what, base::LastError("CreateEvent")));
  }
  commandResult out;
  std::vector<char> buf(4096);
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD n = 0;
    if (!::ReadFile(rd.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;
      if (err != ERROR_IO_PENDING) {
        kill(job.get(), process.get());
        return base::Fail(base::Errorf("%s: %w", what, base::LastError("reading its output")));
      }
      if (::WaitForSingleObject(event.get(), static_cast<DWORD>(remainingMs(deadline))) !=
          WAIT_OBJECT_0) {
        // The pending read still writes to buf and ov, which die with this frame, so it is
        // cancelled and waited for before returning.
        kill(job.get(), process.get());
        ::CancelIoEx(rd.get(), &ov);
        ::GetOverlappedResult(rd.get(), &ov, &n, TRUE);
        return base::Fail(timedOut(what, limits));
      }
    }
    if (!::GetOverlappedResult(rd.get(), &ov, &n, FALSE)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      kill(job.get(), process.get());
      return base::Fail(base::Errorf("%s: %w", what, base::LastError("reading its output")));
    }
    // Tested before appending, so the output never exceeds maxOutput: with 65536 allowed, 64000
    // bytes held and 4096 more make 68096 and fail, while exactly 65536 pass.
    if (out.output.size() + n > limits.maxOutput) {
      kill(job.get(), process.get());
      return base::Fail(base::Errorf("%s: more than %d bytes of output", what, limits.maxOutput));
    }
    out.output.append(buf.data(), n);
  }
  // End of output is not the end of the process, which may close its handles early and run on; it
  // gets only what is left of the deadline.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(remainingMs(deadline))) !=
      WAIT_OBJECT_0) {
    kill(job.get(), process.get());
    return base::Fail(timedOut(what, limits));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return base::Fail(base::Errorf("%s: %w", what, base::LastError("GetExitCodeProcess")));
  }
  out.exitCode = code;
  return out;
}

}  // namespace sysdns
