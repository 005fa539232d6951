/*
 * Checks the HTTP/2 framer and its HPACK coder from both sides. Frames are either written by one
 * Framer and read by another across an in-memory pipe, or assembled byte by byte with `raw` and
 * `block` and fed to a reading Framer through `Fed`. In the second form all input is written and
 * the write end closed before the first read, so a test runs on one thread and running out of
 * input shows up as an end-of-stream error. Malformed input is judged by the connection error code
 * that the failed read carries. The last tests drive Encoder and Decoder directly, where blocks
 * have to be decoded in the order they were encoded.
 */
#include "http2/framer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "http2/hpack.h"
#include "net/bufreader.h"
#include "net/pipe.h"

namespace http2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the nine-byte frame header by hand, then appends the payload. `length` goes out as given
// and is not compared with the payload; only its low 24 bits fit in the header.
Bytes raw(FrameType type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload,
          std::uint32_t length) {
  // Each cast keeps the low eight bits, which gives big-endian order: a length of 16385 (0x4001)
  // becomes 00 40 01.
  Bytes b = {std::uint8_t(length >> 16),
             std::uint8_t(length >> 8),
             std::uint8_t(length),
             std::uint8_t(type),
             flags,
             std::uint8_t(stream >> 24),
             std::uint8_t(stream >> 16),
             std::uint8_t(stream >> 8),
             std::uint8_t(stream)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes raw(FrameType type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload = {}) {
  return raw(type, flags, stream, payload, std::uint32_t(payload.size()));
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A new Encoder for each call means the block can refer only to the static table and to entries it
// adds itself, so it decodes without any earlier block.
Bytes block(std::vector<HeaderField> fields) {
  Encoder enc;
  Bytes out;
  EXPECT_TRUE(enc.Encode(fields, out));
  return out;
}

// A pipe whose far end has received `bytes` and then been closed.
struct Fed {
  // The whole input is written before anyone reads, on the same thread, so the write has to finish
  // without a reader. The longest input here is one DATA frame of 100000 + 9 bytes, well under 1
  // << 20.
  explicit Fed(const Bytes& bytes) {
    auto [a, b] = net::Pipe(1 << 20);
    in = std::move(a);
    out = std::move(b);
    EXPECT_TRUE(out->Write(bytes));
    EXPECT_TRUE(out->Close());
  }
  // Tests pass `*in.in` to the Framer while ownership stays here, so a Fed is declared before its
  // Framer and outlives it.
  std::unique_ptr<net::Conn> in, out;
};

// Writes one frame after another, closes, then reads them back. The reads depend on the order of
// the writes, so a frame added above needs its checks at the same position below.
TEST(Framer, WrittenFramesReadBack) {
  auto [a, b] = net::Pipe(1 << 20);
  Framer w(*a), r(*b);
  const Bytes payload = {1, 2, 3, 4, 5};
  const std::array<std::uint8_t, 8> ping = {1, 2, 3, 4, 5, 6, 7, 8};
  const Setting settings[] = {{SettingID::kEnablePush, 0},
                              {SettingID::kInitialWindowSize, 1 << 20}};
  // Even Huffman-coded at 7 bits per 'v' the value takes 17500 bytes, more than the 16384 that one
  // frame holds by default.
  const std::string big(20000, 'v');  // forces CONTINUATION frames
  Encoder enc;
  Bytes hb;
  ASSERT_TRUE(enc.Encode(std::vector<HeaderField>{{":status", "200"}, {"x-big", big}}, hb));

  ASSERT_TRUE(w.WriteData(1, true, payload));
  ASSERT_TRUE(w.WriteDataPadded(3, false, payload, 7));
  ASSERT_TRUE(w.WriteSettings(settings));
  ASSERT_TRUE(w.WriteSettingsAck());
  ASSERT_TRUE(w.WritePing(true, ping));
  ASSERT_TRUE(w.WriteGoAway(5, kEnhanceYourCalm, payload));
  ASSERT_TRUE(w.WriteWindowUpdate(0, 983041));
  ASSERT_TRUE(w.WriteRSTStream(1, kCancel));
  ASSERT_TRUE(w.WriteHeaderBlock(1, true, hb));
  // A type the protocol does not define, with all flags set: the reader is expected to hand it
  // over with its payload rather than fail.
  ASSERT_TRUE(w.WriteRawFrame(FrameType(0x42), 0xff, 9, payload));
  // A PRIORITY payload is exactly five bytes, a four-byte stream dependency and a weight; four
  // bytes are refused in the malformed cases.
  ASSERT_TRUE(w.WriteRawFrame(FrameType::kPriority, 0, 3, Bytes{0, 0, 0, 1, 16}));
  ASSERT_TRUE(a->Close());

  auto f = r.ReadFrame();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->type, FrameType::kData);
  EXPECT_EQ((*f)->streamID, 1u);
  EXPECT_TRUE((*f)->Has(kFlagEndStream));
  EXPECT_EQ(Bytes((*f)->data.begin(), (*f)->data.end()), payload);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->streamID, 3u);
  // 1 + 5 + 7 = 13: `length` keeps the size on the wire, while `data` below has the padding
  // stripped.
  EXPECT_EQ((*f)->length, 13u);  // pad length byte, payload, padding
  EXPECT_EQ(Bytes((*f)->data.begin(), (*f)->data.end()), payload);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ((*f)->settings.size(), 2u);
  EXPECT_EQ((*f)->settings[1].id, SettingID::kInitialWindowSize);
  EXPECT_EQ((*f)->settings[1].value, 1u << 20);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->type, FrameType::kSettings);
  EXPECT_TRUE((*f)->Has(kFlagAck));

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->type, FrameType::kPing);
  EXPECT_TRUE((*f)->Has(kFlagAck));
  EXPECT_EQ(Bytes((*f)->data.begin(), (*f)->data.end()), Bytes(ping.begin(), ping.end()));

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->lastStreamID, 5u);
  EXPECT_EQ((*f)->errorCode, kEnhanceYourCalm);
  // The debug data is what remains of a GOAWAY payload after the four-byte last stream ID and the
  // four-byte error code.
  EXPECT_EQ(Bytes((*f)->data.begin(), (*f)->data.end()), payload);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->increment, 983041u);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->errorCode, kCancel);
  EXPECT_EQ((*f)->errorCode.String(), "CANCEL");

  f = r.ReadFrame();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->type, FrameType::kHeaders);
  EXPECT_TRUE((*f)->Has(kFlagEndStream));
  // One ReadFrame call returns the whole header block. The HEADERS frame on the wire cannot carry
  // END_HEADERS, since CONTINUATIONs follow it, so the flag and the length checked here describe
  // the joined result.
  EXPECT_TRUE((*f)->Has(kFlagEndHeaders));
  EXPECT_EQ((*f)->length, hb.size());
  EXPECT_EQ((*f)->headers.Pseudo(":status"), "200");
  EXPECT_EQ((*f)->headers.Regular("x-big"), big);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::uint8_t((*f)->type), 0x42);
  EXPECT_EQ(Bytes((*f)->data.begin(), (*f)->data.end()), payload);

  f = r.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->type, FrameType::kPriority);

  f = r.ReadFrame();
  ASSERT_FALSE(f);
  // A close between two frames is a plain EOF; a close within a frame or an open header block
  // gives kUnexpectedEOF instead, as a later test checks.
  EXPECT_TRUE(f.error().Is(net::kEOF));
}

