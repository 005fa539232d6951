// The control channel on Windows: a byte-mode named pipe with overlapped
// I/O. Every pipe instance carries the access list of PipeSDDL, refuses
// remote clients, and the first one claims the name. Reads and writes are
// blocking calls with deadlines: each waits for its overlapped operation,
// a deadline or a wake-up (a new deadline, Close), and cancels the
// operation when it must give up. The server learns who the client is by
// taking the client's identity on a thread of its own, just long enough to
// open the thread's token.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/fmt.h"
#include "base/oserror.h"
#include "ipc/pipe_windows.h"
#include "ipc/sid.h"
#include "ipc/transport.h"

namespace ipc {

namespace pipecalls {
CreateNamedPipeFunc CreateNamedPipe = ::CreateNamedPipeW;
}  // namespace pipecalls

namespace {

constexpr DWORD kPipeBuffer = 65536;

std::error_code winCode(DWORD e) {
  return std::error_code(static_cast<int>(e), std::system_category());
}
base::Error lastError(std::string_view op) {
  return base::SystemError(op, winCode(::GetLastError()));
}

std::wstring wide(const std::string& s) {
  return base::FsPath(s).wstring();
}

// Milliseconds from now until `d`, rounded up; INFINITE for no deadline.
DWORD waitMillis(net::Deadline d) {
  if (d == net::kNoDeadline) return INFINITE;
  const auto left = d - net::Clock::now();
  if (left <= net::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

class handleCloser {
 public:
  explicit handleCloser(HANDLE h) : h_(h) {}
  ~handleCloser() {
    if (h_) ::CloseHandle(h_);
  }
  handleCloser(const handleCloser&) = delete;
  handleCloser& operator=(const handleCloser&) = delete;

 private:
  HANDLE h_;
};

// ImpersonateNamedPipeClient, looked up in advapi32.dll on first use.
using impersonateFunc = BOOL(WINAPI*)(HANDLE);
impersonateFunc impersonateNamedPipeClient() {
  static const impersonateFunc f = [] {
    HMODULE m = ::GetModuleHandleW(L"advapi32.dll");
    if (!m) m = ::LoadLibraryW(L"advapi32.dll");
    return m ? reinterpret_cast<impersonateFunc>(
                   reinterpret_cast<void*>(::GetProcAddress(m, "ImpersonateNamedPipeClient")))
             : nullptr;
  }();
  return f;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = base::FsText(std::filesystem::path(text));
  ::LocalFree(text);
  return out;
}

// One of a token's variable-size records.
base::Result<std::vector<std::uint8_t>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls,
                                                  std::string_view what) {
  DWORD size = 0;
  ::GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0) return base::Fail(lastError(what));
  std::vector<std::uint8_t> buf(size);
  if (!::GetTokenInformation(token, cls, buf.data(), size, &size)) {
    return base::Fail(lastError(what));
  }
  return buf;
}

base::Result<Peer> peerFromToken(HANDLE token) {
  auto user = tokenInfo(token, TokenUser, "GetTokenInformation(TokenUser)");
  if (!user) return base::Fail(user.error());
  auto groups = tokenInfo(token, TokenGroups, "GetTokenInformation(TokenGroups)");
  if (!groups) return base::Fail(groups.error());
  std::string userSID = sidText(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid);
  if (userSID.empty()) return base::Fail(lastError("ConvertSidToStringSid"));
  const auto* tg = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  std::vector<TokenGroup> list;
  for (DWORD i = 0; i < tg->GroupCount; ++i) {
    list.push_back(TokenGroup{sidText(tg->Groups[i].Sid), tg->Groups[i].Attributes});
  }
  return PeerFromToken(std::move(userSID), list);
}

// Takes the client's identity on a thread that does nothing else, opens that
// thread's token as the service itself and returns to the service's identity
// before the thread may do anything more. A failed return would leave the
// thread running as the client: the process ends at once instead.
base::Result<HANDLE> clientToken(HANDLE pipe) {
  base::Result<HANDLE> out = base::Fail(base::Error("no token"));
  std::thread reserved;
  try {
    reserved = std::thread([&] {
      impersonateFunc impersonate = impersonateNamedPipeClient();
      if (!impersonate) {
        out =
            base::Fail(base::SystemError("ImpersonateNamedPipeClient", winCode(::GetLastError())));
        return;
      }
      if (!impersonate(pipe)) {
        out =
            base::Fail(base::SystemError("ImpersonateNamedPipeClient", winCode(::GetLastError())));
        return;
      }
      HANDLE token = nullptr;
      const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
      const DWORD openErr = ::GetLastError();
      if (!::RevertToSelf()) {
        // Never go on as the client: say why and end the process at once.
        std::fprintf(
            stderr, "%s\n",
            base::SystemError("RevertToSelf", winCode(::GetLastError())).Message().c_str());
        std::fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), 1);
      }
      if (!opened) {
        out = base::Fail(base::SystemError("OpenThreadToken", winCode(openErr)));
        return;
      }
      out = token;
    });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("identifying the client: %s", std::string(e.what())));
  }
  reserved.join();
  return out;
}

