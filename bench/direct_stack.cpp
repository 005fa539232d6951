// The direct stack between a TUN device and the system's own TCP, in a
// network namespace of its own (needs root): the memory that idle relayed
// connections hold, and the throughput of one relayed connection.
//
//   bench_direct_stack memory [CONNECTIONS]   (default 1000)
//   bench_direct_stack throughput [MB]        (default 200)
//
// Applications are plain sockets in this process that reach 198.18.0.1
// through the device; the relays dial the same port on 127.0.0.1, where a
// plain server answers. "memory" opens the connections, exchanges one
// message on each so that every relay has run, and reports the growth of
// the resident set per connection (the sockets' own kernel buffers are not
// part of it). "throughput" sends MB megabytes up and then down one
// connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "direct/dial.h"
#include "direct/stack.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_direct_stack: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

long statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die(cmd);
}

int listenOn(std::uint16_t& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4096) != 0)
    die("listen");
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

int connectTo(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "198.18.0.1", &a.sin_addr);
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect through the stack");
  return s;
}

void writeAll(int s, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(s, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= std::size_t(w);
  }
}

std::size_t readAll(int s, std::size_t want) {
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = read(s, buf.data(), buf.size());
    if (r <= 0) die("read");
    got += std::size_t(r);
  }
  return got;
}

struct lab {
  int tun = -1;
  std::shared_ptr<direct::Stack> stack = direct::NewStack();
  std::shared_ptr<direct::NIC> nic;
  std::thread reader;

  lab() {
    if (unshare(CLONE_NEWNET) != 0) die("unshare (needs root)");
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    sh("ip link set lo up");
    tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "vlbench0", IFNAMSIZ - 1);
    if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0) die("tun");
    sh("ip link set vlbench0 up mtu 1500 && ip addr add 10.7.0.2/32 dev vlbench0 && "
       "ip route add 198.18.0.0/15 dev vlbench0 && sysctl -qw net.ipv4.tcp_max_syn_backlog=4096");
    direct::Dial system = direct::SystemDial();
    direct::Dial dial = [system](const base::Context& ctx, std::string_view network,
                                 std::string_view address) {
      auto ap = *netip::AddrPort::Parse(address);
      return system(ctx, network,
                    netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), ap.Port()).String());
    };
    auto n = stack->Attach(
        {*netip::Addr::Parse("10.7.0.2")}, 1500,
        [fd = tun](std::span<const std::uint8_t> p) -> base::Result<void> {
          (void)!write(fd, p.data(), p.size());
          return base::Ok();
        },
        dial);
    if (!n) die(n.error().Message());
    nic = *n;
    reader = std::thread([this] {
      std::vector<std::uint8_t> buf(65535);
      for (;;) {
        ssize_t r = read(tun, buf.data(), buf.size());
        if (r <= 0) return;
        nic->Inject(std::span(buf.data(), std::size_t(r)));
      }
    });
  }

  // Detaches from the stack (which stops it) and ends the program: the
  // reader may sit in a read of the device that closing would not end.
  [[noreturn]] void done() {
    nic->Close();
    std::fflush(nullptr);
    std::_Exit(0);
  }
};

void memory(int conns) {
  lab l;
  std::uint16_t port;
  int ls = listenOn(port);
  std::vector<int> servers, clients;
  std::thread acceptor([&] {
    for (int i = 0; i < conns; ++i) {
      int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) die("accept");
      servers.push_back(s);
    }
  });
  long base = statusKB("VmRSS:");
  for (int i = 0; i < conns; ++i) {
    int c = connectTo(port);
    writeAll(c, "hi", 2);
    clients.push_back(c);
  }
  acceptor.join();
  for (int s : servers) {
    readAll(s, 2);
    writeAll(s, "ok", 2);
  }
  for (int c : clients) readAll(c, 2);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // pooled threads that ended are gone
  long after = statusKB("VmRSS:");
  std::printf(
      "connections %d\nrss before %ld KiB, after %ld KiB\nper connection %.1f KiB\n"
      "threads %ld\n",
      conns, base, after, double(after - base) / conns, statusKB("Threads:"));
  for (int c : clients) close(c);
  for (int s : servers) close(s);
  l.done();
}

void throughput(int mb) {
  lab l;
  std::uint16_t port;
  int ls = listenOn(port);
  std::size_t bytes = std::size_t(mb) << 20;
  std::thread server([&] {
    int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) die("accept");
    readAll(s, bytes);
    std::vector<char> chunk(1 << 20, 'd');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
      writeAll(s, chunk.data(), chunk.size());
    close(s);
  });
  int c = connectTo(port);
  std::vector<char> chunk(1 << 20, 'u');
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    writeAll(c, chunk.data(), chunk.size());
  auto t1 = std::chrono::steady_clock::now();
  readAll(c, bytes);
  auto t2 = std::chrono::steady_clock::now();
  server.join();
  auto mbps = [&](auto d) {
    return double(bytes) * 8 / 1e6 / std::chrono::duration<double>(d).count();
  };
  // The upload's clock stops when the last byte is in the client's buffer:
  // a window's worth early, which is small beside MB megabytes.
  std::printf("upload %.0f Mbit/s, download %.0f Mbit/s (%d MB each way)\n", mbps(t1 - t0),
              mbps(t2 - t1), mb);
  close(c);
  l.done();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "memory";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "memory") memory(n > 0 ? n : 1000);
  if (mode == "throughput") throughput(n > 0 ? n : 200);
  std::fprintf(stderr, "usage: bench_direct_stack memory [CONNECTIONS] | throughput [MB]\n");
  return 2;
}