TEST(Framer, PaddedAndPrioritisedHeadersAndPushPromise) {
  Bytes hb = block({{":status", "103"}, {"link", "</a>"}});
  // Pad length 3, a four-byte dependency on stream 7, weight byte 200, the header block, then the
  // three bytes of padding. The reader must drop both ends before HPACK sees the block.
  Bytes headers = Bytes{3, 0, 0, 0, 7, 200} + hb + Bytes{0, 0, 0};
  Bytes push = Bytes{0, 0, 0, 2} + block({{":method", "GET"}});
  // The cut after five bytes leaves the four-byte promised stream ID and one byte of the block in
  // PUSH_PROMISE. The CONTINUATION carries the rest, which may be empty as `:method: GET` can be a
  // single index byte, and ends the block.
  Fed in(raw(FrameType::kHeaders, kFlagPadded | kFlagPriority | kFlagEndHeaders, 1, headers) +
         raw(FrameType::kPushPromise, 0, 1, Bytes(push.begin(), push.begin() + 5)) +
         raw(FrameType::kContinuation, kFlagEndHeaders, 1, Bytes(push.begin() + 5, push.end())));
  Framer r(*in.in);
  auto f = r.ReadFrame();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->headers.Pseudo(":status"), "103");
  EXPECT_EQ((*f)->headers.Regular("link"), "</a>");
  // Regular does not find pseudo-fields, even when asked for one by its exact name.
  EXPECT_FALSE((*f)->headers.Regular(":status"));
  f = r.ReadFrame();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->type, FrameType::kPushPromise);
  EXPECT_EQ((*f)->promisedStreamID, 2u);
  EXPECT_EQ((*f)->headers.Pseudo(":method"), "GET");
}

