// The packet path: drop reasons in their order, MSS clamping on HTTP/3
// sessions only, ICMP answers written back, and the receiving side's counters.
#include "engine/packet_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"

namespace enginetest {
namespace {

using engine::packetPath;

// Publishes a new session box on the path. The FakeSession inside shares s with the test, so s->q
// can still be read after the path has taken the session. Calling it again replaces the current
// session.
void connect(packetPath& path, const std::shared_ptr<FakeSessionState>& s, bool clamp) {
  path.cur.Store(std::make_shared<const packetPath::sessionBox>(
      packetPath::sessionBox{std::make_shared<FakeSession>(s), clamp}));
}

void allow(packetPath& path) {
  path.allowSrc.Store(std::make_shared<const std::vector<netip::Prefix>>(
      std::vector<netip::Prefix>{P("10.8.0.2/32"), P("fd00::/64")}));
}

// Builds an IPv6 packet of `size` bytes, at least 40. The length field leaves out the 40-byte
// header, so the default 60 is written as 20; a smaller size would wrap the field and copy
// addresses past the end.
Bytes IPv6(std::string_view src, std::string_view dst, std::size_t size = 60) {
  Bytes p(size);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>((size - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(size - 40);
  p[6] = 17;
  auto s = A(src).As16(), d = A(dst).As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

// The MSS value sits after 20 bytes of IP header, 20 of TCP header and 2 of option kind and
// length, so at offset 42, high byte first.
std::uint16_t mssOf(const Bytes& syn) {
  return static_cast<std::uint16_t>(syn[42] << 8 | syn[43]);
}

bool tcpChecksumOK(const Bytes& p) {
  const auto sum = packet::PseudoHeaderSum(A("10.8.0.2"), A("198.51.100.7"), 6, p.size() - 20);
  return packet::Checksum(std::span(p).subspan(20), sum) == 0;
}

TEST(PacketPath, EachPacketCountsUnderTheFirstReasonThatApplies) {
  enum Session { kNone, kUp, kEnding };
  struct Case {
    std::string name;
    Bytes pkt;
    bool allowed;
    Session session;
    engine::Drops want;
    std::uint64_t sent;
  };
  Bytes version5 = IPv4("10.8.0.2", "198.51.100.7", 40);
  // The high four bits hold the version, now 5; the low four still give a 20-byte header, so the
  // version alone makes this packet malformed.
  version5[0] = 0x55;
  // IPv4() writes addresses up to offset 20 and can't build anything shorter, so a full header is
  // made first and then loses its last byte.
  Bytes short19 = IPv4("10.8.0.2", "198.51.100.7", 20);
  short19.pop_back();
  const std::vector<Case> cases = {
      {"10 bytes", Bytes(10, 0x45), true, kUp, {.Malformed = 1}, 0},
      {"IPv4 of 19 bytes", short19, true, kUp, {.Malformed = 1}, 0},
      {"version 5", version5, true, kUp, {.Malformed = 1}, 0},
      {"not ours, session up", IPv4("10.9.0.2", "198.51.100.7"), true, kUp, {.NotOurs = 1}, 0},
      {"not ours, no session", IPv4("10.9.0.2", "198.51.100.7"), true, kNone, {.NotOurs = 1}, 0},
      {"no device addresses yet",
       IPv4("10.8.0.2", "198.51.100.7"),
       false,
       kNone,
       {.NotOurs = 1},
       0},
      {"ours, no session", IPv4("10.8.0.2", "198.51.100.7"), true, kNone, {.Disconnected = 1}, 0},
      {"session ending", IPv4("10.8.0.2", "198.51.100.7"), true, kEnding, {.SessionEnding = 1}, 0},
      {"IPv6 sent", IPv6("fd00::9", "2001:db8::1"), true, kUp, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packetPath path;
    FakeDevice dev("tun0");
    auto sess = NewSession();
    // An ending session is still the current one, but its writes fail. That is what separates
    // SessionEnding from Disconnected, where no session is stored at all.
    sess->failWrites = c.session == kEnding;
    if (c.allowed) allow(path);
    if (c.session != kNone) connect(path, sess, false);
    packetPath::view v(path);
    Bytes pkt = c.pkt;
    path.forward(v, dev, pkt);
    const auto st = path.Stats();
    EXPECT_EQ(st.Drops, c.want);
    EXPECT_EQ(st.Dropped, c.want.Total());
    EXPECT_EQ(st.TxPackets, c.sent);
    EXPECT_EQ(st.TxBytes, c.sent * pkt.size());
    EXPECT_EQ(sess->q.WaitRecorded(c.sent).size(), c.sent);
  }
}

// An MSS of 1460 is lowered to 1117 when clamping is on, 1000 is already below that and stays, and
// without clamping 1460 passes unchanged. The checksum is verified in each case, so a rewritten
// MSS needs a matching checksum.
TEST(PacketPath, SYNsAreClampedOnHTTP3SessionsOnly) {
  struct Case {
    bool clamp;
    std::uint16_t mss, want;
  };
  for (const auto& c :
       std::vector<Case>{{true, 1460, 1117}, {true, 1000, 1000}, {false, 1460, 1460}}) {
    SCOPED_TRACE(testing::Message() << "clamp " << c.clamp << " mss " << c.mss);
    packetPath path;
    FakeDevice dev("tun0");
    auto sess = NewSession();
    allow(path);
    connect(path, sess, c.clamp);
    packetPath::view v(path);
    Bytes syn = SYN("10.8.0.2", "198.51.100.7", c.mss);
    path.forward(v, dev, syn);
    const auto sent = sess->q.WaitRecorded(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(mssOf(sent[0]), c.want);
    EXPECT_TRUE(tcpChecksumOK(sent[0]));
  }
}

TEST(PacketPath, AnICMPAnswerFromTheSessionGoesBackToTheDevice) {
  packetPath path;
  FakeDevice dev("tun0");
  auto sess = NewSession();
  // Whatever bytes a write returns go to the device. The packet that caused the answer then counts
  // neither as sent nor as dropped, as the zero counters below show.
  sess->reply = IPv4("198.51.100.7", "10.8.0.2", 56);
  allow(path);
  connect(path, sess, true);
  packetPath::view v(path);
  Bytes big = IPv4("10.8.0.2", "198.51.100.7", 1400);
  path.forward(v, dev, big);
  EXPECT_THAT(dev.q.WaitRecorded(1), testing::ElementsAre(sess->reply));
  const auto st = path.Stats();
  EXPECT_EQ(st.TxPackets, 0u);
  EXPECT_EQ(st.Dropped, 0u);
}

TEST(PacketPath, AReplacedSessionIsSeenByTheNextPacket) {
  packetPath path;
  FakeDevice dev("tun0");
  auto first = NewSession(), second = NewSession();
  allow(path);
  connect(path, first, false);
  // One view serves all three packets, so it must notice a change of session by itself. The packet
  // after Take() finds none and counts as Disconnected.
  packetPath::view v(path);
  Bytes p = IPv4("10.8.0.2", "198.51.100.7");
  path.forward(v, dev, p);
  connect(path, second, false);
  path.forward(v, dev, p);
  path.cur.Take();
  path.forward(v, dev, p);
  EXPECT_EQ(first->q.WaitRecorded(1).size(), 1u);
  EXPECT_EQ(second->q.WaitRecorded(1).size(), 1u);
  EXPECT_EQ(path.Stats().Drops.Disconnected, 1u);
}

TEST(PacketPath, ToDeviceCountsWhatTheServerSentAndWhatTheDeviceRefused) {
  packetPath path;
  FakeDevice dev("tun0");
  auto sess = NewSession();
  sess->q.Push(IPv4("198.51.100.7", "10.8.0.2", 60));
  sess->q.Push(IPv4("198.51.100.7", "10.8.0.2", 80));
  const base::Error gone("server went away");
  sess->q.End(gone);
  FakeSession s(sess);
  // Packets queued before the end are still delivered, and toDevice then returns the error that
  // ended the session.
  EXPECT_TRUE(path.toDevice(s, dev).SameAs(gone));
  EXPECT_EQ(dev.q.WaitRecorded(2).size(), 2u);

  auto again = NewSession();
  again->q.Push(IPv4("198.51.100.7", "10.8.0.2", 40));
  again->q.Push(IPv4("198.51.100.7", "10.8.0.2", 40));
  again->q.End(gone);
  // From here the device refuses writes. Received counters still include those packets: 60 + 80 +
  // 40 + 40 = 220 bytes in 4 packets, of which 2 count under DeviceWrite.
  dev.writeError = tun::kQueueFull;
  FakeSession s2(again);
  path.toDevice(s2, dev);

  // Each refused packet counts, also when they went to the device together.
  const auto st = path.Stats();
  EXPECT_EQ(st.RxPackets, 4u);
  EXPECT_EQ(st.RxBytes, 220u);
  EXPECT_EQ(st.Drops.DeviceWrite, 2u);
  EXPECT_EQ(st.Dropped, 2u);
}

// Packets that arrived together reach the device's writer together, and
// what it holds back goes out before the receiver waits for more.
TEST(PacketPath, ToDeviceFlushesEachBatchBeforeWaiting) {
  packetPath path;
  FakeDevice dev("tun0");
  auto sess = NewSession();
  for (int i = 0; i < 3; ++i) sess->q.Push(IPv4("198.51.100.7", "10.8.0.2", 60));
  FakeSession s(sess);
  // toDevice blocks while the session has nothing to read, so it needs its own thread. The three
  // packets are queued before it starts and so form a single batch.
  std::thread receiver([&] { path.toDevice(s, dev); });
  EXPECT_THAT(dev.WaitFlushes(1), ::testing::ElementsAre(3u));
  sess->q.Push(IPv4("198.51.100.7", "10.8.0.2", 60));
  EXPECT_THAT(dev.WaitFlushes(2), ::testing::ElementsAre(3u, 1u));
  // Ending the queue is what makes toDevice return; without it the join would hang.
  sess->q.End(kFakeClosed);
  receiver.join();
  EXPECT_EQ(dev.q.WaitRecorded(4).size(), 4u);
  EXPECT_EQ(path.Stats().RxPackets, 4u);
}

TEST(PacketPath, FromDeviceForwardsUntilTheDeviceCloses) {
  packetPath path;
  FakeDevice dev("tun0");
  auto sess = NewSession();
  allow(path);
  connect(path, sess, false);
  dev.q.Push(IPv4("10.8.0.2", "198.51.100.7", 70));
  dev.q.Push(Bytes(3, 0));
  std::thread reader([&] { path.fromDevice(dev); });
  // This waits for the valid packet alone. The three-byte one may still be queued when the device
  // closes, and the Malformed count of 1 needs it to be read all the same.
  EXPECT_EQ(sess->q.WaitRecorded(1).size(), 1u);
  dev.Close();
  reader.join();
  const auto st = path.Stats();
  EXPECT_EQ(st.TxPackets, 1u);
  EXPECT_EQ(st.TxBytes, 70u);
  EXPECT_EQ(st.Drops.Malformed, 1u);
}

}  // namespace
}  // namespace enginetest
