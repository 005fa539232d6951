/*
 * Exercises the functions that prepare a raw socket, each called with a network name, an address
 * and the socket. Several of them can be joined into one that runs them in order and stops at the
 * first error. On Linux the tests apply a device binding or a mark to real sockets and read it
 * back from the kernel; elsewhere marks must be refused.
 */
#include "client/socket_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/sys.h"

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace client {
namespace {

const netip::AddrPort kLoopback(netip::Addr::From4({127, 0, 0, 1}), 443);

// A control function that notes its name and fails when asked to.
net::ControlFunc noting(std::vector<std::string>& log, std::string name, bool fail = false) {
  // The log is held by reference and must outlive the returned function; the name and the flag are
  // copied.
  return [&log, name, fail](std::string_view network, const netip::AddrPort&,
                            net::RawSocket) -> base::Result<void> {
    log.push_back(name + " " + std::string(network));
    if (fail) return base::Fail(base::Error(name + " failed"));
    return base::Ok();
  };
}

TEST(Controls, SkipsAbsentFunctionsAndStopsAtTheFirstError) {
  // With nothing to run, the result is itself empty rather than a function that does nothing.
  EXPECT_FALSE(Controls({}));
  EXPECT_FALSE(Controls({nullptr, nullptr}));

  std::vector<std::string> log;
  net::ControlFunc one = Controls({nullptr, noting(log, "a"), nullptr});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one("udp4", kLoopback, net::kInvalidSocket));
  EXPECT_EQ(log, std::vector<std::string>{"a udp4"});

  log.clear();
  net::ControlFunc all =
      Controls({noting(log, "a"), nullptr, noting(log, "b", true), noting(log, "c")});
  auto r = all("tcp6", kLoopback, net::kInvalidSocket);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "b failed");
  EXPECT_EQ(log, (std::vector<std::string>{"a tcp6", "b tcp6"}));
}

TEST(BindToInterface, UnknownInterfaceIsNamed) {
  // The name is looked up here, before there is any socket to bind.
  auto f = BindToInterface("vl-nothing0");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "interface \"vl-nothing0\": no such network interface");
  EXPECT_TRUE(f.error().Is(kNoSuchInterface));
}

#ifdef __linux__

std::string boundDevice(net::RawSocket s) {
  char name[64] = {};
  socklen_t len = sizeof name;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name);
}

TEST(BindToInterface, BindsEverySocketToTheDevice) {
  auto f = BindToInterface("lo");
  ASSERT_TRUE(f) << f.error().Message();
  for (bool stream : {true, false}) {
    auto s = net::sys::OpenSocket(kLoopback.Addr(), stream);
    ASSERT_TRUE(s);
    auto r = (*f)(stream ? "tcp4" : "udp4", kLoopback, *s);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(boundDevice(*s), "lo");
    net::sys::CloseSocket(*s);
  }
  // The rest of the message is the system's own text, so only the prefix is compared.
  auto bad = (*f)("tcp4", kLoopback, net::kInvalidSocket);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("binding to lo: setsockopt: ", 0), 0u)
      << bad.error().Message();
}

TEST(MarkSockets, SetsTheMark) {
  auto s = net::sys::OpenSocket(kLoopback.Addr(), false);
  ASSERT_TRUE(s);
  auto r = MarkSockets(0x2a)("udp4", kLoopback, *s);
  // Linux lets only privileged processes set a mark. Just that error skips the test; others fail
  // it below.
  if (!r && r.error().Message().find("not permitted") != std::string::npos) {
    net::sys::CloseSocket(*s);
    GTEST_SKIP() << "no CAP_NET_ADMIN";
  }
  ASSERT_TRUE(r) << r.error().Message();
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(getsockopt(static_cast<int>(*s), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x2au);
  net::sys::CloseSocket(*s);
}

#else

TEST(MarkSockets, RefusedOffLinux) {
  // Making the function succeeds; the refusal comes when it is called.
  auto r = MarkSockets(1)("tcp4", kLoopback, net::kInvalidSocket);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "firewall marks (Mark) are supported on Linux only");
}

#endif

}  // namespace
}  // namespace client