class pipeConn final : public Conn {
 public:
  // Takes the handle; it is closed also on failure.
  static base::Result<std::unique_ptr<Conn>> Make(HANDLE h) {
    auto c = std::unique_ptr<pipeConn>(new pipeConn(h));
    for (direction* d : {&c->read_, &c->write_}) {
      d->io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      d->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!d->io || !d->wake) return base::Fail(lastError("CreateEvent"));
    }
    return std::unique_ptr<Conn>(std::move(c));
  }

  ~pipeConn() override {
    (void)Close();
    for (direction* d : {&read_, &write_}) {
      if (d->io) ::CloseHandle(d->io);
      if (d->wake) ::CloseHandle(d->wake);
    }
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    return transfer(read_, false, buf.data(), n);
  }

  base::Result<void> Write(std::span<const std::uint8_t> buf) override {
    while (!buf.empty()) {
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
      auto done = transfer(write_, true, const_cast<std::uint8_t*>(buf.data()), n);
      if (!done) return base::Fail(done.error());
      buf = buf.subspan(*done);
    }
    return base::Ok();
  }

  base::Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
    }
    ::SetEvent(read_.wake);
    ::SetEvent(write_.wake);
    ::CancelIoEx(h_, nullptr);
    release();  // the reference Make's caller held
    return base::Ok();
  }

  void SetDeadline(net::Deadline d) override {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  void SetReadDeadline(net::Deadline d) override { setDeadline(read_, d); }
  void SetWriteDeadline(net::Deadline d) override { setDeadline(write_, d); }

  base::Result<Peer> Identify() override {
    if (!acquire()) return base::Fail(net::kClosed);
    struct releaser {
      pipeConn* c;
      ~releaser() { c->release(); }
    } r{this};
    DWORD flags = 0;
    if (::GetFileType(h_) != FILE_TYPE_PIPE ||
        !::GetNamedPipeInfo(h_, &flags, nullptr, nullptr, nullptr) || !(flags & PIPE_SERVER_END)) {
      return base::Fail(base::Error("not a named pipe"));
    }
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(h_, &pid)) pid = 0;
    auto token = clientToken(h_);
    if (!token) return base::Fail(token.error());
    handleCloser closeToken(*token);
    auto peer = peerFromToken(*token);
    if (!peer) return base::Fail(peer.error());
    peer->PID = pid;
    return peer;
  }

 private:
  struct direction {
    std::mutex turn;  // one call at a time per direction
    std::atomic<net::Deadline::rep> deadline{net::kNoDeadline.time_since_epoch().count()};
    HANDLE io = nullptr;    // manual reset: the overlapped operation finished
    HANDLE wake = nullptr;  // auto reset: the deadline moved or the pipe closed
  };

  explicit pipeConn(HANDLE h) : h_(h) {}

  bool acquire() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  // Drops one reference; the handle is closed with the last one after Close.
  void release() {
    std::lock_guard lock(mu_);
    if (--users_ == 0 && closed_) ::CloseHandle(h_);
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  static net::Deadline deadlineOf(const direction& d) {
    return net::Deadline(net::Clock::duration(d.deadline.load()));
  }
  void setDeadline(direction& d, net::Deadline when) {
    d.deadline.store(when.time_since_epoch().count());
    ::SetEvent(d.wake);
  }

  // One overlapped read or write of at most n bytes: the bytes moved, or
  // kTimeout, kClosed, kEOF (reads) or the system's error.
  base::Result<std::size_t> transfer(direction& d, bool write, std::uint8_t* buf, DWORD n) {
    if (!acquire()) return base::Fail(net::kClosed);
    struct releaser {
      pipeConn* c;
      ~releaser() { c->release(); }
    } r{this};
    std::lock_guard turn(d.turn);
    for (;;) {
      if (closed()) return base::Fail(net::kClosed);
      if (deadlineOf(d) <= net::Clock::now()) return base::Fail(net::kTimeout);
      OVERLAPPED ov{};
      ov.hEvent = d.io;
      ::ResetEvent(d.io);
      const BOOL started =
          write ? ::WriteFile(h_, buf, n, nullptr, &ov) : ::ReadFile(h_, buf, n, nullptr, &ov);
      if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return base::Fail(fail(::GetLastError(), write));
      wait(d, ov);
      DWORD moved = 0;
      if (!::GetOverlappedResult(h_, &ov, &moved, TRUE)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_OPERATION_ABORTED) {
          return base::Fail(closed() ? net::kClosed : net::kTimeout);
        }
        return base::Fail(fail(e, write));
      }
      if (moved == 0 && !write) continue;  // an empty write by the peer
      return std::size_t{moved};
    }
  }

  // Waits until the operation finishes; cancels it when the pipe closes or
  // the deadline passes first. The operation may still finish with data.
  void wait(direction& d, OVERLAPPED& ov) {
    for (;;) {
      HANDLE events[2] = {d.io, d.wake};
      const DWORD w = ::WaitForMultipleObjects(2, events, FALSE, waitMillis(deadlineOf(d)));
      if (w == WAIT_OBJECT_0) return;
      if (w == WAIT_OBJECT_0 + 1 && !closed() && deadlineOf(d) > net::Clock::now()) continue;
      ::CancelIoEx(h_, &ov);
      return;
    }
  }

  base::Error fail(DWORD e, bool write) {
    switch (e) {
      case ERROR_BROKEN_PIPE:
      case ERROR_PIPE_NOT_CONNECTED:
      case ERROR_NO_DATA:
      case ERROR_HANDLE_EOF:
        if (!write) return net::kEOF;
        break;
      case ERROR_OPERATION_ABORTED:
        if (closed()) return net::kClosed;
        break;
    }
    return base::SystemError(write ? "write" : "read", winCode(e));
  }

  const HANDLE h_;
  direction read_, write_;
  std::mutex mu_;  // guards users_ and closed_
  int users_ = 1;  // the owner's reference, dropped by Close
  bool closed_ = false;
};