// HEADERS and CONTINUATIONs of 16000 bytes carrying 90000 bytes of fields.
Bytes oversizedHeaderBlock() {
  // HTTP/2 counts name + value + 32 bytes per field: two fields make 60066, and the third brings
  // the list to 90099, past the limit of 65536.
  const std::string big(30000, 'x');
  Bytes hb = block({{"a", big}, {"b", big}, {"c", big}});
  // Pieces of 16000 bytes stay under the 16384 read limit, so no single frame can be refused for
  // its size.
  Bytes bytes = raw(FrameType::kHeaders, 0, 1, Bytes(hb.begin(), hb.begin() + 16000));
  for (std::size_t off = 16000; off < hb.size(); off += 16000) {
    std::size_t end = std::min(hb.size(), off + 16000);
    // Only the piece that reaches the end of the block carries END_HEADERS, also when the block is
    // an exact multiple of 16000.
    bytes = bytes + raw(FrameType::kContinuation, end == hb.size() ? kFlagEndHeaders : 0, 1,
                        Bytes(hb.begin() + off, hb.begin() + end));
  }
  return bytes;
}

TEST(Framer, RefusesMalformedFrames) {
  const Bytes hb = block({{":status", "200"}});
  // Many cases sit one step outside a limit: 16385 bytes against 16384, a window of 2^31 against
  // 2^31 - 1, MAX_FRAME_SIZE 16383 and 2^24 around the valid 16384 to 16777215. A SETTINGS entry
  // is a two-byte ID and a four-byte value. In the HPACK cases, ff 7f decodes to index 127 + 127 =
  // 254, where no entry exists, and 40 05 announces a five-byte name that never comes.
  struct Case {
    const char* name;
    Bytes bytes;
    ErrCode code;
  } cases[] = {
      {"frame over the read limit", raw(FrameType::kData, 0, 1, Bytes(16385)), kFrameSizeError},
      {"DATA on stream 0", raw(FrameType::kData, 0, 0, Bytes{1}), kProtocolError},
      {"padding longer than payload", raw(FrameType::kData, kFlagPadded, 1, Bytes{3, 1, 2}),
       kProtocolError},
      {"padded without pad length", raw(FrameType::kData, kFlagPadded, 1), kProtocolError},
      {"HEADERS on stream 0", raw(FrameType::kHeaders, kFlagEndHeaders, 0, hb), kProtocolError},
      {"HEADERS priority cut short", raw(FrameType::kHeaders, kFlagPriority, 1, Bytes{0, 0}),
       kFrameSizeError},
      {"PRIORITY of 4 bytes", raw(FrameType::kPriority, 0, 1, Bytes(4)), kFrameSizeError},
      {"RST_STREAM of 3 bytes", raw(FrameType::kRSTStream, 0, 1, Bytes(3)), kFrameSizeError},
      {"RST_STREAM on stream 0", raw(FrameType::kRSTStream, 0, 0, Bytes(4)), kProtocolError},
      {"SETTINGS of 5 bytes", raw(FrameType::kSettings, 0, 0, Bytes(5)), kFrameSizeError},
      {"SETTINGS ACK with payload", raw(FrameType::kSettings, kFlagAck, 0, Bytes(6)),
       kFrameSizeError},
      {"SETTINGS on stream 1", raw(FrameType::kSettings, 0, 1), kProtocolError},
      {"ENABLE_PUSH 2", raw(FrameType::kSettings, 0, 0, Bytes{0, 2, 0, 0, 0, 2}), kProtocolError},
      {"ENABLE_CONNECT_PROTOCOL 2", raw(FrameType::kSettings, 0, 0, Bytes{0, 8, 0, 0, 0, 2}),
       kProtocolError},
      {"INITIAL_WINDOW_SIZE 2^31", raw(FrameType::kSettings, 0, 0, Bytes{0, 4, 0x80, 0, 0, 0}),
       kFlowControlError},
      {"MAX_FRAME_SIZE 16383", raw(FrameType::kSettings, 0, 0, Bytes{0, 5, 0, 0, 0x3f, 0xff}),
       kProtocolError},
      {"MAX_FRAME_SIZE 2^24", raw(FrameType::kSettings, 0, 0, Bytes{0, 5, 1, 0, 0, 0}),
       kProtocolError},
      {"PING of 7 bytes", raw(FrameType::kPing, 0, 0, Bytes(7)), kFrameSizeError},
      {"PING on stream 1", raw(FrameType::kPing, 0, 1, Bytes(8)), kProtocolError},
      {"GOAWAY of 7 bytes", raw(FrameType::kGoAway, 0, 0, Bytes(7)), kFrameSizeError},
      {"WINDOW_UPDATE of 0", raw(FrameType::kWindowUpdate, 0, 1, Bytes(4)), kProtocolError},
      {"WINDOW_UPDATE of 5 bytes", raw(FrameType::kWindowUpdate, 0, 0, Bytes{0, 0, 0, 1, 0}),
       kFrameSizeError},
      {"CONTINUATION alone", raw(FrameType::kContinuation, kFlagEndHeaders, 1, hb), kProtocolError},
      {"header block interrupted",
       raw(FrameType::kHeaders, 0, 1, hb) + raw(FrameType::kData, 0, 1, Bytes{1}), kProtocolError},
      {"CONTINUATION on another stream",
       raw(FrameType::kHeaders, 0, 1, hb) + raw(FrameType::kContinuation, kFlagEndHeaders, 3),
       kProtocolError},
      {"bad HPACK index", raw(FrameType::kHeaders, kFlagEndHeaders, 1, Bytes{0xff, 0x7f}),
       kCompressionError},
      {"HPACK block cut inside a field",
       raw(FrameType::kHeaders, kFlagEndHeaders, 1, Bytes{0x40, 5}), kCompressionError},
      {"upper-case field name",
       raw(FrameType::kHeaders, kFlagEndHeaders, 1, block({{":status", "200"}, {"X-A", "1"}})),
       kProtocolError},
      {"control character in value",
       raw(FrameType::kHeaders, kFlagEndHeaders, 1, block({{"x", std::string("a\nb")}})),
       kProtocolError},
      {"pseudo-field after a regular one",
       raw(FrameType::kHeaders, kFlagEndHeaders, 1, block({{"x", "1"}, {":status", "200"}})),
       kProtocolError},
      {"header list over 65536 bytes in CONTINUATIONs", oversizedHeaderBlock(), kProtocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe and Framer for each case keep one failure, or its HPACK state, from affecting the
    // next.
    Fed in(c.bytes);
    Framer r(*in.in);
    // One read is enough for the two-frame cases too: HEADERS without END_HEADERS makes the reader
    // go on to the next frame before it returns.
    auto f = r.ReadFrame();
    ASSERT_FALSE(f);
    EXPECT_EQ(ConnectionErrorCode(f.error()), c.code) << f.error().Message();
  }
}

// The DATA frame is 9 + 3 = 12 bytes, cut to 5 and to 11. The third case ends on a frame boundary,
// but without END_HEADERS the block is still open, so that end is unexpected as well.
TEST(Framer, EndOfStreamInsideAFrameIsUnexpected) {
  const Bytes data = raw(FrameType::kData, 0, 1, Bytes{1, 2, 3});
  const Bytes hb = block({{":status", "200"}});
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"inside the frame header", Bytes(data.begin(), data.begin() + 5)},
      {"inside the payload", Bytes(data.begin(), data.end() - 1)},
      {"inside a header block", raw(FrameType::kHeaders, 0, 1, hb)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed in(c.bytes);
    Framer r(*in.in);
    auto f = r.ReadFrame();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(net::kUnexpectedEOF)) << f.error().Message();
  }
}

