/*
 * Tests capsule framing from both sides: the bytes AppendDatagram writes, what Read returns from a
 * stream, and what PacketBuffered says about bytes already at hand. Read gets its input through
 * Stream, which fills a pipe and closes the writing end, so a test sees the end of input right
 * after its bytes. Read's caller owns the buffer, and the returned value points into it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capsule/capsule.h"
#include "net/bufreader.h"
#include "net/pipe.h"
#include "varint/varint.h"

namespace capsule {
namespace {

TEST(AppendDatagram, FramesAPacketWithContextIDZero) {
  std::vector<std::uint8_t> packet(1280, 0xab);
  std::vector<std::uint8_t> out = {0x99};  // appends after what is there
  AppendDatagram(out, packet);
  ASSERT_EQ(out.size(), 1u + 1284u);
  // After the old 0x99 come type 0, the two-byte length 0x4501 and Context ID 0. The length is
  // 0x0501 = 1281, the packet plus its Context ID, so the frame takes 1 + 2 + 1 + 1280 = 1284
  // bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 5),
            (std::vector<std::uint8_t>{0x99, 0x00, 0x45, 0x01, 0x00}));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin() + 5));
}

// A reader over the given bytes; the writing end is closed after them.
struct Stream {
  explicit Stream(const std::vector<std::uint8_t>& bytes) {
    // Everything is written before anyone reads, so the pipe is given room for all of it; the
    // extra byte keeps the size above zero for empty input.
    auto [w, r] = net::Pipe(bytes.size() + 1);
    EXPECT_TRUE(w->Write(bytes));
    EXPECT_TRUE(w->Close());
    conn = std::move(r);
    reader = std::make_unique<net::BufReader>(*conn);
  }
  // Declared before reader, which refers to it, so that reader is destroyed first.
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<net::BufReader> reader;
};

TEST(Read, ReadsCapsulesAndKeepsTheLargerBuffer) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> big(kMaxValue, 7);
  AppendCapsule(bytes, 0x1234, std::vector<std::uint8_t>{1, 2, 3});
  AppendCapsule(bytes, kDNSAssign, big);
  AppendCapsule(bytes, kAddressRequest, {});
  Stream s(bytes);

  std::vector<std::uint8_t> buf(16);
  const std::uint8_t* small = buf.data();
  auto c = Read(*s.reader, buf);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->type, 0x1234u);
  EXPECT_EQ(std::vector<std::uint8_t>(c->value.begin(), c->value.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(c->value.data(), small);  // read into the given buffer

  // This read replaces the storage behind the first value, so that value had to be checked before
  // it.
  c = Read(*s.reader, buf);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->type, kDNSAssign);
  EXPECT_EQ(buf.size(), kMaxValue);  // replaced by one of exactly the length
  EXPECT_TRUE(std::equal(big.begin(), big.end(), c->value.begin(), c->value.end()));

  // An empty value needs no room, and the grown buffer is kept and not shrunk.
  c = Read(*s.reader, buf);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, kAddressRequest);
  EXPECT_TRUE(c->value.empty());
  EXPECT_EQ(buf.size(), kMaxValue);

  EXPECT_TRUE(Read(*s.reader, buf).error().SameAs(net::kEOF));  // ends between capsules
}

TEST(Read, Errors) {
  auto cut = [](std::vector<std::uint8_t> b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  // The capsule has 4 + 2 + 300 = 306 bytes, which sets the cuts below: dropping 301 leaves the
  // type and half the length, 302 the type alone, 304 half the type.
  std::vector<std::uint8_t> one;
  AppendCapsule(one, kDNSAssign, std::vector<std::uint8_t>(300, 1));  // 4-byte type, 2-byte length
  std::vector<std::uint8_t> tooLarge;
  varint::Append(tooLarge, kAddressAssign);
  varint::Append(tooLarge, kMaxValue + 1);
  // The value is present in full, so the error must come from the declared length and not from the
  // stream ending early.
  tooLarge.resize(tooLarge.size() + kMaxValue + 1);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    base::Error want;
    std::string message;
  } cases[] = {
      {"inside the value", cut(one, 1), net::kUnexpectedEOF, "unexpected EOF"},
      {"inside the length", cut(one, 301), net::kUnexpectedEOF, "unexpected EOF"},
      {"after the type", cut(one, 302), net::kUnexpectedEOF, "unexpected EOF"},
      {"inside the type", cut(one, 304), net::kUnexpectedEOF, "unexpected EOF"},
      {"too large", tooLarge, kTooLarge, "capsule: too large: type 0x1, 65601 bytes"},
  };
  for (const auto& c : cases) {
    Stream s(c.bytes);
    std::vector<std::uint8_t> buf;
    auto r = Read(*s.reader, buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

// Whether read-ahead bytes start with a whole packet: only a DATAGRAM capsule
// with Context ID 0 that is there to the last byte counts.
TEST(PacketBuffered, OnlyAWholePacket) {
  using Bytes = std::vector<std::uint8_t>;
  Bytes packet(300, 0x45);
  Bytes whole;
  AppendDatagram(whole, packet);
  Bytes thenMore = whole;
  AppendCapsule(thenMore, kAddressAssign, Bytes{});
  // The value starts with Context ID 1; the capsule is otherwise a complete datagram.
  Bytes otherContext;
  AppendCapsule(otherContext, kDatagram, Bytes{1, 0x45});
  Bytes address;
  AppendCapsule(address, kAddressAssign, Bytes(8, 0));
  // A datagram of length 0 has no room even for the Context ID.
  Bytes emptyValue = {0x00, 0x00};
  Bytes tooLarge = {0x00, 0x80, 0x01, 0x00, 0x41};  // 65601 bytes: never read
  // The header and value need 1 + 4 + 65601 = 65606 bytes. With 70000 there, only the size limit
  // can make the answer false.
  tooLarge.resize(70000);
  const struct {
    const char* name;
    Bytes bytes;
    bool want;
  } cases[] = {
      {"nothing", {}, false},
      {"a whole packet", whole, true},
      {"a packet, then more", thenMore, true},
      {"one byte short", Bytes(whole.begin(), whole.end() - 1), false},
      {"the type alone", {0x00}, false},
      {"half a length", {0x00, 0x41}, false},
      {"another context", otherContext, false},
      {"another capsule", address, false},
      {"an empty value", emptyValue, false},
      {"too large", tooLarge, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketBuffered(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace capsule