base::Result<HANDLE> createInstance(const std::wstring& path, SECURITY_ATTRIBUTES& sa, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE h = pipecalls::CreateNamedPipe(
      path.c_str(), open,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(lastError("CreateNamedPipe"));
  return h;
}

class pipeListener final : public Listener {
 public:
  pipeListener(std::string path, std::wstring wpath, PSECURITY_DESCRIPTOR sd, HANDLE first)
      : path_(std::move(path)), wpath_(std::move(wpath)), sd_(sd), next_(first) {
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~pipeListener() override {
    (void)Close();
    ::LocalFree(sd_);
  }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) return base::Fail(temporary(lastError("CreateEvent")));
    handleCloser closeEvent(ev);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    HANDLE inst;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(net::kClosed);
      pending_ = &ov;
      inst = next_;
    }
    BOOL ok = ::ConnectNamedPipe(inst, &ov);
    DWORD err = ok ? 0 : ::GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
      DWORD ignored = 0;
      ok = ::GetOverlappedResult(inst, &ov, &ignored, TRUE);
      err = ok ? 0 : ::GetLastError();
    }
    if (!ok && err == ERROR_PIPE_CONNECTED) ok = TRUE;  // the client came first

    // The instance that waits for the connection after this one.
    base::Result<HANDLE> following = base::Fail(net::kClosed);
    if (ok) following = createInstance(wpath_, sa_, false);

    std::lock_guard lock(mu_);
    pending_ = nullptr;
    if (closed_) {
      // Close left the waiting instance to this call.
      ::CloseHandle(inst);
      next_ = nullptr;
      if (following) ::CloseHandle(*following);
      return base::Fail(net::kClosed);
    }
    if (!ok) {
      ::DisconnectNamedPipe(inst);  // reused by the next Accept
      return base::Fail(temporary(
          base::Errorf("accept %s: %w", path_, base::SystemError("connect", winCode(err)))));
    }
    if (!following) {
      ::CloseHandle(inst);
      next_ = nullptr;
      closed_ = true;
      return base::Fail(base::Errorf("%s: %w", path_, following.error()));
    }
    next_ = *following;
    return pipeConn::Make(inst);
  }

  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    if (pending_) {
      ::CancelIoEx(next_, pending_);  // Accept closes the instance
    } else if (next_) {
      ::CloseHandle(next_);
      next_ = nullptr;
    }
    return base::Ok();
  }

  std::string Addr() const override { return path_; }

 private:
  static base::Error temporary(const base::Error& e) {
    return base::Error::WithDetail(e.Message(), Temporary{}, {e, net::kTimeout});
  }

  const std::string path_;
  const std::wstring wpath_;
  PSECURITY_DESCRIPTOR sd_;
  SECURITY_ATTRIBUTES sa_{};
  std::mutex mu_;  // guards the fields below
  HANDLE next_;
  OVERLAPPED* pending_ = nullptr;
  bool closed_ = false;
};

}  // namespace

