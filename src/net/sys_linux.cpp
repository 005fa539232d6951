/*
 * Wraps the Linux socket calls behind one platform interface and turns their failures into
 * base::Result errors built from errno. Sockets are created non-blocking, so a transfer that
 * cannot proceed gives an empty optional, or a count of 0 from the batch functions, and the caller
 * can then use Wait before trying again. Wait polls one socket together with an eventfd waker, so
 * SignalWaker can end it early. SendBatch and RecvBatch each keep a process-wide flag that
 * switches them to one call per datagram.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fmt.h"
#include "base/oserror.h"
#include "net/sockaddr.h"
#include "net/sys.h"

namespace net::sys {
namespace {

// Takes the code as an argument because ConnectResult gets it from SO_ERROR, not from errno.
base::Error osError(const char* op, int code) {
  return base::ErrnoError(op, code);
}

// Must run directly after the failing call, before anything else can overwrite errno.
base::Error lastError(const char* op) {
  return base::ErrnoError(op, errno);
}

base::Result<void> setInt(RawSocket s, int level, int option, int value) {
  return SetSockOpt(s, level, option,
                    {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
}

}  // namespace

// A real interface name wins; otherwise the text is read as a decimal index. With no interface
// called "7", "7" gives 7, and text that does not start with a number gives 0.
std::uint32_t zoneIndex(const std::string& zone) {
  unsigned index = if_nametoindex(zone.c_str());
  return index != 0 ? index : static_cast<std::uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
}

// An index without an interface becomes its decimal text, which zoneIndex can turn back into the
// same number.
std::string zoneName(std::uint32_t index) {
  char name[IF_NAMESIZE];
  return if_indextoname(index, name) ? std::string(name) : std::to_string(index);
}

// Linux needs no process-wide setup before the first socket call; the Windows counterpart starts
// Winsock here.
void Startup() {}

base::Result<RawSocket> OpenSocket(const netip::Addr& family, bool stream) {
  int af = family.Is4() ? AF_INET : AF_INET6;
  // Setting both flags at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor, as a later fcntl would.
  int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = socket(af, type, 0);
  if (fd < 0) return base::Fail(lastError("socket"));
  return RawSocket{fd};
}

void CloseSocket(RawSocket s) {
  close(static_cast<int>(s));
}

// Without raw this asks for the kernel's ICMP datagram socket, which is governed by a group-range
// setting instead of the raw socket privilege.
base::Result<RawSocket> OpenICMPSocket(const netip::Addr& family, bool raw) {
  bool v4 = family.Is4();
  int type = (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int proto = v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
  int fd = socket(v4 ? AF_INET : AF_INET6, type, proto);
  if (fd < 0) return base::Fail(lastError("socket"));
  return RawSocket{fd};
}

// Closes only the sending half: the peer sees the end of the stream, while this side can go on
// receiving.
base::Result<void> ShutdownWrite(RawSocket s) {
  if (shutdown(static_cast<int>(s), SHUT_WR) < 0) return base::Fail(lastError("shutdown"));
  return base::Ok();
}

// True means connected already; false means still in progress, so wait until the socket is
// writable and then ask ConnectResult how it ended.
base::Result<bool> StartConnect(RawSocket s, const netip::AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, ss);
  if (connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  // A connect interrupted by a signal carries on in the background just like EINPROGRESS, so it is
  // not called again here.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return base::Fail(lastError("connect"));
}

// SO_ERROR holds the outcome of a connect that StartConnect left pending. Reading it also clears
// it, so a failure is reported once.
base::Result<void> ConnectResult(RawSocket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    return base::Fail(lastError("getsockopt"));
  }
  if (err != 0) return base::Fail(osError("connect", err));
  return base::Ok();
}

base::Result<void> Bind(RawSocket s, const netip::AddrPort& at) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(at, ss);
  if (bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return base::Fail(lastError("bind"));
  }
  return base::Ok();
}

// An error that does not carry an OSError gives false, whatever its text says.
bool Unreachable(const base::Error& e) {
  const auto* os = e.As<OSError>();
  return os && (os->code == ECONNREFUSED || os->code == EHOSTUNREACH || os->code == ENETUNREACH ||
                os->code == EHOSTDOWN);
}

bool AddressInUse(const base::Error& e) {
  const auto* os = e.As<OSError>();
  return os && os->code == EADDRINUSE;
}

base::Result<void> Listen(RawSocket s) {
  if (listen(static_cast<int>(s), SOMAXCONN) < 0) return base::Fail(lastError("listen"));
  return base::Ok();
}

base::Result<std::optional<RawSocket>> Accept(RawSocket s) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again.
    int fd = accept4(static_cast<int>(s), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<RawSocket>(fd);
    // A connection that died while queued is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // The queue is empty; this is the normal end of an accept loop, not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<RawSocket>();
    return base::Fail(lastError("accept"));
  }
}

// A count of 0 and an empty optional differ: on a stream with a non-empty buffer, 0 is the end of
// the stream, while empty means nothing has arrived yet.
base::Result<std::optional<std::size_t>> Recv(RawSocket s, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = recv(static_cast<int>(s), buf.data(), buf.size(), 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return base::Fail(lastError("read"));
  }
}

base::Result<std::optional<std::size_t>> Send(RawSocket s, std::span<const std::uint8_t> buf) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process. On a stream the count may be less than buf.size(), and the rest is
    // left to the caller.
    ssize_t n = send(static_cast<int>(s), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return base::Fail(lastError("write"));
  }
}

base::Result<std::optional<Datagram>> RecvFrom(RawSocket s, std::span<std::uint8_t> buf) {
  for (;;) {
    // Both are set up anew on each attempt because recvfrom treats len as input and output.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(static_cast<int>(s), buf.data(), buf.size(), 0,
                         reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0)
      return std::optional<Datagram>(Datagram{static_cast<std::size_t>(n), FromSockaddr(ss)});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
    return base::Fail(lastError("read"));
  }
}

base::Result<std::optional<std::size_t>> SendTo(RawSocket s, std::span<const std::uint8_t> buf,
                                                const netip::AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, ss);
  for (;;) {
    ssize_t n = sendto(static_cast<int>(s), buf.data(), buf.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return base::Fail(lastError("write"));
  }
}

namespace {

// The kernel refused sendmmsg or recvmmsg (a sandbox that filters system
// calls): from then on one call per datagram.
std::atomic<bool> noSendMany{false}, noRecvMany{false};

// Only these codes switch to single calls; any other error goes through the normal error path.
bool refused(int code) {
  return code == ENOSYS || code == EPERM;
}

}  // namespace

// Returns how many messages from the front of msgs were sent, at most kMaxBatch, so the caller
// continues from that index. A return of 0 means an empty input or that the socket would block.
base::Result<std::size_t> SendBatch(RawSocket s, std::span<const OutDatagram> msgs,
                                    bool connected) {
  const std::size_t n = std::min(msgs.size(), kMaxBatch);
  if (n == 0) return 0;
  std::array<mmsghdr, kMaxBatch> hdrs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> to;
  for (std::size_t i = 0; i < n; ++i) {
    // An iovec has no const form; sending only reads through the pointer.
    iov[i] = {const_cast<std::uint8_t*>(msgs[i].data.data()), msgs[i].data.size()};
    msghdr& h = hdrs[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    // On a connected socket msg_name stays null from the value initialization, and the kernel uses
    // the connected peer.
    if (!connected) {
      h.msg_namelen = socklen_t(ToSockaddr(msgs[i].to, to[i]));
      h.msg_name = &to[i];
    }
  }
  const int fd = static_cast<int>(s);
  // Relaxed order is enough because the flag guards no other data: a thread that sees it late just
  // makes one more refused call.
  if (!noSendMany.load(std::memory_order_relaxed)) {
    for (;;) {
      // The kernel reports an error here only if the first datagram fails. After a partial send it
      // returns the smaller count.
      int r = sendmmsg(fd, hdrs.data(), unsigned(n), MSG_NOSIGNAL);
      if (r >= 0) return std::size_t(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (!refused(errno)) return base::Fail(lastError("write"));
      noSendMany = true;
      break;
    }
  }
  // Reuses the headers built above, one at a time. If the first three of eight go out and the
  // fourth meets EAGAIN, the result is 3.
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = sendmsg(fd, &hdrs[done].msg_hdr, MSG_NOSIGNAL);
    if (r >= 0) {
      ++done;
      continue;
    }
    if (errno == EINTR) continue;
    // Once something has been sent, an error only ends the batch; returning it would hide the
    // count, and the caller would send those datagrams twice.
    if (done == 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(lastError("write"));
    }
    break;
  }
  return done;
}

base::Result<std::size_t> RecvBatch(RawSocket s, std::span<InDatagram> msgs) {
  const std::size_t n = std::min(msgs.size(), kMaxBatch);
  if (n == 0) return 0;
  std::array<mmsghdr, kMaxBatch> hdrs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> from{};
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    msghdr& h = hdrs[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_name = &from[i];
    h.msg_namelen = sizeof from[i];
  }
  const int fd = static_cast<int>(s);
  std::size_t got = 0;
  if (!noRecvMany.load(std::memory_order_relaxed)) {
    for (;;) {
      // Takes what is already queued, up to n, and does not wait to fill the batch.
      int r = recvmmsg(fd, hdrs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
      if (r >= 0) {
        got = std::size_t(r);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (!refused(errno)) return base::Fail(lastError("read"));
      noRecvMany = true;
      break;
    }
  }
  // The flag is read again instead of using an else, since the block above may have just set it.
  // If another thread sets it after recvmmsg succeeded here, the loop simply goes on at got.
  if (noRecvMany.load(std::memory_order_relaxed)) {
    while (got < n) {
      ssize_t r = recvmsg(fd, &hdrs[got].msg_hdr, MSG_DONTWAIT);
      if (r >= 0) {
        // recvmsg returns the length instead of storing it, so it is put where the common loop
        // below looks for it.
        hdrs[got++].msg_len = unsigned(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (got == 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(lastError("read"));
      break;
    }
  }
  for (std::size_t i = 0; i < got; ++i) {
    // A datagram of 3000 bytes read into a buffer of 1500 gives size 1500 and truncated true.
    msgs[i].size = std::min<std::size_t>(hdrs[i].msg_len, msgs[i].buf.size());
    msgs[i].truncated = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    msgs[i].from = FromSockaddr(from[i]);
  }
  return got;
}

// The FORCE options need CAP_NET_ADMIN and may exceed the system's limits; the plain ones are
// capped by them. False therefore means that at least one size was not forced, not that the
// buffers were left unchanged.
bool SetBuffers(RawSocket s, int bytes) {
  bool forced = true;
  const std::pair<int, int> options[] = {{SO_SNDBUFFORCE, SO_SNDBUF}, {SO_RCVBUFFORCE, SO_RCVBUF}};
  for (auto [force, plain] : options) {
    if (setInt(s, SOL_SOCKET, force, bytes)) continue;
    forced = false;
    (void)setInt(s, SOL_SOCKET, plain, bytes);
  }
  return forced;
}

base::Result<netip::AddrPort> LocalAddr(RawSocket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return base::Fail(lastError("getsockname"));
  }
  return FromSockaddr(ss);
}

base::Result<netip::AddrPort> PeerAddr(RawSocket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return base::Fail(lastError("getpeername"));
  }
  return FromSockaddr(ss);
}

base::Result<void> SetNoDelay(RawSocket s) {
  return setInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

base::Result<void> SetSockOpt(RawSocket s, int level, int option,
                              std::span<const std::uint8_t> value) {
  if (setsockopt(static_cast<int>(s), level, option, value.data(),
                 static_cast<socklen_t>(value.size())) < 0) {
    return base::Fail(lastError("setsockopt"));
  }
  return base::Ok();
}

// Lets a restarted listener bind its port while old connections are still in TIME_WAIT.
base::Result<void> SetReuseAddr(RawSocket s) {
  return setInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

// With idle 60 s, interval 10 s and count 3, a silent peer is given up after about 60 + 3 * 10 =
// 90 seconds. The first option that fails ends the sequence, and those set before it stay in
// force.
base::Result<void> SetKeepAlive(RawSocket s, std::chrono::seconds idle,
                                std::chrono::seconds interval, int count) {
  if (auto r = setInt(s, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = setInt(s, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())); !r) return r;
  if (auto r = setInt(s, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count())); !r) {
    return r;
  }
  return setInt(s, IPPROTO_TCP, TCP_KEEPCNT, count);
}

base::Result<RawSocket> OpenWaker() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return base::Fail(lastError("eventfd"));
  return RawSocket{fd};
}

// An eventfd write must be eight bytes, and the value is added to the counter. Signals sent before
// anyone waits are kept and merge into one wake-up.
void SignalWaker(RawSocket w) {
  std::uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  (void)!write(static_cast<int>(w), &one, sizeof one);
}

void CloseWaker(RawSocket w) {
  close(static_cast<int>(w));
}

// Success covers readiness, a wake-up, a timeout and a signal alike, without telling which, so the
// caller must retry its operation and check its own state. A negative timeout waits without limit
// and 0 only polls.
base::Result<void> Wait(RawSocket s, bool writable, RawSocket waker,
                        std::chrono::microseconds timeout) {
  pollfd fds[2] = {
      {static_cast<int>(s), static_cast<short>(writable ? POLLOUT : POLLIN), 0},
      {static_cast<int>(waker), POLLIN, 0},
  };
  timespec limit{};
  if (timeout.count() >= 0) {
    // 1500250 microseconds become 1 second and 500250000 nanoseconds, which keeps tv_nsec below
    // one second.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    limit.tv_nsec = static_cast<long>(timeout.count() % 1000000 * 1000);
  }
  if (ppoll(fds, 2, timeout.count() >= 0 ? &limit : nullptr, nullptr) < 0 && errno != EINTR) {
    return base::Fail(lastError("poll"));
  }
  if (fds[1].revents & POLLIN) {
    // A single read resets the counter to 0 however many signals it holds; without it the next
    // Wait would return at once.
    std::uint64_t count;
    (void)!read(static_cast<int>(waker), &count, sizeof count);
  }
  return base::Ok();
}

}  // namespace net::sys
