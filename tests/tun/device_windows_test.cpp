// The Windows device over a stand-in adapter library loaded from memory,
// whose session hands back what the device sends, with a send ring of four
// packets.
#ifdef _WIN32

#include "tun/device_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "tun/open.h"
#include "wintun/guid.h"

namespace fakewintun {
const std::map<std::string_view, std::string_view>& embeddedFiles();
}

namespace {

std::vector<std::uint8_t> fakeImage() {
  std::string_view b = fakewintun::embeddedFiles().at("fakewintun.dll");
  return {b.begin(), b.end()};
}

// One library for the whole test program: its adapters share its state.
std::shared_ptr<wintun::Library> fake() {
  static auto lib = wintun::LoadFromImage(fakeImage());
  EXPECT_TRUE(lib.has_value()) << lib.error().Message();
  return lib.value_or(nullptr);
}

template <class F>
F* fakeProc(std::string_view name) {
  auto p = wintun::ProcAddress(*fake(), name);
  EXPECT_TRUE(p.has_value()) << name;
  return reinterpret_cast<F*>(p.value_or(nullptr));
}

int openAdapters() {
  return fakeProc<int()>("FakeWintunOpenAdapters")();
}

std::vector<std::uint8_t> packet(std::uint8_t tag, std::size_t size = 40) {
  std::vector<std::uint8_t> p(size, tag);
  p[0] = 0x45;
  return p;
}

TEST(WintunDevice, PacketsComeBackUntilTheRingIsFull) {
  ASSERT_NE(fake(), nullptr);
  auto dev = tun::OpenWintun(fake(), "office");
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  tun::Device& d = **dev;
  EXPECT_EQ(d.Name(), "office");
  EXPECT_EQ(tun::Queues(d), std::vector<tun::Device*>{&d});
  wintun::AdapterGUID guid;
  EXPECT_TRUE(fakeProc<int(wintun::AdapterGUID*, const wchar_t*, const wchar_t*)>(
      "FakeWintunLastAdapter")(&guid, L"office", L"vesperlin"));
  EXPECT_EQ(guid, wintun::DeriveGUID("office"));

  auto empty = d.Write({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  for (std::uint8_t i = 1; i <= 4; i++) {
    auto n = d.Write(packet(i, 40 + i));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, 40u + i);
  }
  auto full = d.Write(packet(5));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(tun::kQueueFull));

  std::vector<std::uint8_t> buf(65535);
  for (std::uint8_t i = 1; i <= 3; i++) {
    auto n = d.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(std::vector(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), packet(i, 40 + i));
  }
  std::vector<std::uint8_t> small(10);
  auto cut = d.Read(small);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, 10u);
  EXPECT_EQ(small[1], 4);

  ASSERT_TRUE(d.Write(packet(6)).has_value());
  fakeProc<void()>("FakeWintunCorruptNext")();
  auto corrupt = d.Read(buf);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().Message(), "wintun: corrupt ring");

  EXPECT_EQ(openAdapters(), 1);
  ASSERT_TRUE(d.Close().has_value());
  EXPECT_EQ(openAdapters(), 0);
  ASSERT_TRUE(d.Close().has_value());
  auto r = d.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(net::kClosed));
  auto w = d.Write(packet(7));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(net::kClosed));
}

TEST(WintunDevice, CloseEndsABlockedRead) {
  auto dev = tun::OpenWintun(fake(), "office");
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  auto read = std::async(std::launch::async, [d = *dev] {
    std::vector<std::uint8_t> buf(2000);
    return d->Read(buf);
  });
  ASSERT_TRUE((*dev)->Close().has_value());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(net::kClosed));
}

TEST(WintunDevice, TwoAdaptersKeepTheirOwnPackets) {
  auto a = tun::OpenWintun(fake(), "office");
  auto b = tun::OpenWintun(fake(), "officf");
  ASSERT_TRUE(a.has_value() && b.has_value());
  wintun::AdapterGUID guid;
  EXPECT_TRUE(fakeProc<int(wintun::AdapterGUID*, const wchar_t*, const wchar_t*)>(
      "FakeWintunLastAdapter")(&guid, L"officf", L"vesperlin"));
  EXPECT_EQ(guid, wintun::DeriveGUID("officf"));
  EXPECT_NE(guid, wintun::DeriveGUID("office"));

  ASSERT_TRUE((*a)->Write(packet(1)).has_value());
  ASSERT_TRUE((*b)->Write(packet(2)).has_value());
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE((*b)->Read(buf).has_value());
  EXPECT_EQ(buf[1], 2);
  ASSERT_TRUE((*a)->Read(buf).has_value());
  EXPECT_EQ(buf[1], 1);
}

TEST(WintunLibrary, MissingFunctionsAndImagesFailClearly) {
  auto image = fakeImage();
  const std::string_view name = "WintunSendPacket";
  auto at = std::search(image.begin(), image.end(), name.begin(), name.end());
  ASSERT_NE(at, image.end());
  at[6] = 'X';
  auto lib = wintun::LoadFromImage(image);
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().Message(), "wintun: WintunSendPacket: Function not found by name");

  image.resize(100);
  lib = wintun::LoadFromImage(image);
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().Message(),
            "wintun: loading the embedded wintun.dll: Incomplete IMAGE_NT_HEADERS");

  // This build embeds no adapter library: opening says so, every time.
  for (int i = 0; i < 2; i++) {
    auto dev = tun::OpenDevice("office", 1);
    ASSERT_FALSE(dev.has_value());
    EXPECT_EQ(dev.error().Message(),
              "wintun: loading the embedded wintun.dll: this build has no adapter library "
              "(configure with -DVESPERLIN_WINTUN_DLL=PATH)");
  }
}

}  // namespace

#endif
