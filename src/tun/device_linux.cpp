// TUN devices from /dev/net/tun: one descriptor per queue, non-blocking, so
// that a blocked read can be woken by Close through an eventfd.
#include "tun/device_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/oserror.h"
#include "net/conn.h"
#include "net/socket.h"
#include "tun/open.h"

namespace tun {
namespace {

// What the queues of one device share.
struct shared {
  std::string name;
  std::vector<int> fds;  // one per queue
  int wake = -1;         // eventfd, readable once closing
  std::atomic<bool> closing{false};
  std::shared_mutex mu;  // reads and writes shared, Close exclusive
  std::once_flag once;

  void close() {
    std::call_once(once, [this] {
      closing = true;
      eventfd_write(wake, 1);
      std::unique_lock lk(mu);
      for (int fd : fds) ::close(fd);
      ::close(wake);
    });
  }
};

class queue final : public Device {
 public:
  queue(shared& s, int fd) : s_(s), fd_(fd) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::shared_lock lk(s_.mu);
    for (;;) {
      if (s_.closing) return base::Fail(net::kClosed);
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        return base::Fail(base::ErrnoError(base::Sprintf("reading %s", s_.name), errno));
      pollfd p[2] = {{fd_, POLLIN, 0}, {s_.wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(base::ErrnoError(base::Sprintf("reading %s", s_.name), errno));
      }
    }
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (packet.empty()) return 0;
    std::shared_lock lk(s_.mu);
    if (s_.closing) return base::Fail(net::kClosed);
    for (;;) {
      ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // A full queue drops the packet, as a full link would; the transport
      // above recovers. The caller counts the drop.
      if (errno == EAGAIN || errno == ENOBUFS) return base::Fail(kQueueFull);
      return base::Fail(base::ErrnoError(base::Sprintf("writing %s", s_.name), errno));
    }
  }

  std::string Name() override { return s_.name; }
  base::Result<void> Close() override {
    s_.close();
    return base::Ok();
  }

 private:
  shared& s_;
  int fd_;
};

class linuxDevice final : public Device, public MultiQueue {
 public:
  explicit linuxDevice(std::unique_ptr<shared> s) : s_(std::move(s)) {
    for (int fd : s_->fds) queues_.push_back(std::make_unique<queue>(*s_, fd));
  }
  ~linuxDevice() override { s_->close(); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    return queues_[0]->Read(buf);
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    return queues_[0]->Write(packet);
  }
  std::string Name() override { return s_->name; }
  base::Result<void> Close() override {
    s_->close();
    return base::Ok();
  }
  std::vector<Device*> Queues() override {
    std::vector<Device*> out;
    for (auto& q : queues_) out.push_back(q.get());
    return out;
  }

 private:
  std::unique_ptr<shared> s_;
  std::vector<std::unique_ptr<queue>> queues_;
};

// Attaches one more queue to the device `name` (creating it with the first).
base::Result<int> attach(std::string& name, bool multi) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("opening /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (multi ? IFF_MULTI_QUEUE : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(base::Sprintf("creating %s", name), code));
  }
  name = ifr.ifr_name;
  return fd;
}

// A layer-3 tunnel needs no IPv6 link-local address; without one the
// kernel also stays quiet (no router solicitations or listener reports
// written to the tunnel). IPv6 may be off altogether, so failure is fine.
void noLinkLocal(const std::string& name) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + name + "/addr_gen_mode";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

base::Result<void> bringUp(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::ErrnoError("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int r = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  if (r == 0) {
    ifr.ifr_flags |= IFF_UP;
    r = ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  int code = errno;
  ::close(s);
  if (r != 0) return base::Fail(base::ErrnoError(base::Sprintf("bringing %s up", name), code));
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Device>> fromDescriptors(std::string name, std::vector<int> fds) {
  auto s = std::make_unique<shared>();
  s->name = std::move(name);
  s->fds = std::move(fds);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) {
    int code = errno;
    for (int fd : s->fds) ::close(fd);
    return base::Fail(base::ErrnoError("eventfd", code));
  }
  return std::make_shared<linuxDevice>(std::move(s));
}

base::Result<std::shared_ptr<Device>> OpenDevice(std::string_view name, int queues) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Fail(base::Errorf("invalid interface name %q", name));
  }
  std::string actual(name);
  std::vector<int> fds;
  const bool multi = queues > 1;
  for (int i = 0; i < (multi ? queues : 1); ++i) {
    auto fd = attach(actual, multi);
    if (!fd) {
      for (int f : fds) ::close(f);
      return base::Fail(fd.error());
    }
    fds.push_back(*fd);
  }
  auto dev = fromDescriptors(actual, std::move(fds));
  if (!dev) return dev;
  noLinkLocal(actual);
  if (auto up = bringUp(actual); !up) {
    (void)(*dev)->Close();
    return base::Fail(up.error());
  }
  return dev;
}

}  // namespace tun
