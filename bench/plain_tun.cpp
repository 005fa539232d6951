// The ceiling of a one-packet-per-system-call tunnel: two TUN devices, each
// in a network namespace of its own, joined by two threads that each move
// one packet per read() and one per write(), with nothing in between (no
// protocol, no crypto, no checks). bench/throughput runs it as the path
// "plain-tun", so that every tunnel is compared with what any forwarder of
// this shape can reach on the same machine.
//
//   bench_plain_tun NETNS_A NAME_A NETNS_B NAME_B MTU
//
// creates NAME_A in the namespace NETNS_A and NAME_B in NETNS_B (named as
// `ip netns` names them), sets both up with MTU, prints "ready" and forwards
// until SIGTERM or SIGINT. Addresses and routes are the caller's.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_plain_tun: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void enterNetns(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("opening " + path);
  if (::setns(fd, CLONE_NEWNET) != 0) die("entering " + name);
  ::close(fd);
}

// A blocking TUN descriptor for `name` in the current namespace, up with
// `mtu`.
int openTun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    errno = EINVAL;
    die("interface name " + name);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die("opening /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) die("creating " + name);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  ifr.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) die("setting the MTU of " + name);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("reading the flags of " + name);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("bringing " + name + " up");
  ::close(s);
  return fd;
}

// Copies packets from `from` to `to` one read() and one write() each; a
// write the device has no room for drops the packet, as a full link would.
void pump(int from, int to) {
  static thread_local unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read");
    }
    if (n > 0 && ::write(to, buf, static_cast<std::size_t>(n)) < 0 && errno != EINTR &&
        errno != EAGAIN && errno != ENOBUFS) {
      die("write");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_plain_tun NETNS_A NAME_A NETNS_B NAME_B MTU\n");
    return 2;
  }
  const int mtu = std::atoi(argv[5]);
  if (mtu < 576 || mtu > 65535) {
    std::fprintf(stderr, "bench_plain_tun: MTU %s out of range\n", argv[5]);
    return 2;
  }
  // The signals end the process from the main thread; the pumps never
  // return.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  enterNetns(argv[1]);
  const int a = openTun(argv[2], mtu);
  enterNetns(argv[3]);
  const int b = openTun(argv[4], mtu);

  std::thread(pump, a, b).detach();
  std::thread(pump, b, a).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
