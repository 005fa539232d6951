/*
 * Checks the in-memory connection pair: byte order in both directions, blocking on a full ring,
 * closing, and deadlines. Blocking cases use a second thread that writes, closes or moves a
 * deadline while the test thread waits. Small capacities such as 8 or 4 bytes force the full-pipe
 * paths.
 */
#include "net/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Does a single read, which may return fewer than max bytes, and turns an error into text so that
// data and errors can be compared the same way.
std::string ReadSome(Conn& c, std::size_t max) {
  std::vector<std::uint8_t> buf(max);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + *n);
}

TEST(Pipe, CarriesBytesBothWaysInOrder) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(a->Write(Bytes("hello ")));
  ASSERT_TRUE(a->Write(Bytes("world")));
  ASSERT_TRUE(b->Write(Bytes("back")));
  EXPECT_EQ(ReadSome(*b, 3), "hel");
  // The two writes run together: the pipe is a byte stream and keeps no write boundaries.
  EXPECT_EQ(ReadSome(*b, 100), "lo world");
  EXPECT_EQ(ReadSome(*a, 100), "back");
}

TEST(Pipe, WriterBlocksWhileFullAndWrapsAroundTheRing) {
  auto [a, b] = Pipe(8);
  std::string sent;
  for (int i = 0; i < 50; ++i) sent += static_cast<char>('a' + i % 26);
  // Declared after sent, so the thread is joined before the string it reads from is destroyed.
  std::jthread writer([&, &a = a] { EXPECT_TRUE(a->Write(Bytes(sent))); });
  std::string got;
  while (got.size() < sent.size()) got += ReadSome(*b, 3);
  EXPECT_EQ(got, sent);
}

TEST(Pipe, CloseEndsBothSides) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(a->Write(Bytes("last")));
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(a->Close());  // a second close is harmless
  // Bytes written before the close are still delivered, and the end is reported after them. From
  // then on the peer's writes see a broken pipe, while calls on the closed end itself get kClosed.
  EXPECT_EQ(ReadSome(*b, 100), "last");
  EXPECT_EQ(ReadSome(*b, 100), "error: EOF");
  EXPECT_TRUE(b->Write(Bytes("x")).error().Is(kBrokenPipe));
  EXPECT_TRUE(a->Write(Bytes("x")).error().Is(kClosed));
  EXPECT_EQ(ReadSome(*a, 1), "error: " + kClosed.Message());
}

TEST(Pipe, CloseUnblocksAReaderOnAnotherThread) {
  auto [a, b] = Pipe();
  std::jthread closer([&, &a = a] {
    // Gives the read below time to block first.
    std::this_thread::sleep_for(20ms);
    (void)a->Close();
  });
  std::vector<std::uint8_t> buf(4);
  EXPECT_TRUE(a->Read(buf).error().Is(kClosed));
}

TEST(Pipe, Deadlines) {
  auto [a, b] = Pipe(4);
  std::vector<std::uint8_t> buf(4);

  a->SetReadDeadline(Clock::now() + 20ms);
  EXPECT_TRUE(a->Read(buf).error().Is(kTimeout));
  // Without this the expired deadline would end the last read of the test before the setter thread
  // acts.
  a->SetReadDeadline(kNoDeadline);

  // A full pipe makes the writer wait until its deadline.
  a->SetWriteDeadline(Clock::now() + 20ms);
  // Four of the five bytes fit and the fifth waits, so the write fails although part of it went
  // through.
  EXPECT_TRUE(a->Write(Bytes("12345")).error().Is(kTimeout));
  EXPECT_EQ(ReadSome(*b, 10), "1234");  // what fitted was delivered

  // A deadline set from another thread wakes a blocked reader.
  std::jthread setter([&, &a = a] {
    std::this_thread::sleep_for(20ms);
    a->SetDeadline(Clock::now());
  });
  EXPECT_TRUE(a->Read(buf).error().Is(kTimeout));
}

}  // namespace
}  // namespace net
