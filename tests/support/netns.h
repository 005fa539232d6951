// Test help for code that changes interfaces and routes: runs a test body on
// a thread of its own inside a network namespace made for it, so nothing the
// test does reaches the machine's own interfaces and routes. The namespace
// goes away with the thread and the descriptors opened in it.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace netns {

// Runs `body` on a new thread in a new network namespace whose loopback is
// up. Returns an empty text when it ran, else why it could not (the test
// should then skip).
inline std::string Run(const std::function<void()>& body) {
  if (geteuid() != 0) return "needs root to make a network namespace";
  std::string why;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    if (s >= 0) close(s);
    body();
  });
  t.join();
  return why;
}

// Sets or clears an interface's up flag; false on failure.
inline bool SetUp(const std::string& name, bool up) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

// A TUN device for standing in as a physical interface, up; its descriptor
// (closing it removes the device), or -1.
inline int MakeTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0 || !SetUp(name, true)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs a command through the shell in the calling thread's namespace and
// returns its standard output, or "exit N" when it failed.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return "popen failed";
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
  int st = pclose(f);
  if (st != 0) out += "exit " + std::to_string(WEXITSTATUS(st));
  return out;
}

}  // namespace netns
