// TUN devices from /dev/net/tun, inside a network namespace each test makes
// for itself.
#ifdef __linux__

#include "tun/device_linux.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ifconfig/ifconfig.h"
#include "net/conn.h"
#include "packet/packet.h"
#include "support/addrs.h"
#include "support/netns.h"
#include "support/wait.h"
#include "tun/open.h"

namespace tun {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

void inNetns(const std::function<void()>& body) {
  std::string why = netns::Run(body);
  if (!why.empty()) GTEST_SKIP() << why;
}

using testaddrs::A;

// An echo request from `src` to `dst` with identifier 7 and sequence `seq`.
std::vector<std::uint8_t> echo(const netip::Addr& src, const netip::Addr& dst, std::uint8_t seq) {
  const std::uint8_t payload[] = {'p', 'i', 'n', 'g'};
  return packet::EchoRequest(src, dst, 7, seq, payload);
}

// Reads until an ICMP echo reply turns up (the kernel may send other
// packets first, such as IPv6 router solicitations); bounded in count and,
// by closing the device, in time. Reads into `buf`, which the reply's message
// points into.
std::optional<packet::ICMPMessage> readReply(Device& dev, std::vector<std::uint8_t>& buf) {
  auto reply = testwait::Within(
      testwait::kLimit,
      [&]() -> std::optional<packet::ICMPMessage> {
        for (int i = 0; i < 20; ++i) {
          auto n = dev.Read(buf);
          if (!n) return std::nullopt;
          auto m = packet::ICMP(std::span(buf.data(), *n));
          if (m && (m->Message[0] == 0 || m->Message[0] == 129)) return m;
        }
        return std::nullopt;
      },
      [&] { dev.Close(); });
  if (!reply) ADD_FAILURE() << "no echo reply within " << testwait::kLimit.count() << " ms";
  return reply ? *reply : std::nullopt;
}

TEST(TunLinux, PacketsBothWays) {
  inNetns([] {
    auto dev = OpenDevice("vltest0", 1);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ((*dev)->Name(), "vltest0");
    EXPECT_THAT(netns::Sh("ip link show dev vltest0"), HasSubstr(",UP"));
    ASSERT_TRUE(ifconfig::AddAddr("vltest0", *netip::Prefix::Parse("10.9.0.1/24")));
    ASSERT_TRUE(ifconfig::AddAddr("vltest0", *netip::Prefix::Parse("fd09::1/64")));
    ASSERT_TRUE(ifconfig::AddRoute("vltest0", *netip::Prefix::Parse("10.9.0.0/24")));
    ASSERT_TRUE(ifconfig::AddRoute("vltest0", *netip::Prefix::Parse("fd09::/64")));

    std::vector<std::uint8_t> buf(65535);
    // IPv6 first: an IPv6 address must take packets as soon as AddAddr returns.
    for (const auto& [peer, self] :
         {std::pair{A("fd09::2"), A("fd09::1")}, std::pair{A("10.9.0.2"), A("10.9.0.1")}}) {
      SCOPED_TRACE(self.String());
      auto req = echo(peer, self, 1);
      auto w = (*dev)->Write(req);
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ(*w, req.size());
      auto reply = readReply(**dev, buf);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Src, self);
      EXPECT_EQ(reply->Dst, peer);
      EXPECT_EQ(reply->Message[7], 1);  // the sequence number came back
    }
    EXPECT_EQ(*(*dev)->Write({}), 0u);
    EXPECT_THAT(netns::Sh("ip -6 addr show dev vltest0"), Not(HasSubstr("fe80:")));
  });
}

TEST(TunLinux, CloseWakesReadsAndRemovesTheDevice) {
  inNetns([] {
    auto dev = OpenDevice("vltest0", 1);
    ASSERT_TRUE(dev) << dev.error().Message();
    // On a thread of its own that nothing joins: a read that Close does not
    // wake fails the test instead of holding it.
    std::packaged_task<base::Error()> read([d = *dev] {
      std::vector<std::uint8_t> buf(2048);
      for (int i = 0; i < 100; ++i) {  // the kernel may send a few packets of its own
        auto n = d->Read(buf);
        if (!n) return n.error();
      }
      return base::Error("never closed");
    });
    auto blocked = read.get_future();
    std::thread(std::move(read)).detach();
    ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE((*dev)->Close());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(blocked.get().Is(net::kClosed));

    std::vector<std::uint8_t> buf(64);
    auto r = (*dev)->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(net::kClosed));
    auto pkt = echo(A("10.9.0.2"), A("10.9.0.1"), 1);
    auto w = (*dev)->Write(pkt);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(net::kClosed));
    EXPECT_TRUE((*dev)->Close());
    EXPECT_THAT(netns::Sh("ip link show dev vltest0"), Not(HasSubstr("vltest0:")));
  });
}

