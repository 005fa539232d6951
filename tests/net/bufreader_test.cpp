/*
 * Checks a BufReader with a 16-byte buffer over an in-memory pipe, covering reads up to a
 * delimiter, single bytes, exact lengths and reads larger than the buffer. Input is written before
 * reading starts, on the same thread, so the tests rely on the pipe's default capacity holding it
 * whole.
 */
#include "net/bufreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/pipe.h"

namespace net {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string Text(std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end());
}

TEST(BufReader, SlicesBytesAndFullReads) {
  auto [w, r] = Pipe();
  ASSERT_TRUE(w->Write(Bytes("line one\nline two\nabcdefgh")));
  ASSERT_TRUE(w->Close());
  BufReader br(*r, 16);

  auto line = br.ReadSlice('\n');
  ASSERT_TRUE(line);
  EXPECT_EQ(Text(*line), "line one\n");
  line = br.ReadSlice('\n');
  ASSERT_TRUE(line);
  EXPECT_EQ(Text(*line), "line two\n");
  EXPECT_EQ(*br.ReadByte(), 'a');

  std::vector<std::uint8_t> four(4);
  ASSERT_TRUE(br.ReadFull(four));
  EXPECT_EQ(Text(four), "bcde");
  EXPECT_TRUE(br.ReadFull(four).error().Is(kUnexpectedEOF));  // "fgh" then the end
  // The failed read above used up "fgh", so this one ends before its first byte and gets the plain
  // end instead.
  EXPECT_TRUE(br.ReadFull(four).error().Is(kEOF));
}

TEST(BufReader, SliceLongerThanTheBufferIsBufferFull) {
  auto [w, r] = Pipe();
  ASSERT_TRUE(w->Write(Bytes("0123456789abcdefXYZ\n")));
  BufReader br(*r, 16);
  // The first 16 bytes fill the buffer without a newline. They stay buffered after the error, and
  // Take must remove them before a further slice can succeed.
  EXPECT_TRUE(br.ReadSlice('\n').error().Is(kBufferFull));
  EXPECT_EQ(Text(br.Take(100)), "0123456789abcdef");
  EXPECT_EQ(Text(*br.ReadSlice('\n')), "XYZ\n");
}

TEST(BufReader, LargeReadsBypassTheBuffer) {
  auto [w, r] = Pipe();
  std::string data(100, 'x');
  ASSERT_TRUE(w->Write(Bytes(data)));
  BufReader br(*r, 16);
  std::vector<std::uint8_t> big(64);
  EXPECT_EQ(*br.Read(big), 64u);
  EXPECT_EQ(br.Buffered(), 0u);
  // 100 bytes written less the 64 already read.
  EXPECT_EQ(*br.Read(big), 36u);
}

}  // namespace
}  // namespace net