TEST(Framer, LargerReadLimitAcceptsLargerFrames) {
  Fed in(raw(FrameType::kData, 0, 1, Bytes(100000, 7)));
  Framer r(*in.in);
  // Has to come before the read: 100000 bytes exceed the default limit of 16384 but fit in 131072.
  r.SetMaxReadFrameSize(1 << 17);
  auto f = r.ReadFrame();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->data.size(), 100000u);
}

TEST(Framer, ClientPreface) {
  {
    // The SETTINGS frame behind the preface shows that ReadClientPreface consumes the preface and
    // not a byte more.
    Fed in(Bytes(kClientPreface.begin(), kClientPreface.end()) + raw(FrameType::kSettings, 0, 0));
    Framer r(*in.in);
    ASSERT_TRUE(r.ReadClientPreface());
    auto f = r.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->type, FrameType::kSettings);
  }
  {
    std::string bad(kClientPreface);
    // Replaces the blank after "PRI". The length is unchanged, so the read fails on the mismatch
    // and not on the end of input.
    bad[3] = 'X';
    Fed in(Bytes(bad.begin(), bad.end()));
    Framer r(*in.in);
    auto res = r.ReadClientPreface();
    ASSERT_FALSE(res);
    EXPECT_EQ(ConnectionErrorCode(res.error()), kProtocolError);
  }
}