TEST(TunLinux, AFullQueueIsReportedNotSwallowed) {
  // A datagram socket whose peer reads nothing stands in for a device queue
  // the system has no room in.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  const std::uint8_t filler[256] = {};
  for (int i = 0; i < 100000 && ::send(sv[0], filler, sizeof filler, 0) > 0; ++i) {
  }
  ASSERT_TRUE(errno == EAGAIN || errno == ENOBUFS) << std::strerror(errno);
  auto dev = fromDescriptors("full0", {sv[0]});
  ASSERT_TRUE(dev) << dev.error().Message();
  auto w = (*dev)->Write(echo(A("10.9.0.2"), A("10.9.0.1"), 1));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kQueueFull));
  EXPECT_TRUE((*dev)->Close());
  ::close(sv[1]);
}

TEST(TunLinux, MultiQueue) {
  inNetns([] {
    auto dev = OpenDevice("vltest0", 4);
    ASSERT_TRUE(dev) << dev.error().Message();
    auto queues = Queues(**dev);
    ASSERT_EQ(queues.size(), 4u);
    EXPECT_EQ(queues[0]->Name(), "vltest0");
    EXPECT_THAT(netns::Sh("ip -d link show dev vltest0"), HasSubstr("multi_queue"));
    ASSERT_TRUE(ifconfig::AddAddr("vltest0", *netip::Prefix::Parse("10.9.0.1/24")));
    ASSERT_TRUE(ifconfig::AddRoute("vltest0", *netip::Prefix::Parse("10.9.0.0/24")));

    // A packet written to any queue reaches the system; the answer comes
    // back on one of the queues.
    auto req = echo(A("10.9.0.2"), A("10.9.0.1"), 3);
    ASSERT_TRUE(queues[2]->Write(req));
    std::vector<std::future<bool>> readers;
    for (Device* q : queues) {
      readers.push_back(std::async(std::launch::async, [q] {
        std::vector<std::uint8_t> buf(2048);
        return readReply(*q, buf).has_value();
      }));
    }
    bool answered = false;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!answered && std::chrono::steady_clock::now() < until) {
      for (auto& r : readers) {
        if (r.valid() && r.wait_for(10ms) == std::future_status::ready) answered |= r.get();
      }
    }
    EXPECT_TRUE(answered);
    ASSERT_TRUE((*dev)->Close());  // wakes the readers still waiting
    for (auto& r : readers) {
      if (r.valid()) {
        EXPECT_FALSE(r.get());
      }
    }
  });
}

// The device vltest0 with MTU 1280 and 10.9.0.1/24, as the offload tests
// use it; null (and a failure) when it cannot be made.
std::shared_ptr<Device> offloadDevice() {
  auto opened = OpenDevice("vltest0", 1);
  if (!opened) {
    ADD_FAILURE() << opened.error().Message();
    return nullptr;
  }
  netns::Sh("ip link set dev vltest0 mtu 1280");
  if (!ifconfig::AddAddr("vltest0", *netip::Prefix::Parse("10.9.0.1/24")) ||
      !ifconfig::AddRoute("vltest0", *netip::Prefix::Parse("10.9.0.0/24"))) {
    ADD_FAILURE() << "cannot give vltest0 its address and route";
    return nullptr;
  }
  return *opened;
}

// 10.9.0.host:port.
sockaddr_in tenNine(std::uint8_t host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x0a090000u | host);
  return a;
}

// The packets vltest0 counted in the direction `dir` ("rx" or "tx"): a
// super-packet counts once.
unsigned long linkPackets(const std::string& dir) {
  auto n = netns::Sh("ip -j -s link show dev vltest0 | sed -E 's/.*\"" + dir +
                     "\":\\{\"bytes\":[0-9]+,\"packets\":([0-9]+).*/\\1/'");
  return std::strtoul(n.c_str(), nullptr, 10);
}

