// TUN devices from /dev/net/tun: one descriptor per queue, non-blocking, so
// that a blocked read can be woken by Close through an eventfd.
//
// Where the kernel allows it the device carries a virtio header in front of
// every packet and takes segmentation offloads: the system hands over TCP
// (and UDP) super-packets of up to 64 KB in one read, which the queue cuts
// into IP packets of at most the device's MTU before anyone above sees
// them, so that one system call moves dozens of packets.
#include "tun/device_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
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
#include "packet/offload.h"
#include "tun/open.h"

namespace tun {
namespace {

// UDP segmentation offload arrived in Linux 6.2, after the headers of some
// systems we build on.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// What the queues of one device share.
struct shared {
  std::string name;
  std::vector<int> fds;                   // one per queue
  bool vnet = false;                      // a virtio header in front of every packet
  unsigned offloads = 0;                  // TUN_F_* the kernel took
  std::atomic<std::uint64_t> dropped{0};  // super-packets that could not be cut up
  std::atomic<std::size_t> mtu{0};        // the device's MTU as last read
  int wake = -1;                          // eventfd, readable once closing
  std::atomic<bool> closing{false};
  // The kernel refused a super-packet written to it: later packets are
  // written one at a time.
  std::atomic<bool> noJoin{false};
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

// The MTU of the device `name`, 0 when it cannot be read.
std::size_t readMTU(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int r = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  return r == 0 && ifr.ifr_mtu > 0 ? std::size_t(ifr.ifr_mtu) : 0;
}

class queue final : public Device {
 public:
  queue(shared& s, int fd) : s_(s), fd_(fd) {
    if (s_.vnet) raw_.resize(packet::VirtioHeader::kSize + 65535);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (!s_.vnet) return readRaw(buf);
    std::lock_guard g(readMu_);
    for (;;) {
      if (seg_.Pending()) return seg_.Next(buf);
      auto n = readRaw(raw_);
      if (!n) return n;
      if (*n < packet::VirtioHeader::kSize) {
        s_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const auto h =
          packet::VirtioHeader::Parse(std::span(raw_).first<packet::VirtioHeader::kSize>());
      const auto pkt =
          std::span(raw_).subspan(packet::VirtioHeader::kSize, *n - packet::VirtioHeader::kSize);
      // What cannot be cut into packets within the MTU is dropped, as a
      // link would drop it; the MTU is read again first, in case it was
      // raised since it was last read.
      auto st = seg_.Load(h, pkt, s_.mtu);
      if (st == packet::Segmenter::Status::kTooBig) {
        s_.mtu = readMTU(s_.name);
        st = seg_.Load(h, pkt, s_.mtu);
      }
      if (st != packet::Segmenter::Status::kOK) s_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> pkt) override {
    if (pkt.empty()) return 0;
    // A header without offloads in front, when the device takes headers.
    std::uint8_t none[packet::VirtioHeader::kSize] = {};
    iovec iov[2] = {{none, sizeof none}, {const_cast<std::uint8_t*>(pkt.data()), pkt.size()}};
    if (!s_.vnet) return writeRaw(iov + 1, 1);
    auto n = writeRaw(iov, 2);
    if (!n) return n;
    return *n > sizeof none ? *n - sizeof none : 0;
  }

  std::unique_ptr<Writer> NewWriter() override;

  // One write of `framed`, a packet behind its virtio header (the device
  // takes headers).
  base::Result<void> writeFramed(std::span<const std::uint8_t> framed) {
    iovec iov{const_cast<std::uint8_t*>(framed.data()), framed.size()};
    auto n = writeRaw(&iov, 1);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  std::string Name() override { return s_.name; }
  base::Result<void> Close() override {
    s_.close();
    return base::Ok();
  }

 private:
  // One write of the descriptor, header and all.
  base::Result<std::size_t> writeRaw(iovec* iov, int count) {
    std::shared_lock lk(s_.mu);
    if (s_.closing) return base::Fail(net::kClosed);
    for (;;) {
      ssize_t n = ::writev(fd_, iov, count);
      if (n >= 0) return std::size_t(n);
      if (errno == EINTR) continue;
      // A full queue drops the packet, as a full link would; the transport
      // above recovers. The caller counts the drop.
      if (errno == EAGAIN || errno == ENOBUFS) return base::Fail(kQueueFull);
      return base::Fail(base::ErrnoError(base::Sprintf("writing %s", s_.name), errno));
    }
  }

  // One read of the descriptor as it comes, header and all.
  base::Result<std::size_t> readRaw(std::span<std::uint8_t> buf) {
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

  shared& s_;
  int fd_;
  // Reading with offloads: the super-packet as read, and its segments not
  // yet handed out.
  std::mutex readMu_;
  std::vector<std::uint8_t> raw_;
  packet::Segmenter seg_;
};

// Joins consecutive TCP segments of one flow into one write with its
// virtio header; anything else goes out alone behind a header without
// offloads. Should the kernel refuse a super-packet, it is cut up again and
// written one segment at a time, and from then on nothing is joined.
class coalescingWriter final : public Writer {
 public:
  coalescingWriter(shared& s, queue& q) : s_(s), q_(q) {}

  std::size_t Add(std::span<const std::uint8_t> pkt) override {
    if (pkt.empty()) return 0;
    if (s_.noJoin.load(std::memory_order_relaxed)) return Flush() + (q_.Write(pkt) ? 0 : 1);
    if (c_->Add(pkt)) return 0;
    const std::size_t lost = Flush();
    (void)c_->Add(pkt);  // an empty coalescer takes any packet
    return lost;
  }

  std::size_t Flush() override {
    if (!c_->Pending()) return 0;
    const std::size_t count = c_->Count();
    const auto framed = c_->Flush();
    auto w = q_.writeFramed(framed);
    if (w) return 0;
    const auto* os = w.error().As<base::OSError>();
    if (count == 1 || os == nullptr || os->code != EINVAL) return count;
    s_.noJoin = true;
    return writeSegments(framed, count);
  }

 private:
  // Writes the segments of a super-packet the kernel refused one by one.
  std::size_t writeSegments(std::span<const std::uint8_t> framed, std::size_t count) {
    const auto h = packet::VirtioHeader::Parse(framed.first<packet::VirtioHeader::kSize>());
    // The segmenter reads the super-packet; it changes only packets
    // without segmentation, which this is not.
    std::span<std::uint8_t> pkt(
        const_cast<std::uint8_t*>(framed.data()) + packet::VirtioHeader::kSize,
        framed.size() - packet::VirtioHeader::kSize);
    if (seg_.Load(h, pkt, 65535) != packet::Segmenter::Status::kOK) return count;
    std::size_t lost = 0;
    while (seg_.Pending()) {
      const std::size_t n = seg_.Next(one_);
      if (!q_.Write(std::span(one_).first(n))) ++lost;
    }
    return lost;
  }

  shared& s_;
  queue& q_;
  std::unique_ptr<packet::Coalescer> c_ = std::make_unique<packet::Coalescer>();
  packet::Segmenter seg_;
  std::array<std::uint8_t, 65535> one_{};
};

std::unique_ptr<Writer> queue::NewWriter() {
  if (!s_.vnet) return Device::NewWriter();
  return std::make_unique<coalescingWriter>(s_, *this);
}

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
  std::unique_ptr<Writer> NewWriter() override { return queues_[0]->NewWriter(); }
  tun::Offloads Offloads() override {
    return {s_->vnet && (s_->offloads & TUN_F_TSO4) != 0, (s_->offloads & TUN_F_USO4) != 0,
            s_->dropped.load(std::memory_order_relaxed)};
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

// Attaches one more queue to the device `name` (creating it with the first),
// with virtio headers when `vnet`.
base::Result<int> attach(std::string& name, bool multi, bool vnet) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("opening /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (multi ? IFF_MULTI_QUEUE : 0) | (vnet ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(base::Sprintf("creating %s", name), code));
  }
  name = ifr.ifr_name;
  return fd;
}

// Turns on the offloads the queue cuts up: checksums and TCP segmentation
// (with ECN), and UDP segmentation where the kernel has it (6.2 and later).
// Returns the flags the kernel took, 0 when it takes none of them.
unsigned enableOffloads(int fd) {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  for (unsigned flags : {tcp | TUN_F_USO4 | TUN_F_USO6, tcp, unsigned(TUN_F_CSUM)}) {
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) return flags;
  }
  return 0;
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

namespace {

base::Result<std::shared_ptr<Device>> withDescriptors(std::string name, std::vector<int> fds,
                                                      bool vnet, unsigned offloads) {
  auto s = std::make_unique<shared>();
  s->name = std::move(name);
  s->fds = std::move(fds);
  s->vnet = vnet;
  s->offloads = offloads;
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) {
    int code = errno;
    for (int fd : s->fds) ::close(fd);
    return base::Fail(base::ErrnoError("eventfd", code));
  }
  return std::make_shared<linuxDevice>(std::move(s));
}

}  // namespace

base::Result<std::shared_ptr<Device>> fromDescriptors(std::string name, std::vector<int> fds) {
  return withDescriptors(std::move(name), std::move(fds), false, 0);
}

base::Result<std::shared_ptr<Device>> OpenDevice(std::string_view name, int queues) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Fail(base::Errorf("invalid interface name %q", name));
  }
  std::string actual(name);
  std::vector<int> fds;
  const bool multi = queues > 1;
  // Offloads when the kernel takes the header and at least checksum
  // offload on the first queue; otherwise the device is made again without
  // headers and moves one plain packet per call.
  bool vnet = true;
  unsigned offloads = 0;
  for (int i = 0; i < (multi ? queues : 1); ++i) {
    auto fd = attach(actual, multi, vnet);
    if (fd && i == 0 && vnet && (offloads = enableOffloads(*fd)) == 0) {
      ::close(*fd);
      vnet = false;
      fd = attach(actual, multi, vnet);
    }
    if (!fd && i == 0 && vnet) {
      vnet = false;
      fd = attach(actual, multi, vnet);
    }
    if (!fd) {
      for (int f : fds) ::close(f);
      return base::Fail(fd.error());
    }
    fds.push_back(*fd);
  }
  auto dev = withDescriptors(actual, std::move(fds), vnet, vnet ? offloads : 0);
  if (!dev) return dev;
  noLinkLocal(actual);
  if (auto up = bringUp(actual); !up) {
    (void)(*dev)->Close();
    return base::Fail(up.error());
  }
  return dev;
}

}  // namespace tun
