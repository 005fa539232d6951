// Applying DNS through systemd-resolved's D-Bus interface, against a fake
// resolved on a private message bus that the test starts itself (the
// process's system-bus address points to it for the test's duration).
#ifdef __linux__

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "sysdns/apply.h"
#include "sysdns/servers.h"

// Checks the exact sequence of D-Bus calls that Apply and Revert make, by recording each one as a
// line of text and comparing the whole list in order. The fixture starts a message bus, redirects
// the process's system-bus address to it, and only then puts the recording service on it; the code
// under test finds that service through the environment variable alone. The service handles calls
// on its own thread, so its record is kept under a mutex. A last test covers an unreachable bus
// and a bus where nobody owns the resolved name. Where dbus-daemon cannot be started, the tests
// that need it are skipped.
extern char** environ;

namespace sysdns {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A dbus-daemon of our own on a socket in a fresh directory.
class privateBus {
 public:
  // Every failure path leaves pid_ at -1, which ok() reports. dir_ is set as soon as the directory
  // exists, so the destructor removes it even when the daemon never started.
  privateBus() {
    char dir[] = "/tmp/vl-bus-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    const std::string conf = dir_ + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><listen>unix:path="
                        << dir_ << "/socket</listen><auth>EXTERNAL</auth>"
                        << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                        << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                        << "</policy></busconfig>\n";
    std::string confArg = "--config-file=" + conf;
    // With --nofork the daemon stays our direct child, so pid_ is the process to signal and reap.
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"), confArg.data(),
                    const_cast<char*>("--print-address"), nullptr};
    // It prints its address once it listens. Its complaints about resource
    // limits it may not raise are noise here.
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon; it gets only the copy made on its
    // standard output, since dup2 clears the flag there.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    int r = posix_spawnp(&pid_, "dbus-daemon", &io, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&io);
    // Our copy of the write end must go before reading: otherwise a daemon that exits early would
    // give no end of file, and the wait would last the full 10 s.
    close(out[1]);
    // posix_spawnp returns the error and may leave the pid undefined, so it is put back to the
    // "not running" value.
    if (r != 0) pid_ = -1;
    if (r == 0 && !addressPrinted(out[0])) {
      // Reaped here, and pid_ cleared, so that the destructor does not signal a pid that may by
      // then belong to another process.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close(out[0]);
  }
  ~privateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // rmdir removes only an empty directory, so the socket and the configuration go first, once
    // the daemon has ended.
    if (!dir_.empty()) {
      std::remove((dir_ + "/socket").c_str());
      std::remove((dir_ + "/bus.conf").c_str());
      rmdir(dir_.c_str());
    }
  }
  bool ok() const { return pid_ > 0; }
  std::string address() const { return "unix:path=" + dir_ + "/socket"; }

