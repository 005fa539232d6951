/*
 * Exercises connected UDP and ICMP sockets from the dialer and the batch send and receive calls,
 * over loopback. The far side is a plain socket driven through the sys layer, which polls and
 * waits with bounded retries, so a lost datagram fails a test instead of hanging it. Reads on
 * dialed connections are bounded by deadlines for the same reason.
 */
#include "net/datagram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/sys.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to a loopback port, read and written by the test.
struct peer {
  // Port 0 lets the system pick a free port, so the address to dial is known only after Bind and
  // is read back from the socket.
  explicit peer(const netip::Addr& lo) {
    s = *sys::OpenSocket(lo, false);
    EXPECT_TRUE(sys::Bind(s, netip::AddrPort(lo, 0)));
    addr = *sys::LocalAddr(s);
    waker = *sys::OpenWaker();
  }
  ~peer() {
    sys::CloseSocket(s);
    sys::CloseWaker(waker);
  }
  // Tries 50 times with waits of up to 100 ms, so it gives up after about 5 seconds. The result of
  // RecvFrom has two layers, an error and "nothing there yet"; both lead to another wait.
  std::optional<sys::Datagram> recv(std::vector<std::uint8_t>& buf) {
    for (int i = 0; i < 50; ++i) {
      auto d = sys::RecvFrom(s, buf);
      if (d && *d) return *d;
      (void)sys::Wait(s, false, waker, std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  RawSocket s;
  // Wait takes a waker as well as the socket. Nothing here signals it, so a wait ends through the
  // socket or the timeout.
  RawSocket waker;
  netip::AddrPort addr;
};

TEST(DialUDP, DatagramsBothWays) {
  auto lo = *netip::Addr::Parse("127.0.0.1");
  peer p(lo);
  auto c = DialUDP(base::Context::Background(), p.addr, nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE((*c)->Write(hello));
  std::vector<std::uint8_t> buf(100);
  auto d = p.recv(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 2u);

  // One datagram per read, an empty one included.
  const std::uint8_t reply[] = {'o', 'k'};
  ASSERT_TRUE(sys::SendTo(p.s, reply, d->from));
  // A zero-length datagram must show up as a successful read of 0 bytes, not as an end of stream.
  ASSERT_TRUE(sys::SendTo(p.s, {}, d->from));
  (*c)->SetReadDeadline(Clock::now() + 10s);
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "ok");
  n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  (*c)->SetReadDeadline(Clock::now() + 50ms);
  // Both replies have been read, so this read has nothing to return and must wait out the 50 ms.
  EXPECT_TRUE((*c)->Read(buf).error().Is(kTimeout));
}

TEST(DialUDP, ControlRunsAndErrorsNameTheDial) {
  std::string seen;
  // The callback's error aborts the dial, so nobody needs to listen on the port. The IPv4-mapped
  // target is turned into plain IPv4 before the callback sees it, which is why both the network
  // name and the address below are the IPv4 ones.
  ControlFunc control = [&](std::string_view network, const netip::AddrPort& a,
                            RawSocket) -> base::Result<void> {
    seen = std::string(network) + " " + a.String();
    return base::Fail(base::Error("no"));
  };
  auto c = DialUDP(base::Context::Background(), *netip::AddrPort::Parse("[::ffff:127.0.0.1]:53"),
                   control);
  ASSERT_FALSE(c);
  EXPECT_EQ(seen, "udp4 127.0.0.1:53");
  EXPECT_EQ(c.error().Message(), "dial udp4 127.0.0.1:53: no");
}

// An echo request to loopback through a raw or ping socket: the reply comes
// back as a bare ICMP message with the identifier the request carried.
TEST(DialICMP, EchoToLoopback) {
  auto c = DialICMP(base::Context::Background(), *netip::Addr::Parse("127.0.0.1"), nullptr);
  // Opening an ICMP socket can need privileges or system settings the test machine lacks, so a
  // refusal skips the test.
  if (!c) GTEST_SKIP() << "no ICMP sockets here: " << c.error().Message();
  // Type 8 (echo request), code 0, a two-byte checksum, identifier 0x1234, sequence number 9, then
  // the payload. The checksum bytes must be zero while the sum is taken.
  std::vector<std::uint8_t> req = {8, 0, 0, 0, 0x12, 0x34, 0, 9, 'p', 'i', 'n', 'g'};
  std::uint32_t sum = 0;
  // Adds the message up as big-endian 16-bit words; its length must be even, as i + 1 is read too.
  // Here 0x0800 + 0x1234 + 0x0009 + 0x7069 + 0x6e67 gives 0xf90d, whose complement 0x06f2 is
  // stored as the bytes 06 f2.
  for (std::size_t i = 0; i < req.size(); i += 2) sum += std::uint32_t(req[i] << 8 | req[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  req[2] = std::uint8_t(~sum >> 8);
  req[3] = std::uint8_t(~sum);
  ASSERT_TRUE((*c)->Write(req));
  (*c)->SetReadDeadline(Clock::now() + 10s);
  std::vector<std::uint8_t> buf(2048);
  // A raw socket also sees the request itself go by.
  for (int i = 0; i < 5; ++i) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    // Type 0 is an echo reply; anything else is passed over. Type and checksum differ between
    // request and reply, so the comparison starts at byte 4 with the identifier, sequence number
    // and payload.
    if (*n >= 8 && buf[0] == 0) {
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 4, buf.begin() + *n),
                std::vector<std::uint8_t>(req.begin() + 4, req.end()));
      return;
    }
  }
  ADD_FAILURE() << "no echo reply";
}

// Datagrams sent and received many per call arrive whole, in order, with
// their sender; one longer than its slot is reported cut.
TEST(Batch, ManyDatagramsPerCall) {
  auto lo = *netip::Addr::Parse("127.0.0.1");
  peer a(lo), b(lo);
  constexpr std::size_t kCount = 40;
  std::vector<std::vector<std::uint8_t>> sent;
  // Sizes run from 1 to 1 + 39 * 30 = 1171 bytes, all below the 1500-byte slots, and each datagram
  // is filled with its own index, so a mix-up of order, length or content shows in the final
  // comparison.
  for (std::size_t i = 0; i < kCount; ++i) sent.emplace_back(1 + i * 30, std::uint8_t(i));
  std::vector<sys::OutDatagram> out;
  for (const auto& d : sent) out.push_back({d, b.addr});
  std::size_t done = 0;
  for (int tries = 0; tries < 50 && done < kCount; ++tries) {
    // One call may take fewer datagrams than offered, so the next try starts after those already
    // sent.
    auto n = sys::SendBatch(a.s, std::span(out).subspan(done), false);
    ASSERT_TRUE(n) << n.error().Message();
    done += *n;
  }
  ASSERT_EQ(done, kCount);

  std::vector<std::uint8_t> slots(16 * 1500);
  std::vector<sys::InDatagram> in(16);
  // The slots share one block, slot i starting at byte i * 1500. With 16 slots, 40 datagrams need
  // at least three calls, and the slots are reused, so the data is copied out before the next
  // call.
  for (std::size_t i = 0; i < in.size(); ++i) in[i].buf = std::span(slots).subspan(i * 1500, 1500);
  std::vector<std::vector<std::uint8_t>> got;
  for (int tries = 0; tries < 50 && got.size() < kCount; ++tries) {
    auto n = sys::RecvBatch(b.s, in);
    ASSERT_TRUE(n) << n.error().Message();
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(in[i].from, a.addr);
      EXPECT_FALSE(in[i].truncated);
      got.emplace_back(in[i].buf.begin(), in[i].buf.begin() + std::ptrdiff_t(in[i].size));
    }
    // A count of 0 means nothing has arrived yet, which is not an error.
    if (*n == 0) (void)sys::Wait(b.s, false, b.waker, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, sent);

#ifndef _WIN32  // Winsock fails the receive of a datagram longer than the buffer
  std::vector<std::uint8_t> big(3000, 7);
  const sys::OutDatagram one[] = {{big, b.addr}};
  ASSERT_EQ(sys::SendBatch(a.s, one, false).value_or(0), 1u);
  std::size_t n = 0;
  for (int tries = 0; tries < 50 && n == 0; ++tries) {
    n = sys::RecvBatch(b.s, in).value_or(0);
    if (n == 0) (void)sys::Wait(b.s, false, b.waker, std::chrono::milliseconds(100));
  }
  ASSERT_EQ(n, 1u);
  EXPECT_TRUE(in[0].truncated);
  // The size is what was kept in the slot, not the 3000 bytes that were sent.
  EXPECT_EQ(in[0].size, 1500u);
#endif
}

}  // namespace
}  // namespace net
