// TUN devices from /dev/net/tun, inside a network namespace each test makes
// for itself.
#ifdef __linux__

#include "tun/device_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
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