std::string DefaultPath() {
  return R"(\\.\pipe\vesperlin)";
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path,
                                               const ListenOptions& options) {
  auto sddl = PipeSDDL(options.SIDs);
  if (!sddl) return base::Fail(sddl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wsddl = wide(*sddl);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return base::Fail(lastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring wpath = wide(path);
  auto first = createInstance(wpath, sa, true);
  if (!first) {
    ::LocalFree(sd);
    const base::OSError* os = first.error().As<base::OSError>();
    if (os && (os->code == ERROR_ACCESS_DENIED || os->code == ERROR_PIPE_BUSY)) {
      return base::Fail(base::Errorf("%s: another program has the pipe", path));
    }
    return base::Fail(base::Errorf("%s: %w", path, first.error()));
  }
  return std::unique_ptr<Listener>(new pipeListener(path, std::move(wpath), sd, *first));
}

base::Result<std::unique_ptr<net::Conn>> DialPath(const base::Context& ctx,
                                                  const std::string& path) {
  const std::wstring wpath = wide(path);
  for (;;) {
    HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto c = pipeConn::Make(h);
      if (!c) return base::Fail(c.error());
      return std::unique_ptr<net::Conn>(std::move(*c));
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_PIPE_BUSY) return base::Fail(base::FsError("open", path, winCode(e)));
    // Every instance is taken: the server makes the next one when it accepts.
    if (!base::Sleep(ctx, std::chrono::milliseconds(10))) return base::Fail(*ctx.Err());
  }
}

}  // namespace ipc
