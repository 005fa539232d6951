/*
 * Serves and opens ipc connections over Unix stream sockets bound to a path. Listen claims the
 * path, clearing away a dead socket file first, and hands back a listener that remembers the
 * file's inode. Accept on that listener and DialPath on the client side both end in the same
 * connection class, which passes its I/O to a shared PolledSocket. A server can then call Identify
 * to ask the kernel who connected. Closing the listener also removes the socket file.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/oserror.h"
#include "ipc/transport.h"
#include "net/polled_socket.h"

namespace ipc {

namespace {

// The path must leave room for a terminating zero: with Linux's 108-byte sun_path, 107 bytes pass
// and 108 fail. An empty path is refused because a leading zero byte means an abstract name on
// Linux, not a file.
base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Fail(base::Errorf("%s: not a usable socket path", path));
  }
  // No terminator is copied; the zero-initialized sa supplies it.
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// Non-blocking matters to DialPath: connect then reports a full backlog as EAGAIN instead of
// hanging. Close-on-exec keeps the descriptor out of programs this process starts. The caller gets
// a bare descriptor and must adopt or close it.
base::Result<int> unixSocket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  return fd;
}

class unixConn final : public Conn {
 public:
  explicit unixConn(std::shared_ptr<net::PolledSocket> s) : s_(std::move(s)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_->Read(buf); }
  base::Result<void> Write(std::span<const std::uint8_t> buf) override { return s_->Write(buf); }
  base::Result<void> Close() override { return s_->Close(); }
  void SetDeadline(net::Deadline d) override {
    s_->SetReadDeadline(d);
    s_->SetWriteDeadline(d);
  }
  void SetReadDeadline(net::Deadline d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { s_->SetWriteDeadline(d); }

  // The kernel's record of the connecting process: its pid, uid and primary
  // group, plus its supplementary groups where the kernel reports them.
  base::Result<Peer> Identify() override {
    int fd = static_cast<int>(s_->Raw());
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return base::Fail(base::ErrnoError("SO_PEERCRED", errno));
    }
    Peer p;
    p.PID = cred.pid;
    p.UID = cred.uid;
    // Admin follows from uid 0 alone; group membership plays no part in it here.
    p.Admin = cred.uid == 0;
    p.GIDs.push_back(cred.gid);
    gid_t groups[256];
    socklen_t glen = sizeof groups;
    // A failure here is not an error: on a kernel without SO_PEERGROUPS the peer simply has its
    // primary group alone. On success glen holds the bytes filled in, so 12 bytes mean three
    // 4-byte groups.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
      for (socklen_t i = 0; i < glen / sizeof(gid_t); ++i) {
        // The primary group is already first in the list and may turn up again among the
        // supplementary ones.
        if (groups[i] != cred.gid) p.GIDs.push_back(groups[i]);
      }
    }
    return p;
  }

 private:
  std::shared_ptr<net::PolledSocket> s_;
};

class unixListener final : public Listener {
 public:
  unixListener(std::shared_ptr<net::PolledSocket> s, std::string path, ino_t inode)
      : s_(std::move(s)), path_(std::move(path)), inode_(inode) {}
  ~unixListener() override { (void)Close(); }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    auto fd = s_->Accept();
    if (!fd) {
      const net::OSError* os = fd.error().As<net::OSError>();
      // ECONNABORTED and EPROTO concern one failed connection rather than the listener, so they
      // are retryable as well. The Temporary detail lets the caller tell these from errors that
      // end the accept loop, while the message and the cause are kept.
      if (os && (os->code == EMFILE || os->code == ENFILE || os->code == ENOBUFS ||
                 os->code == ENOMEM || os->code == ECONNABORTED || os->code == EPROTO)) {
        // Out of descriptors or memory for a moment: pause so the accept
        // loop does not spin, and let it try again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return base::Fail(base::Error::WithDetail(fd.error().Message(), Temporary{}, {fd.error()}));
      }
      return base::Fail(fd.error());
    }
    auto s = net::PolledSocket::Adopt(*fd);
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<Conn>(new unixConn(std::move(*s)));
  }

  // Removes the socket file too, unless another listener has replaced it.
  base::Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      // Close runs again from the destructor, so a repeated call must do nothing. The lock covers
      // just the flag: a second caller can return while the first is still removing the file.
      if (closed_) return base::Ok();
      closed_ = true;
    }
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
    return s_->Close();
  }

  std::string Addr() const override { return path_; }

 private:
  std::shared_ptr<net::PolledSocket> s_;
  std::string path_;
  // Inode of the socket file as Listen found it after bind; Close compares it with what is at
  // path_ now.
  ino_t inode_;
  std::mutex mu_;
  bool closed_ = false;
};

// True when something accepts connections at `sa`.
bool alive(const sockaddr_un& sa) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ||
            errno == EAGAIN;  // a full backlog: someone is listening
  // The probe is a real connection, so a live listener will accept it and find it closed at once.
  close(fd);
  return ok;
}

base::Error ownedElsewhere(const std::string& path) {
  return base::Errorf("%s: another program has the pipe", path);
}

}  // namespace

std::string DefaultPath() {
  return "/run/vesperlin/vesperlin.sock";
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path,
                                               const ListenOptions& options) {
  auto wrap = [&](const base::Error& e) { return base::Fail(base::Errorf("%s: %w", path, e)); };
  auto sa = socketAddress(path);
  if (!sa) return base::Fail(sa.error());

  std::string dir = path.substr(0, path.find_last_of('/'));
  // mkdir makes one level only, so the parent of dir must exist already. For "/x.sock" dir is
  // empty and nothing is made.
  if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return wrap(base::ErrnoError("mkdir " + dir, errno));
  }

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // lstat does not follow links, so a symbolic link is refused here even if it points to a
    // socket. Nothing but a socket is ever unlinked below.
    if (!S_ISSOCK(st.st_mode))
      return base::Fail(base::Errorf("%s: exists and is not a socket", path));
    if (alive(*sa)) return base::Fail(ownedElsewhere(path));
    // A socket left by a listener that is gone.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return wrap(base::ErrnoError("unlink", errno));
  }

  auto fd = unixSocket();
  if (!fd) return wrap(fd.error());
  auto s = net::PolledSocket::Adopt(*fd);
  if (!s) return wrap(s.error());
  if (bind(*fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    int e = errno;
    // The path was free a moment ago, so another program bound it between the check above and this
    // call.
    if (e == EADDRINUSE) return base::Fail(ownedElsewhere(path));
    return wrap(base::ErrnoError("bind", e));
  }
  // Until chmod the socket has the umask's mode; writing (connecting) needs
  // the write bit, which the usual umask keeps from group and others.
  if (chmod(path.c_str(), 0660) != 0) return wrap(base::ErrnoError("chmod", errno));
  // An owner of -1 leaves the owner unchanged. The group's members gain access through the group
  // write bit set by the chmod above.
  if (options.Group && chown(path.c_str(), static_cast<uid_t>(-1), *options.Group) != 0) {
    return wrap(base::ErrnoError("chown", errno));
  }
  // This must come after chmod and chown: until listen runs, connects are refused, so no client
  // gets in before the mode and group are final.
  if (listen(*fd, 128) != 0) return wrap(base::ErrnoError("listen", errno));
  if (lstat(path.c_str(), &st) != 0) return wrap(base::ErrnoError("stat", errno));
  return std::unique_ptr<Listener>(new unixListener(std::move(*s), path, st.st_ino));
}

base::Result<std::unique_ptr<net::Conn>> DialPath(const base::Context& ctx,
                                                  const std::string& path) {
  auto sa = socketAddress(path);
  if (!sa) return base::Fail(sa.error());
  for (;;) {
    auto fd = unixSocket();
    if (!fd) return base::Fail(fd.error());
    // A connect on a Unix stream socket finishes or fails at once even when non-blocking, so there
    // is no in-progress state to wait for.
    if (connect(*fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0) {
      auto s = net::PolledSocket::Adopt(*fd);
      if (!s) return base::Fail(s.error());
      return std::unique_ptr<net::Conn>(new unixConn(std::move(*s)));
    }
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(*fd);
    // Errors such as ENOENT or ECONNREFUSED end the dial at once. A full backlog is retried on a
    // fresh socket with no limit on attempts, until the context ends the wait.
    if (e != EAGAIN)
      return base::Fail(base::Errorf("open %s: %w", path, base::ErrnoError("connect", e)));
    // The listener's backlog is full: wait a little, as for a busy pipe.
    if (!base::Sleep(ctx, std::chrono::milliseconds(10))) return base::Fail(*ctx.Err());
  }
}

}  // namespace ipc