 private:
  // Whether a whole line comes from fd within 10 s.
  static bool addressPrinted(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      // The time left is worked out anew for each piece, so all pieces share one budget: if the
      // first part of the line comes after 4 s, the next poll waits at most 6000 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      // Zero means the daemon closed its output, so no full line can follow.
      if (n <= 0) return false;
      line.append(buf, std::size_t(n));
    }
    return true;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

// Takes the resolved name on the bus and records the link calls it gets.
class fakeResolved {
 public:
  // The object is registered before the name is requested, so whoever finds the name also finds
  // its methods. The thread starts last, because a bus connection must not be used from two
  // threads at once; after that only the loop touches bus_ until it is joined. On failure ready_
  // stays false and no thread runs.
  explicit fakeResolved(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                             "org.freedesktop.resolve1.Manager", kVtable, this);
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    loop_ = std::thread([this] {
      for (int i = 0; i < 1000 && !stop_; ++i) {  // at most 100 s
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        // Waits at most 100 ms (the argument is in microseconds), which also bounds how long the
        // destructor waits for stop_ to be noticed. Traffic ends a wait early, so a busy loop uses
        // up its 1000 rounds sooner.
        sd_bus_wait(bus_, 100000);
      }
    });
  }
  ~fakeResolved() {
    stop_ = true;
    // The loop must have ended before the connection it uses is released.
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // A link index for which RevertLink answers "no such link".
  int missingLink = -1;
  // A domain SetLinkDomains refuses, as resolved refuses names it finds invalid.
  std::string badDomain;

 private:
  // The `this` given when the vtable was registered comes back as each handler's user data.
  static fakeResolved* self(void* p) { return static_cast<fakeResolved*>(p); }
  void record(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }

  // Reads must follow the signature ia(iayqs) field by field. Each server adds "
  // address:port#name", without brackets for IPv6: fd00::53 on port 5353 with no name becomes "
  // fd00::53:5353#".
  static int setDNS(sd_bus_message* m, void* p, sd_bus_error*) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    std::string line = base::Sprintf("SetLinkDNSEx %d", index);
    sd_bus_message_enter_container(m, 'a', "(iayqs)");
    while (sd_bus_message_enter_container(m, 'r', "iayqs") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      std::uint16_t port = 0;
      const char* name = nullptr;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &size);
      sd_bus_message_read(m, "qs", &port, &name);
      sd_bus_message_exit_container(m);
      // Stays "?" when inet_ntop does not know the address family.
      char text[INET6_ADDRSTRLEN] = "?";
      inet_ntop(family, bytes, text, sizeof text);
      line += base::Sprintf(" %s:%d#%s", text, port, name);
    }
    sd_bus_message_exit_container(m);
    self(p)->record(line);
    return sd_bus_reply_method_return(m, "");
  }
  static int setDomains(sd_bus_message* m, void* p, sd_bus_error* err) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    std::string line = base::Sprintf("SetLinkDomains %d", index);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for what it writes.
    int routeOnly = 0;
    bool refused = false;
    while (sd_bus_message_read(m, "(sb)", &name, &routeOnly) > 0) {
      line += base::Sprintf(" %s%s", routeOnly ? "~" : "", name);
      refused = refused || name == self(p)->badDomain;
    }
    sd_bus_message_exit_container(m);
    // Recorded before the refusal is answered, so a refused call still shows in calls().
    self(p)->record(line);
    if (refused) {
      // The caller gets this error name and text as the reply; the negative return value marks the
      // call as failed.
      sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "Invalid search domain %s",
                        self(p)->badDomain.c_str());
      return -EINVAL;
    }
    return sd_bus_reply_method_return(m, "");
  }
  static int setDefaultRoute(sd_bus_message* m, void* p, sd_bus_error*) {
    int index = 0, on = 0;
    sd_bus_message_read(m, "ib", &index, &on);
    self(p)->record(base::Sprintf("SetLinkDefaultRoute %d %v", index, bool(on)));
    return sd_bus_reply_method_return(m, "");
  }
  static int setTLS(sd_bus_message* m, void* p, sd_bus_error*) {
    int index = 0;
    const char* mode = nullptr;
    sd_bus_message_read(m, "is", &index, &mode);
    self(p)->record(base::Sprintf("SetLinkDNSOverTLS %d %s", index, mode));
    return sd_bus_reply_method_return(m, "");
  }
  static int revert(sd_bus_message* m, void* p, sd_bus_error* err) {
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    self(p)->record(base::Sprintf("RevertLink %d", index));
    if (index == self(p)->missingLink) {
      sd_bus_error_set(err, "org.freedesktop.resolve1.NoSuchLink", "Link unknown");
      return -ENXIO;
    }
    return sd_bus_reply_method_return(m, "");
  }

  // The signatures here must match what the handlers read, as sd-bus checks a call's arguments
  // against them before it runs the handler.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNSEx", "ia(iayqs)", "", setDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDNSOverTLS", "is", "", setTLS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", revert, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Points the process's system bus at `address` while it lives.
class systemBusAt {
 public:
  explicit systemBusAt(const std::string& address) {
    // Copied, because setenv may invalidate the pointer getenv gave.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~systemBusAt() {
    if (old_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  // Empty when the variable was not set, so that the destructor unsets it instead of leaving an
  // empty value behind.
  std::optional<std::string> old_;
};

// The fake resolved on a private bus, and the process's system bus pointed
// there.
class ApplyResolved : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, which is why
    // resolved() can dereference without a check.
    if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon is not available";
    at_.emplace(bus_.address());
    resolved_.emplace(bus_.address());
    ASSERT_TRUE(resolved_->ready());
  }
  fakeResolved& resolved() { return *resolved_; }

 private:
  // The order matters, as members are destroyed in reverse: the service leaves the bus, then the
  // old address returns, then the daemon stops.
  privateBus bus_;
  std::optional<systemBusAt> at_;
  std::optional<fakeResolved> resolved_;
};