// A TCP segment from 10.9.0.2:from to 10.9.0.1:to, with the MSS option when
// `mss`, then `payload`.
std::vector<std::uint8_t> segment(std::uint16_t from, std::uint16_t to, std::uint32_t seq,
                                  std::uint32_t ack, std::uint8_t flags, bool mss,
                                  std::span<const std::uint8_t> payload = {}) {
  const std::size_t tcp = mss ? 24 : 20;
  std::vector<std::uint8_t> p(20 + tcp + payload.size());
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    p[at] = std::uint8_t(v >> 8);
    p[at + 1] = std::uint8_t(v);
  };
  p[0] = 0x45;
  put16(2, p.size());
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[] = {10, 9, 0, 2, 10, 9, 0, 1};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  put16(10, packet::Checksum(std::span(p).first(20)));
  put16(20, from);
  put16(22, to);
  put16(24, seq >> 16);
  put16(26, seq & 0xffff);
  put16(28, ack >> 16);
  put16(30, ack & 0xffff);
  p[32] = std::uint8_t(tcp / 4 << 4);
  p[33] = flags;
  put16(34, 65535);
  if (mss) {
    p[40] = 2;
    p[41] = 4;
    put16(42, 1240);
  }
  std::copy(payload.begin(), payload.end(), p.begin() + std::ptrdiff_t(20 + tcp));
  put16(36, packet::Checksum(std::span(p).subspan(20),
                             packet::PseudoHeaderSum(A("10.9.0.2"), A("10.9.0.1"), 6,
                                                     std::uint32_t(tcp + payload.size()))));
  return p;
}

