/*
 * Checks that a FrameReader hands out the same frames however its input is cut, that it refuses
 * certain frames with the right connection error, and that SETTINGS and GOAWAY payloads parse or
 * fail as they should. Most inputs are built with the Append functions and go through readAll,
 * which keeps one reader alive across the pieces and joins its items into whole frames. Next takes
 * its span by reference and advances it, and it has three outcomes: an error, success without an
 * item (more bytes are needed), or an item.
 */
#include "http3/frame.h"

#include <gtest/gtest.h>

#include "varint/varint.h"

namespace http3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Collected {
  std::vector<std::pair<std::uint64_t, Bytes>> frames;  // DATA pieces joined per frame
};

// Feeds `in` to a reader in pieces of `step` bytes and joins what it hands out.
base::Result<Collected> readAll(std::span<const std::uint8_t> in, std::size_t step,
                                std::size_t maxFrame = 65536) {
  // `step` must be at least 1, since a step of 0 would never shorten `in`.
  FrameReader r(maxFrame);
  Collected c;
  bool open = false;  // a DATA frame is being joined
  while (!in.empty()) {
    std::span<const std::uint8_t> piece = in.first(std::min(step, in.size()));
    in = in.subspan(piece.size());
    for (;;) {
      auto item = r.Next(piece);
      if (!item) return base::Fail(item.error());
      if (!*item) break;
      // An item that does not end its frame leaves `open` set, so the next item is appended to the
      // same entry instead of starting one.
      if (!open) c.frames.emplace_back((*item)->type, Bytes{});
      c.frames.back().second.insert(c.frames.back().second.end(), (*item)->payload.begin(),
                                    (*item)->payload.end());
      open = !(*item)->end;
    }
    // The next turn overwrites `piece`, so bytes the reader left in it would be lost.
    EXPECT_TRUE(piece.empty());
  }
  EXPECT_TRUE(r.AtBoundary());
  return c;
}

TEST(FrameReader, SameFramesWhateverThePieces) {
  Bytes in;
  Settings s;
  s.EnableConnectProtocol = true;
  s.H3Datagram = true;
  AppendSettings(in, s);
  Bytes big(20000, 0xab);
  AppendFrame(in, kFrameData, big);
  AppendFrame(in, 0x21, Bytes{1, 2, 3});  // reserved for greasing: skipped
  AppendFrame(in, kFrameHeaders, Bytes{0, 0, 0xd9});
  // A frame without payload must still come out as an entry of its own.
  AppendFrame(in, kFrameData, {});
  // 31 * 7 + 33 = 250 is above 63, so the type takes a two-byte varint, as does the length 300; a
  // step of 1 cuts through both.
  varint::Append(in, 0x1f * 7 + 0x21);  // unknown type, payload split across pieces
  varint::Append(in, 300);
  in.insert(in.end(), 300, 7);
  AppendFrame(in, kFrameGoAway, Bytes{0x40, 0x10});

  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, in.size()}) {
    SCOPED_TRACE(step);
    auto c = readAll(in, step);
    ASSERT_TRUE(c) << c.error().Message();
    // Seven frames went in; the two with types 0x21 and 250 are dropped.
    ASSERT_EQ(c->frames.size(), 5u);
    EXPECT_EQ(c->frames[0].first, kFrameSettings);
    auto parsed = ParseSettings(c->frames[0].second);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->EnableConnectProtocol);
    EXPECT_TRUE(parsed->H3Datagram);
    EXPECT_EQ(c->frames[1], (std::pair<std::uint64_t, Bytes>{kFrameData, big}));
    EXPECT_EQ(c->frames[2], (std::pair<std::uint64_t, Bytes>{kFrameHeaders, Bytes{0, 0, 0xd9}}));
    EXPECT_EQ(c->frames[3], (std::pair<std::uint64_t, Bytes>{kFrameData, {}}));
    EXPECT_EQ(c->frames[4].first, kFrameGoAway);
    // In 0x40 0x10 the top bits 01 announce two bytes, and the remaining bits give 0x0010 = 16.
    EXPECT_EQ(ParseGoAway(c->frames[4].second).value(), 16u);
  }
}

TEST(FrameReader, RefusesBadFrames) {
  struct Case {
    const char* name;
    Bytes in;
    ErrCode code;
  };
  Bytes tooLong;
  // Only the header is written, so the refusal has to come from the announced length, 1025 against
  // a limit of 1024, before any payload arrives.
  AppendFrameHeader(tooLong, kFrameHeaders, 1025);
  const Case cases[] = {
      {"HTTP/2 PING", {0x06, 0x00}, kFrameUnexpected},
      {"HTTP/2 WINDOW_UPDATE", {0x08, 0x01, 0x00}, kFrameUnexpected},
      {"HTTP/2 CONTINUATION", {0x09, 0x00}, kFrameUnexpected},
      {"HEADERS over the limit", tooLong, kExcessiveLoad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readAll(c.in, c.in.size(), 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(ConnectionErrorCode(r.error()), c.code);
  }
}

TEST(FrameReader, StopsInsideAFrame) {
  Bytes in;
  AppendFrame(in, kFrameHeaders, Bytes{1, 2, 3, 4});
  in.pop_back();
  FrameReader r;
  std::span<const std::uint8_t> s(in);
  auto item = r.Next(s);
  ASSERT_TRUE(item);
  // Running short is no error to Next; only AtBoundary shows that the input ended inside a frame.
  EXPECT_FALSE(*item);
  EXPECT_FALSE(r.AtBoundary());
}

TEST(Settings, Parse) {
  // The list alternates identifier and value: {0x21, 5, 0x1234, 99} holds two settings.
  auto payload = [](std::initializer_list<std::uint64_t> ids) {
    Bytes p;
    for (std::uint64_t v : ids) varint::Append(p, v);
    return p;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<ErrCode> code;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"unknown settings are ignored", payload({0x21, 5, 0x1234, 99}), std::nullopt},
      {"twice", payload({0x33, 1, 0x33, 1}), kSettingsError},
      {"HTTP/2 initial window size", payload({0x4, 100}), kSettingsError},
      {"datagram flag 2", payload({0x33, 2}), kSettingsError},
      {"extended CONNECT flag 2", payload({0x8, 2}), kSettingsError},
      {"truncated", Bytes{0x33}, kFrameError},
      {"truncated value", Bytes{0x33, 0x40}, kFrameError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseSettings(c.payload);
    if (!c.code) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(ConnectionErrorCode(s.error()), c.code);
    }
  }
}

TEST(Settings, RoundTrip) {
  Settings s;
  s.QPACKMaxTableCapacity = 0;
  // One more than the 16383 that fits a two-byte varint, so the value is written in the four-byte
  // form.
  s.MaxFieldSectionSize = 16384;
  s.H3Datagram = true;
  Bytes b;
  AppendSettings(b, s);
  FrameReader r;
  std::span<const std::uint8_t> in(b);
  auto item = r.Next(in);
  ASSERT_TRUE(item && *item);
  auto got = ParseSettings((*item)->payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MaxFieldSectionSize, 16384u);
  EXPECT_TRUE(got->H3Datagram);
  EXPECT_FALSE(got->EnableConnectProtocol);
}

TEST(GoAway, Malformed) {
  EXPECT_FALSE(ParseGoAway(Bytes{}));
  // The varint 4 is complete after one byte; the extra 0 makes the payload invalid. Below, 0x40
  // announces a second byte that is not there.
  EXPECT_FALSE(ParseGoAway(Bytes{4, 0}));
  EXPECT_FALSE(ParseGoAway(Bytes{0x40}));
}

}  // namespace
}  // namespace http3
