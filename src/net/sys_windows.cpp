// Winsock must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "base/oserror.h"
#include "net/sockaddr.h"
#include "net/sys.h"

// Per-socket keep-alive options of Windows 10 1709 and later.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

namespace net::sys {
namespace {

// RawSocket is the type shared by both platforms; this turns it back into Winsock's handle type
// for each call.
SOCKET sock(RawSocket s) {
  return static_cast<SOCKET>(s);
}

// Winsock's codes are Win32 error codes: the system category has their text.
base::Error osError(const char* op, int code) {
  return base::SystemError(op, std::error_code(code, std::system_category()));
}

// Must directly follow the failing call, because a later Winsock call on the same thread may
// replace the code.
base::Error lastError(const char* op) {
  return osError(op, WSAGetLastError());
}

base::Result<void> setInt(RawSocket s, int level, int option, int value) {
  return SetSockOpt(s, level, option,
                    {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
}

// Opened and accepted sockets both pass through here. The transfer functions rely on it: on a
// blocking socket they would stall instead of returning an empty optional.
base::Result<void> setNonBlocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return base::Fail(lastError("ioctlsocket"));
  return base::Ok();
}

// Meaningful only right after a call that failed, since a success need not reset the thread's last
// error.
bool wouldBlock() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

}  // namespace

// Windows writes zones as interface indexes.
std::uint32_t zoneIndex(const std::string& zone) {
  return static_cast<std::uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
}

std::string zoneName(std::uint32_t index) {
  return std::to_string(index);
}

// Winsock must be started before any socket is made, so each function that opens one calls this
// first. The once_flag makes repeated calls cheap, and concurrent first callers wait until the
// startup has run.
void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Non-blocking mode takes a second call after creation, so there are two points of failure, and
// the second must release the new handle.
base::Result<RawSocket> OpenSocket(const netip::Addr& family, bool stream) {
  Startup();
  int af = family.Is4() ? AF_INET : AF_INET6;
  // The no-inherit flag keeps child processes from holding the socket open after this process
  // closes it.
  SOCKET s = WSASocketW(af, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                        nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(lastError("socket"));
  if (auto r = setNonBlocking(s); !r) {
    // No caller has seen the handle yet, so it is closed here. The error is already stored in r,
    // and closesocket cannot overwrite it.
    closesocket(s);
    return base::Fail(r.error());
  }
  return static_cast<RawSocket>(s);
}

void CloseSocket(RawSocket s) {
  closesocket(sock(s));
}

base::Result<RawSocket> OpenICMPSocket(const netip::Addr& family, bool raw) {
  Startup();
  // Only raw ICMP sockets can be opened here. This error is made without a system code, as no
  // system call has failed.
  if (!raw) return base::Fail(base::Error("socket: ping sockets are not available on Windows"));
  bool v4 = family.Is4();
  int proto = v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
  SOCKET s = WSASocketW(v4 ? AF_INET : AF_INET6, SOCK_RAW, proto, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(lastError("socket"));
  if (auto r = setNonBlocking(s); !r) {
    closesocket(s);
    return base::Fail(r.error());
  }
  return static_cast<RawSocket>(s);
}

base::Result<void> ShutdownWrite(RawSocket s) {
  if (shutdown(sock(s), SD_SEND) == SOCKET_ERROR) return base::Fail(lastError("shutdown"));
  return base::Ok();
}

// True means connected already. Winsock reports a connect in progress as WSAEWOULDBLOCK, where
// Linux uses EINPROGRESS; after false, wait until the socket is writable and call ConnectResult.
base::Result<bool> StartConnect(RawSocket s, const netip::AddrPort& to) {
  sockaddr_storage ss;
  int len = ToSockaddr(to, ss);
  if (connect(sock(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  if (wouldBlock()) return false;
  return base::Fail(lastError("connect"));
}

// Fetches the outcome of a pending connect from SO_ERROR. That code is passed to osError directly,
// because the thread's last error says nothing about it.
base::Result<void> ConnectResult(RawSocket s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) ==
      SOCKET_ERROR) {
    return base::Fail(lastError("getsockopt"));
  }
  if (err != 0) return base::Fail(osError("connect", err));
  return base::Ok();
}

base::Result<void> Bind(RawSocket s, const netip::AddrPort& at) {
  sockaddr_storage ss;
  int len = ToSockaddr(at, ss);
  if (bind(sock(s), reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    return base::Fail(lastError("bind"));
  }
  return base::Ok();
}

// Gives false for an error that does not carry an OSError.
bool Unreachable(const base::Error& e) {
  // Windows reports a port unreachable on a datagram socket as a reset.
  const auto* os = e.As<OSError>();
  return os && (os->code == WSAECONNRESET || os->code == WSAECONNREFUSED ||
                os->code == WSAEHOSTUNREACH || os->code == WSAENETUNREACH);
}

bool AddressInUse(const base::Error& e) {
  const auto* os = e.As<OSError>();
  return os && os->code == WSAEADDRINUSE;
}

base::Result<void> Listen(RawSocket s) {
  if (listen(sock(s), SOMAXCONN) == SOCKET_ERROR) return base::Fail(lastError("listen"));
  return base::Ok();
}

base::Result<std::optional<RawSocket>> Accept(RawSocket s) {
  for (;;) {
    SOCKET c = accept(sock(s), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // Winsock's accept takes no flags, so the mode is set in a second step. A socket that cannot
      // be switched is closed here and the failure returned.
      if (auto r = setNonBlocking(c); !r) {
        closesocket(c);
        return base::Fail(r.error());
      }
      return std::optional<RawSocket>(static_cast<RawSocket>(c));
    }
    // A connection that died while queued is not the listener's failure.
    if (WSAGetLastError() == WSAECONNRESET) continue;
    if (wouldBlock()) return std::optional<RawSocket>();
    return base::Fail(lastError("accept"));
  }
}

base::Result<std::optional<std::size_t>> Recv(RawSocket s, std::span<std::uint8_t> buf) {
  // Winsock takes the length as an int, and the cap keeps the cast positive: a buffer of 3 GiB
  // asks for 1 GiB, where a plain cast would turn negative.
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  int n = recv(sock(s), reinterpret_cast<char*>(buf.data()), want, 0);
  // On a stream with a non-empty buffer, 0 means the peer has finished sending; an empty optional
  // means no data yet.
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (wouldBlock()) return std::optional<std::size_t>();
  return base::Fail(lastError("read"));
}

// May accept fewer bytes than offered, both because of the cap and because a stream's send buffer
// can be nearly full; the caller sends the rest. Windows has no SIGPIPE, so no flag is needed
// against it.
base::Result<std::optional<std::size_t>> Send(RawSocket s, std::span<const std::uint8_t> buf) {
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  int n = send(sock(s), reinterpret_cast<const char*>(buf.data()), want, 0);
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (wouldBlock()) return std::optional<std::size_t>();
  return base::Fail(lastError("write"));
}

base::Result<std::optional<Datagram>> RecvFrom(RawSocket s, std::span<std::uint8_t> buf) {
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  sockaddr_storage ss{};
  // Goes in as the capacity of ss and comes back as the length of the sender's address.
  int len = sizeof ss;
  int n = recvfrom(sock(s), reinterpret_cast<char*>(buf.data()), want, 0,
                   reinterpret_cast<sockaddr*>(&ss), &len);
  if (n >= 0)
    return std::optional<Datagram>(Datagram{static_cast<std::size_t>(n), FromSockaddr(ss)});
  if (wouldBlock()) return std::optional<Datagram>();
  return base::Fail(lastError("read"));
}

base::Result<std::optional<std::size_t>> SendTo(RawSocket s, std::span<const std::uint8_t> buf,
                                                const netip::AddrPort& to) {
  sockaddr_storage ss;
  int len = ToSockaddr(to, ss);
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  int n = sendto(sock(s), reinterpret_cast<const char*>(buf.data()), want, 0,
                 reinterpret_cast<sockaddr*>(&ss), len);
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (wouldBlock()) return std::optional<std::size_t>();
  return base::Fail(lastError("write"));
}

// Winsock has no calls for many datagrams: one call each.
base::Result<std::size_t> SendBatch(RawSocket s, std::span<const OutDatagram> msgs,
                                    bool connected) {
  const std::size_t n = std::min(msgs.size(), kMaxBatch);
  std::size_t done = 0;
  for (; done < n; ++done) {
    // A connected socket already has its peer, so the address in the message is used only when
    // connected is false.
    auto r = connected ? Send(s, msgs[done].data) : SendTo(s, msgs[done].data, msgs[done].to);
    // An error is returned only if nothing was sent; later the count matters more, since the
    // caller needs it to avoid sending datagrams twice.
    if (!r && done == 0) return base::Fail(r.error());
    // The second test asks whether the optional is empty, not whether the count is 0, so an empty
    // datagram still counts as sent. If the third of five would block, the result is 2.
    if (!r || !*r) break;
  }
  return done;
}

// Fills msgs from the front through RecvFrom until nothing is queued; only the first entries, as
// many as the returned count, have been written. A return of 0 means an empty msgs or no datagram
// waiting.
base::Result<std::size_t> RecvBatch(RawSocket s, std::span<InDatagram> msgs) {
  const std::size_t n = std::min(msgs.size(), kMaxBatch);
  std::size_t got = 0;
  for (; got < n; ++got) {
    auto r = RecvFrom(s, msgs[got].buf);
    if (!r && got == 0) return base::Fail(r.error());
    // As in SendBatch, this tests for an empty optional: a datagram of length 0 is kept as an
    // entry with size 0.
    if (!r || !*r) break;
    msgs[got].size = (*r)->size;
    msgs[got].from = (*r)->from;
    msgs[got].truncated = false;
  }
  return got;
}

// Winsock has no forced variant of these options, so the answer is false even when both sizes were
// accepted. The sizes are a request, and a refusal is not reported.
bool SetBuffers(RawSocket s, int bytes) {
  (void)setInt(s, SOL_SOCKET, SO_SNDBUF, bytes);
  (void)setInt(s, SOL_SOCKET, SO_RCVBUF, bytes);
  return false;
}

base::Result<netip::AddrPort> LocalAddr(RawSocket s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) {
    return base::Fail(lastError("getsockname"));
  }
  return FromSockaddr(ss);
}

base::Result<netip::AddrPort> PeerAddr(RawSocket s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(sock(s), reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) {
    return base::Fail(lastError("getpeername"));
  }
  return FromSockaddr(ss);
}

base::Result<void> SetNoDelay(RawSocket s) {
  return setInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

// The value travels as raw bytes, so the caller must supply the exact size and layout the option
// expects; setInt does this for int options.
base::Result<void> SetSockOpt(RawSocket s, int level, int option,
                              std::span<const std::uint8_t> value) {
  if (setsockopt(sock(s), level, option, reinterpret_cast<const char*>(value.data()),
                 static_cast<int>(value.size())) == SOCKET_ERROR) {
    return base::Fail(lastError("setsockopt"));
  }
  return base::Ok();
}

base::Result<void> SetReuseAddr(RawSocket s) {
  // SO_REUSEADDR on Windows lets another socket steal the port; exclusive use
  // is what a listener wants.
  return setInt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

// Tries the per-socket options first and falls back to the older control call if either time is
// refused. The options take seconds and the control call milliseconds, so an idle time of 60 s is
// passed as 60 or as 60000. In the fallback, count is not used.
base::Result<void> SetKeepAlive(RawSocket s, std::chrono::seconds idle,
                                std::chrono::seconds interval, int count) {
  if (auto r = setInt(s, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (setInt(s, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())) &&
      setInt(s, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()))) {
    return setInt(s, IPPROTO_TCP, TCP_KEEPCNT, count);
  }
  // Before Windows 10 1709: times only; the system fixes the probe count.
  tcp_keepalive ka{1, static_cast<u_long>(idle.count() * 1000),
                   static_cast<u_long>(interval.count() * 1000)};
  // WSAIoctl requires this pointer when no overlapped structure is given, even though no output is
  // wanted.
  DWORD out = 0;
  if (WSAIoctl(sock(s), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &out, nullptr, nullptr) ==
      SOCKET_ERROR) {
    return base::Fail(lastError("setsockopt"));
  }
  return base::Ok();
}

// WSAPoll watches sockets only, so the waker is a UDP socket on the loopback
// connected to itself: a datagram to itself makes it readable.
base::Result<RawSocket> OpenWaker() {
  Startup();
  auto loopback = netip::Addr::From4({127, 0, 0, 1});
  auto s = OpenSocket(loopback, false);
  if (!s) return s;
  // Takes the error before closing the socket, because closesocket could replace the thread's last
  // error.
  auto fail = [&](const char* op) {
    auto e = lastError(op);
    closesocket(sock(*s));
    return base::Fail(e);
  };
  sockaddr_storage ss;
  // Port 0 lets the system pick a free port, so wakers never compete for a fixed one. The real
  // port is then read back below, as the socket must connect to its own address.
  int len = ToSockaddr(netip::AddrPort(loopback, 0), ss);
  if (bind(sock(*s), reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) return fail("bind");
  // ToSockaddr left the length of one address here; getsockname needs the full capacity of ss
  // again.
  len = sizeof ss;
  if (getsockname(sock(*s), reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) {
    return fail("getsockname");
  }
  // Connecting lets SignalWaker use plain send, and it also makes the socket drop datagrams from
  // any other address, so other local programs cannot cause wake-ups.
  if (connect(sock(*s), reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    return fail("connect");
  }
  return s;
}

void SignalWaker(RawSocket w) {
  // Wine sometimes refuses a datagram on a non-blocking socket for a moment
  // (WSAEWOULDBLOCK) with nothing queued. A signal lost that way would leave
  // the waiting loop asleep until its next timer, so wait for room and send
  // it again.
  char one = 1;
  // Each round waits at most 10 ms for room, so 500 rounds bound the call to roughly 5 seconds.
  for (int i = 0; i < 500; ++i) {
    // Leaves on success and also on any error other than WSAEWOULDBLOCK, since waiting for room
    // would not cure those.
    if (send(sock(w), &one, 1, 0) == 1 || WSAGetLastError() != WSAEWOULDBLOCK) return;
    WSAPOLLFD fd{sock(w), POLLWRNORM, 0};
    WSAPoll(&fd, 1, 10);
  }
}

void CloseWaker(RawSocket w) {
  closesocket(sock(w));
}

// Success does not tell readiness, a wake-up and a timeout apart, so the caller must retry its
// operation and check its own state.
base::Result<void> Wait(RawSocket s, bool writable, RawSocket waker,
                        std::chrono::microseconds timeout) {
  // Rounding up matters: 300 microseconds cut down to 0 ms would make a waiting loop spin until
  // its deadline, while 1 ms lets it sleep. A negative timeout becomes -1, which waits without
  // limit, and very long ones are clamped to fit an int.
  const int timeoutMs =
      timeout.count() < 0
          ? -1
          : static_cast<int>(std::min<std::int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), INT_MAX));
  WSAPOLLFD fds[2] = {
      {sock(s), static_cast<SHORT>(writable ? POLLWRNORM : POLLRDNORM), 0},
      {sock(waker), POLLRDNORM, 0},
  };
  if (WSAPoll(fds, 2, timeoutMs) == SOCKET_ERROR) return base::Fail(lastError("poll"));
  if (fds[1].revents & POLLRDNORM) {
    char buf[64];
    // Each signal is a datagram of its own, so all of them are read; one left behind would end the
    // next Wait at once. The loop stops because the waker is non-blocking and recv fails once the
    // queue is empty.
    while (recv(sock(waker), buf, sizeof buf, 0) > 0) {
    }
  }
  return base::Ok();
}

}  // namespace net::sys