// The loopback has index 1 on Linux, hence the 1 in each recorded call. The servers come last in
// each Apply, after the domains, the default route and the TLS mode are in place.
TEST_F(ApplyResolved, SetsTheLinkAndRevertsIt) {
  Config cfg;
  cfg.Servers = {server("10.0.0.53"), server("fd00::53", Proto::kDNS, 5353),
                 server("10.0.0.56", Proto::kHTTPS, 0, "doh.example")};
  cfg.Domains = {""};
  cfg.Search = {"corp.example"};
  Applied a = Apply("lo", cfg);
  EXPECT_FALSE(a.Err) << a.Err->Message();
  EXPECT_THAT(a.Skipped, ElementsAre(cfg.Servers[2]));

  // With a TLS server in the list the link is switched to DNS over TLS, and the plain server is
  // reported as skipped instead of being sent.
  Config tls;
  tls.Servers = {server("10.0.0.55", Proto::kTLS, 0, "dot.example"), server("10.0.0.53")};
  tls.Domains = {"corp.example"};
  a = Apply("lo", tls);
  EXPECT_FALSE(a.Err);
  EXPECT_THAT(a.Skipped, ElementsAre(tls.Servers[1]));

  EXPECT_TRUE(Revert("lo"));
  // Makes the service answer NoSuchLink for the loopback, which Revert must count as success. The
  // call is still recorded, hence two RevertLink lines; the unknown interface adds none.
  resolved().missingLink = 1;
  EXPECT_TRUE(Revert("lo"));  // resolved no longer knows the link
  EXPECT_TRUE(Revert("nosuch0"));

  EXPECT_THAT(resolved().calls(),
              ElementsAre("SetLinkDomains 1 corp.example ~.", "SetLinkDefaultRoute 1 true",
                          "SetLinkDNSOverTLS 1 no", "SetLinkDNSEx 1 10.0.0.53:0# fd00::53:5353#",
                          "SetLinkDomains 1 ~corp.example", "SetLinkDefaultRoute 1 false",
                          "SetLinkDNSOverTLS 1 yes", "SetLinkDNSEx 1 10.0.0.55:0#dot.example",
                          "RevertLink 1", "RevertLink 1"));

  // Unlike Revert, Apply must report an interface that does not exist.
  Applied missing = Apply("nosuch0", cfg);
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->Message(), "interface \"nosuch0\": no such device");
}

// A link resolved refused a setting for must not keep the servers: with
// resolved's default routing they would take every name.
TEST_F(ApplyResolved, ARefusedSettingLeavesTheLinkWithoutServers) {
  resolved().badDomain = "bad..example";

  Config cfg;
  cfg.Servers = {server("10.0.0.53")};
  cfg.Domains = {"corp.example", "bad..example"};
  Applied a = Apply("lo", cfg);
  ASSERT_TRUE(a.Err);
  EXPECT_EQ(a.Err->Message(),
            "systemd-resolved SetLinkDomains: Invalid search domain bad..example");
  EXPECT_THAT(a.Skipped, IsEmpty());
  // The sequence stops at the refused call: no SetLinkDNSEx follows, and RevertLink undoes what
  // was set before.
  EXPECT_THAT(resolved().calls(),
              ElementsAre("SetLinkDomains 1 ~corp.example ~bad..example", "RevertLink 1"));
}

TEST(ApplyWithoutResolved, EveryServerIsSkipped) {
  Config cfg;
  cfg.Servers = {server("10.0.0.53"), server("10.0.0.54")};
  cfg.Domains = {""};
  {
    // The inner scope restores the address before the second half points it elsewhere.
    systemBusAt nowhere("unix:path=/nonexistent/vesperlin-test-bus");
    Applied a = Apply("lo", cfg);
    EXPECT_FALSE(a.Err);
    EXPECT_EQ(a.Skipped, cfg.Servers);
    EXPECT_TRUE(Revert("lo"));
  }
  privateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  // Declared after the bus, so the variable is restored before the daemon stops.
  systemBusAt at(bus.address());  // a bus, but no resolved on it
  Applied a = Apply("lo", cfg);
  EXPECT_FALSE(a.Err);
  EXPECT_EQ(a.Skipped, cfg.Servers);
  EXPECT_TRUE(Revert("lo"));
  EXPECT_THAT(Apply("lo", Config{}).Skipped, IsEmpty());
}

}  // namespace
}  // namespace sysdns

#endif  // __linux__