TEST(Hpack, SensitiveFieldsAreNeverIndexed) {
  Encoder enc;
  // The third member marks the field as sensitive.
  const std::vector<HeaderField> secret = {{"authorization", "Basic c2VjcmV0", true}};
  const std::vector<HeaderField> plain = {{"capsule-protocol", "?1"}};
  Bytes s1, s2, p1, p2;
  ASSERT_TRUE(enc.Encode(secret, s1));
  ASSERT_TRUE(enc.Encode(plain, p1));
  ASSERT_TRUE(enc.Encode(secret, s2));
  ASSERT_TRUE(enc.Encode(plain, p2));
  // The secret goes out as the same never-indexed literal every time (the
  // static table's name "authorization" is index 23); the other field
  // becomes a one-byte reference to the dynamic table.
  EXPECT_EQ(s1, s2);
  ASSERT_GE(s1.size(), 2u);
  // 0x1f is the never-indexed pattern 0001 with its four-bit index prefix full at 15; the next
  // byte holds the remainder, 23 - 15 = 8.
  EXPECT_EQ(s1[0], 0x1f);
  EXPECT_EQ(s1[1], 23 - 15);
  EXPECT_EQ(p2.size(), 1u);

  Decoder dec;
  std::vector<HeaderField> got;
  // Fed in encoding order, because p2 refers to the table entry that p1 adds. Feed appends to
  // `got`, so the four blocks leave four fields.
  for (const Bytes* b : {&s1, &p1, &s2, &p2}) ASSERT_TRUE(dec.Feed(*b, true, got));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].name, "authorization");
  EXPECT_EQ(got[2].value, "Basic c2VjcmV0");
  EXPECT_EQ(got[3].value, "?1");
}

TEST(Hpack, EncoderWithoutDynamicTable) {
  Encoder enc(0);
  Decoder dec;
  const std::vector<HeaderField> fields = {{":method", "CONNECT"}, {":protocol", "connect-ip"}};
  Bytes first, second;
  ASSERT_TRUE(enc.Encode(fields, first));
  ASSERT_TRUE(enc.Encode(fields, second));
  // The first block announces the empty table (0x20); nothing is ever indexed.
  ASSERT_EQ(first.size(), second.size() + 1);
  EXPECT_EQ(first[0], 0x20);
  // With no table to build up, the same fields encode to the same bytes each time, apart from the
  // leading size update.
  EXPECT_EQ(Bytes(first.begin() + 1, first.end()), second);
  std::vector<HeaderField> got;
  ASSERT_TRUE(dec.Feed(first, true, got));
  ASSERT_TRUE(dec.Feed(second, true, got));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].value, "connect-ip");
}

}  // namespace
}  // namespace http2
