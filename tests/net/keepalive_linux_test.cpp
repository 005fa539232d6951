// Keep-alive settings read back from the socket (Linux only).
#if defined(__linux__)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/context.h"
#include "net/dial.h"

namespace net {
namespace {

int Option(RawSocket s, int level, int name) {
  // If getsockopt fails, v stays -1, which matches none of the expected values.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(static_cast<int>(s), level, name, &v, &len);
  return v;
}

TEST(Dialer, KeepAliveIsSetBeforeControlRuns) {
  auto l = TCPListener::Listen(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(l);
  Dialer d;
  // Just Enable is set, so the idle time of 15 s, interval of 5 s and 3 probes expected below are
  // filled in by the dialer.
  d.KeepAlive = KeepAlive{.Enable = true};
  std::vector<int> got;
  d.Control = [&](std::string_view, const netip::AddrPort&, RawSocket s) -> base::Result<void> {
    // Read inside the callback, since a look at the socket after the dial could not show that the
    // options were set first.
    got = {Option(s, SOL_SOCKET, SO_KEEPALIVE), Option(s, IPPROTO_TCP, TCP_KEEPIDLE),
           Option(s, IPPROTO_TCP, TCP_KEEPINTVL), Option(s, IPPROTO_TCP, TCP_KEEPCNT)};
    return base::Ok();
  };
  ASSERT_TRUE(d.DialTCP(base::Context::Background(), (*l)->Addr()));
  EXPECT_EQ(got, (std::vector<int>{1, 15, 5, 3}));
}

}  // namespace
}  // namespace net
#endif