// A segment of the peer 10.9.0.2:5000 to 10.9.0.1:port.
std::vector<std::uint8_t> peerSegment(std::uint16_t port, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, bool mss) {
  return segment(5000, port, seq, ack, flags, mss);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The kernel's own TCP sends into the device, which takes segmentation
// offload: it hands over super-packets, and what the device reads is valid
// packets within the MTU that carry the bytes sent, in order. The test plays
// the peer: it answers the SYN and acknowledges every segment.
TEST(TunLinux, OffloadCutsTheKernelsSuperPackets) {
  inNetns([] {
    std::shared_ptr<Device> dev = offloadDevice();
    ASSERT_TRUE(dev);

    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to = tenNine(2, 5000);
    ASSERT_NE(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(errno, EINPROGRESS);

    constexpr std::size_t kBytes = 400000;
    std::vector<std::uint8_t> sent(kBytes);
    for (std::size_t i = 0; i < kBytes; i++) sent[i] = std::uint8_t(i * 131 + (i >> 9));
    std::size_t segments = 0;
    auto outcome = testwait::Within(
        testwait::kLimit,
        [&]() -> std::string {
          std::vector<std::uint8_t> buf(65535), got;
          std::uint16_t port = 0;
          std::uint32_t next = 0;
          std::size_t pushed = 0;
          for (int reads = 0; reads < 100000 && got.size() < kBytes; ++reads) {
            while (port != 0 && pushed < kBytes) {
              ssize_t n = ::send(s, sent.data() + pushed, kBytes - pushed, MSG_NOSIGNAL);
              if (n <= 0) break;
              pushed += std::size_t(n);
            }
            auto n = dev->Read(buf);
            if (!n) return "read: " + n.error().Message();
            if (*n > 1280) return "a packet of " + std::to_string(*n) + " bytes";
            std::span<const std::uint8_t> pkt(buf.data(), *n);
            if (*n < 40 || pkt[0] != 0x45 || pkt[9] != 6 || (pkt[22] << 8 | pkt[23]) != 5000)
              continue;
            const std::uint32_t l4 = std::uint32_t(*n - 20);
            if (packet::Checksum(pkt.first(20)) != 0 ||
                packet::Checksum(pkt.subspan(20), packet::PseudoHeaderSum(
                                                      A("10.9.0.1"), A("10.9.0.2"), 6, l4)) != 0) {
              return "a bad checksum";
            }
            const std::uint32_t seq = be32(pkt, 24);
            const std::size_t data = 20 + std::size_t(pkt[32] >> 4) * 4;
            if (pkt[33] & 0x02) {  // SYN
              port = std::uint16_t(pkt[20] << 8 | pkt[21]);
              next = seq + 1;
              (void)dev->Write(peerSegment(port, 1000, next, 0x12, true));
              continue;
            }
            if (data < *n) {
              ++segments;
              if (seq == next) {
                got.insert(got.end(), pkt.begin() + std::ptrdiff_t(data), pkt.end());
                next += std::uint32_t(*n - data);
              }
            }
            (void)dev->Write(peerSegment(port, 1001, next, 0x10, false));
          }
          return got == sent ? "" : "the bytes differ (" + std::to_string(got.size()) + ")";
        },
        [&] { (void)dev->Close(); });
    ::close(s);
    ASSERT_TRUE(outcome) << "not done within " << testwait::kLimit.count() << " ms";
    EXPECT_EQ(*outcome, "");
    // The device counts what the kernel handed it, a super-packet once:
    // fewer than the segments read, so the offload was on.
    EXPECT_LT(linkPackets("tx"), segments);
    // And the device says so, having dropped nothing it could not cut up.
    const Offloads o = dev->Offloads();
    EXPECT_TRUE(o.Segmentation);
    EXPECT_EQ(o.Dropped, 0u);
  });
}

// The other way: the test is a TCP sender whose segments go through the
// device's writer, which joins them into super-packets; the kernel's TCP
// receives every byte in order, and the device counts fewer packets than
// segments, so they were written joined.
TEST(TunLinux, WriterJoinsSegmentsTheKernelTakes) {
  inNetns([] {
    std::shared_ptr<Device> dev = offloadDevice();
    ASSERT_TRUE(dev);

    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in at = tenNine(1, 5000);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(l, 1), 0);

    constexpr std::size_t kBytes = 300000, kSeg = 1200;
    std::vector<std::uint8_t> sent(kBytes);
    for (std::size_t i = 0; i < kBytes; i++) sent[i] = std::uint8_t(i * 131 + (i >> 9));
    std::size_t segments = 0;
    int conn = -1;
    auto outcome = testwait::Within(
        testwait::kLimit,
        [&]() -> std::string {
          const auto w = dev->NewWriter();
          std::vector<std::uint8_t> buf(65535), got(kBytes + 1);
          std::size_t received = 0;
          // Reads until the kernel's segment to port 6000 with `flags`
          // set; returns its sequence and acknowledgement numbers and window.
          struct seen {
            std::uint32_t seq, ack;
            std::size_t window;
          };
          auto await = [&](std::uint8_t flags) -> std::optional<seen> {
            for (int reads = 0; reads < 1000; ++reads) {
              auto n = dev->Read(buf);
              if (!n) return std::nullopt;
              std::span<const std::uint8_t> p(buf.data(), *n);
              if (*n >= 40 && p[0] == 0x45 && p[9] == 6 && (p[22] << 8 | p[23]) == 6000 &&
                  (p[33] & flags) == flags) {
                return seen{be32(p, 24), be32(p, 28), std::size_t(p[34] << 8 | p[35])};
              }
            }
            return std::nullopt;
          };
          (void)dev->Write(segment(6000, 5000, 1000, 0, 0x02, true));
          auto synAck = await(0x12);
          if (!synAck) return "no SYN-ACK";
          const std::uint32_t ack = synAck->seq + 1;
          (void)dev->Write(segment(6000, 5000, 1001, ack, 0x10, false));
          if (!testwait::Eventually([&] {
                conn = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                return conn >= 0;
              })) {
            return "no connection";
          }
          // Go-back-N within the window the kernel offers (it is not
          // scaled): whatever is not acknowledged is sent again.
          std::size_t acked = 0, window = 65535;
          for (int rounds = 0; rounds < 2000 && acked < kBytes; ++rounds) {
            const std::size_t end = std::min(kBytes, acked + window);
            std::size_t at = acked;
            for (; at < end; at += kSeg) {
              const std::size_t n = std::min(kSeg, kBytes - at);
              if (at + n > end) break;
              const std::uint8_t flags = at + n >= end || at + n + kSeg > end ? 0x18 : 0x10;
              if (w->Add(segment(6000, 5000, std::uint32_t(1001 + at), ack, flags, false,
                                 std::span(sent).subspan(at, n))) != 0) {
                return "a packet lost";
              }
              ++segments;
            }
            if (w->Flush() != 0) return "a packet lost";
            auto a = await(0x10);
            if (!a) return "no acknowledgement";
            acked = std::max<std::size_t>(acked, a->ack - 1001);
            window = std::max(kSeg, a->window);
            // What the kernel acknowledged is in the socket already.
            for (;;) {
              ssize_t n = ::recv(conn, got.data() + received, got.size() - received, 0);
              if (n <= 0) break;
              received += std::size_t(n);
            }
          }
          got.resize(received);
          return got == sent ? "" : "the bytes differ";
        },
        [&] { (void)dev->Close(); });
    if (conn >= 0) ::close(conn);
    ::close(l);
    ASSERT_TRUE(outcome) << "not done within " << testwait::kLimit.count() << " ms";
    EXPECT_EQ(*outcome, "");
    EXPECT_LT(linkPackets("rx"), segments / 2);
  });
}

TEST(TunLinux, NameInUse) {
  inNetns([] {
    auto first = OpenDevice("vltest0", 1);
    ASSERT_TRUE(first) << first.error().Message();
    auto second = OpenDevice("vltest0", 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "creating vltest0: device or resource busy");
    auto tooLong = OpenDevice("a-name-too-long-for-linux", 1);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().Message(), "invalid interface name \"a-name-too-long-for-linux\"");
  });
}

}  // namespace
}  // namespace tun

#endif  // __linux__
