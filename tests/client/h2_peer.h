// The server's end of an HTTP/2 connection in tests: a scripted peer that
// checks what the client sends and answers frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "http2/framer.h"
#include "http2/hpack.h"
#include "net/conn.h"

namespace client::testing {

class H2Peer {
 public:
  explicit H2Peer(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)), fr_(*conn_) {}

  const http2::Frame& read() {
    arm();
    auto f = fr_.ReadFrame();
    EXPECT_TRUE(f) << f.error().Message();
    if (!f) throw std::runtime_error(f.error().Message());
    return **f;
  }

  // True when the client sends nothing within a short while.
  bool quiet() {
    conn_->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(100));
    auto f = fr_.ReadFrame();
    return !f && f.error().Is(net::kTimeout);
  }

  // The client's preface, SETTINGS and connection window update.
  void expectStart() {
    arm();
    ASSERT_TRUE(fr_.ReadClientPreface());
    const http2::Frame& s = read();
    ASSERT_EQ(s.type, http2::FrameType::kSettings);
    ASSERT_EQ(s.settings.size(), 2u);
    EXPECT_EQ(s.settings[0].id, http2::SettingID::kEnablePush);
    EXPECT_EQ(s.settings[0].value, 0u);
    EXPECT_EQ(s.settings[1].id, http2::SettingID::kInitialWindowSize);
    EXPECT_EQ(s.settings[1].value, 1u << 20);
    const http2::Frame& w = read();
    ASSERT_EQ(w.type, http2::FrameType::kWindowUpdate);
    EXPECT_EQ(w.streamID, 0u);
    EXPECT_EQ(w.increment, 983041u);
  }

  void settings(std::vector<http2::Setting> s) { ASSERT_TRUE(fr_.WriteSettings(s)); }
  void allowConnect() { settings({{http2::SettingID::kEnableConnectProtocol, 1}}); }

  void expectSettingsAck() {
    const http2::Frame& f = read();
    EXPECT_EQ(f.type, http2::FrameType::kSettings);
    EXPECT_TRUE(f.Has(http2::kFlagAck));
  }

  std::vector<http2::HeaderField> expectRequest() {
    const http2::Frame& f = read();
    EXPECT_EQ(f.type, http2::FrameType::kHeaders);
    EXPECT_EQ(f.streamID, 1u);
    EXPECT_FALSE(f.Has(http2::kFlagEndStream));
    return {f.headers.fields.begin(), f.headers.fields.end()};
  }

  void respond(std::vector<http2::HeaderField> fields, bool endStream = false,
               std::uint32_t stream = 1) {
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(enc_.Encode(fields, block));
    ASSERT_TRUE(fr_.WriteHeaderBlock(stream, endStream, block));
  }

  // Everything up to an accepted tunnel.
  void accept() {
    expectStart();
    allowConnect();
    expectSettingsAck();
    expectRequest();
    respond({{":status", "200"}, {"capsule-protocol", "?1"}});
  }

  http2::Framer& fr() { return fr_; }
  net::Conn& conn() { return *conn_; }

 private:
  // No test waits on the client for long.
  void arm() { conn_->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10)); }

  std::unique_ptr<net::Conn> conn_;
  http2::Framer fr_;
  http2::Encoder enc_;
};

}  // namespace client::testing
