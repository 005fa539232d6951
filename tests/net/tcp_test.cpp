/*
 * Runs TCP connections, the listener and the dialer over real loopback sockets. The parameterized
 * tests get a connected client and server from the fixture, once over IPv4 and once over IPv6.
 * Threads are used where a call has to block while another one closes the connection, moves a
 * deadline or reads. The listener and dialer tests set up their own sockets and also check the
 * exact wording of errors.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/dial.h"

namespace net {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The deadline stays on the connection after the call, so a test that needs a different limit has
// to set its own. Errors come back as text starting with "error: ".
std::string ReadSome(Conn& c, std::size_t max = 100) {
  c.SetReadDeadline(net::Clock::now() + 10s);  // what is awaited comes at once
  std::vector<std::uint8_t> buf(max);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + *n);
}

// The error of one read; a read that succeeds is a failure of the test.
base::Error ReadError(Conn& c) {
  std::vector<std::uint8_t> buf(8);
  auto n = c.Read(buf);
  EXPECT_FALSE(n);
  return n ? base::Error("read succeeded") : n.error();
}

// Port 0 asks the system for a free port; the listener's Addr then tells which one it got.
netip::AddrPort Loopback(bool v6, std::uint16_t port = 0) {
  return netip::AddrPort(v6 ? *netip::Addr::Parse("::1") : *netip::Addr::Parse("127.0.0.1"), port);
}

struct Pair {
  std::unique_ptr<TCPConn> client;
  std::unique_ptr<TCPConn> server;
};

// Dialing and accepting in turn on one thread works because the system completes the handshake for
// a listening socket before Accept is called.
Pair Connect(TCPListener& l) {
  auto c = Dialer{}.DialTCP(base::Context::Background(), l.Addr());
  EXPECT_TRUE(c) << c.error().Message();
  auto s = l.Accept();
  EXPECT_TRUE(s) << s.error().Message();
  return {std::move(*c), std::move(*s)};
}

// The parameter picks the address family: false for IPv4, true for IPv6.
class TCP : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use both ends of
  // the pair without checking them.
  void SetUp() override {
    auto l = TCPListener::Listen(Loopback(GetParam()));
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    pair_ = Connect(*listener_);
    ASSERT_TRUE(pair_.client && pair_.server);
  }
  std::unique_ptr<TCPListener> listener_;
  Pair pair_;
};

INSTANTIATE_TEST_SUITE_P(Families, TCP, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_P(TCP, CarriesBytesBothWaysAndEndsWithEOF) {
  auto& [c, s] = pair_;
  EXPECT_EQ(c->RemoteAddr(), listener_->Addr());
  EXPECT_EQ(s->RemoteAddr(), c->LocalAddr());
  EXPECT_NE(listener_->Addr().Port(), 0);

  ASSERT_TRUE(c->Write(Bytes("ping")));
  EXPECT_EQ(ReadSome(*s), "ping");
  ASSERT_TRUE(s->Write(Bytes("pong")));
  EXPECT_EQ(ReadSome(*c), "pong");

  // A large write arrives whole while the peer reads concurrently.
  std::string big(4 << 20, 'x');
  // Marks every 4093rd byte with the low byte of its offset: offset 4093 (0x0ffd) gets 0xfd,
  // offset 8186 (0x1ffa) gets 0xfa. A lost, repeated or swapped piece then breaks the comparison,
  // which a run of equal bytes would hide.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  // 4 MiB may not fit in the socket buffers, so writing it on the reading thread could block for
  // good.
  std::jthread writer([&] { EXPECT_TRUE(c->Write(Bytes(big))); });
  std::string got;
  while (got.size() < big.size()) {
    std::string part = ReadSome(*s, 65536);
    // Without this check the text of a failed read would be added to the received data.
    ASSERT_EQ(part.rfind("error", 0), std::string::npos) << part;
    got += part;
  }
  EXPECT_EQ(got, big);
  // The write must be finished before Close, which would otherwise cut it off.
  writer.join();

  ASSERT_TRUE(c->Close());
  EXPECT_EQ(ReadSome(*s), "error: EOF");
}

TEST_P(TCP, CloseWriteEndsOneDirectionOnly) {
  auto& [c, s] = pair_;
  ASSERT_TRUE(c->Write(Bytes("last")));
  ASSERT_TRUE(c->CloseWrite());
  EXPECT_EQ(ReadSome(*s), "last");
  EXPECT_EQ(ReadSome(*s), "error: EOF");
  // The server has seen the end of the client's data, yet its own direction still carries bytes.
  ASSERT_TRUE(s->Write(Bytes("still")));
  EXPECT_EQ(ReadSome(*c), "still");
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(c->CloseWrite().error().Is(kClosed));
}

TEST_P(TCP, ReadDeadlineTimesOutAndCanBeLifted) {
  auto& [c, s] = pair_;
  c->SetReadDeadline(Clock::now() + 30ms);
  EXPECT_TRUE(ReadError(*c).Is(kTimeout));

  // A deadline in the past fails at once, even with data waiting.
  ASSERT_TRUE(s->Write(Bytes("data")));
  // Lets the data reach the client first, so the timeout below shows that an expired deadline wins
  // over waiting data.
  std::this_thread::sleep_for(20ms);
  c->SetReadDeadline(Clock::now() - 1s);
  EXPECT_TRUE(ReadError(*c).Is(kTimeout));

  // The connection stays usable once the deadline is lifted.
  c->SetReadDeadline(kNoDeadline);
  // The timed-out read consumed nothing, so the data is still there in full.
  EXPECT_EQ(ReadSome(*c), "data");
}

TEST_P(TCP, DeadlineMovedWhileBlockedWakesTheReader) {
  auto& [c, s] = pair_;
  // The reader has no deadline of its own, so moving it from this thread is what ends the read.
  std::jthread mover([&, &c = c] {
    std::this_thread::sleep_for(30ms);
    c->SetDeadline(Clock::now());
  });
  auto start = Clock::now();
  EXPECT_TRUE(ReadError(*c).Is(kTimeout));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_P(TCP, WriteDeadlineEndsAWriteThePeerDoesNotRead) {
  auto& [c, s] = pair_;
  c->SetWriteDeadline(Clock::now() + 100ms);
  // Far more than the socket buffers hold on both sides.
  std::vector<std::uint8_t> huge(32 << 20);
  // The server never reads, so the buffers fill up and the write can end only by its deadline.
  EXPECT_TRUE(c->Write(huge).error().Is(kTimeout));
}

TEST_P(TCP, CloseUnblocksReaderAndWriterAndLaterCallsFail) {
  auto& [c, s] = pair_;
  std::vector<std::uint8_t> huge(32 << 20);
  std::jthread reader([&, &c = c] { EXPECT_TRUE(ReadError(*c).Is(kClosed)); });
  // With nobody reading on the server, 32 MiB keeps this write blocked until the close.
  std::jthread writer([&, &c = c] { EXPECT_TRUE(c->Write(huge).error().Is(kClosed)); });
  // Time for both threads to enter their calls, so that Close meets a blocked reader and a blocked
  // writer at once.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->Close());
  reader.join();
  writer.join();
  EXPECT_TRUE(c->Close());  // a second close is harmless
  EXPECT_TRUE(ReadError(*c).Is(kClosed));
  EXPECT_TRUE(c->Write(Bytes("x")).error().Is(kClosed));
  // The peer sees the end of the stream (or a reset, as data was unread).
  s->SetReadDeadline(Clock::now() + 5s);
  std::vector<std::uint8_t> buf(1 << 16);
  base::Result<std::size_t> n;
  // Discards whatever part of the large write got through; the loop stops at the first error. A
  // timeout there would mean that the close never reached the peer.
  while ((n = s->Read(buf))) {
  }
  EXPECT_FALSE(n.error().Is(kTimeout)) << n.error().Message();
}

TEST(TCPListener, AcceptEndsWithDeadlineAndClose) {
  auto l = TCPListener::Listen(Loopback(false));
  ASSERT_TRUE(l);
  (*l)->SetDeadline(Clock::now() + 20ms);
  EXPECT_TRUE((*l)->Accept().error().Is(kTimeout));
  (*l)->SetDeadline(kNoDeadline);

  std::jthread closer([&] {
    std::this_thread::sleep_for(30ms);
    (void)(*l)->Close();
  });
  // The deadline has been lifted, so Close from the other thread is what ends this call. A later
  // Accept fails the same way without anyone to wake it.
  EXPECT_TRUE((*l)->Accept().error().Is(kClosed));
  closer.join();
  EXPECT_TRUE((*l)->Accept().error().Is(kClosed));
}

TEST(TCPListener, PortInUse) {
  auto l = TCPListener::Listen(Loopback(false));
  ASSERT_TRUE(l);
  auto again = TCPListener::Listen((*l)->Addr());
  ASSERT_FALSE(again);
  // Compared up to "bind: " only, since the rest is the system's own text.
  EXPECT_EQ(again.error().Message().rfind("listen tcp " + (*l)->Addr().String() + ": bind: ", 0),
            0u)
      << again.error().Message();
  // The system error must stay reachable inside the wrapped one, so callers can look at it without
  // parsing the message.
  EXPECT_NE(again.error().As<OSError>(), nullptr);
}

TEST(Dialer, RefusedConnection) {
  // Outlives the block below, whose end destroys the listener and leaves a port number that nobody
  // listens on.
  std::uint16_t port;
  {
    auto l = TCPListener::Listen(Loopback(false));
    ASSERT_TRUE(l);
    port = (*l)->Addr().Port();
  }
  auto c = Dialer{}.DialTCP(base::Context::Background(), Loopback(false, port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "dial tcp4 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Dialer, ControlSeesTheSocketBeforeConnectAndCanAbort) {
  auto l6 = TCPListener::Listen(Loopback(true));
  auto l4 = TCPListener::Listen(Loopback(false));
  ASSERT_TRUE(l6 && l4);
  std::vector<std::string> seen;
  Dialer d;
  // Runs once per dial and records the network and address it is given, which the comparison below
  // checks in order.
  d.Control = [&](std::string_view network, const netip::AddrPort& addr,
                  RawSocket s) -> base::Result<void> {
    EXPECT_NE(s, kInvalidSocket);
    seen.push_back(std::string(network) + " " + addr.String());
    return base::Ok();
  };
  // Nobody calls Accept here; the connection completes in the listener's queue.
  ASSERT_TRUE(d.DialTCP(base::Context::Background(), (*l6)->Addr()));
  // IPv4-mapped addresses are dialed as IPv4.
  auto mapped =
      netip::AddrPort(netip::Addr::From16((*l4)->Addr().Addr().As16()), (*l4)->Addr().Port());
  ASSERT_TRUE(d.DialTCP(base::Context::Background(), mapped));
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp6 " + (*l6)->Addr().String(),
                                            "tcp4 " + (*l4)->Addr().String()}));

  // The listener is still up, so the failure can come only from this callback. Its error follows
  // the dial prefix directly, with no "connect:" in between.
  d.Control = [](std::string_view, const netip::AddrPort&, RawSocket) -> base::Result<void> {
    return base::Fail(base::Error("binding to eth9: no such device"));
  };
  auto c = d.DialTCP(base::Context::Background(), (*l4)->Addr());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "dial tcp4 " + (*l4)->Addr().String() + ": binding to eth9: no such device");
}

TEST(Dialer, EndedContextStopsTheDial) {
  auto l = TCPListener::Listen(Loopback(false));
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceled before the dial starts. The listener is reachable, so a dial that ignored the context
  // would succeed.
  cancel();
  auto c = Dialer{}.DialTCP(ctx, (*l)->Addr());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kCanceled)) << c.error().Message();
}

}  // namespace
}  // namespace net
