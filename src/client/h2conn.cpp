/*
 * Carries one byte stream over HTTP/2: handshake sets up the connection and the request, after
 * which Read and Write trade DATA frames. There is no background reader, so once the handshake is
 * done, window updates, settings and pings are handled only while a task is inside Read, and a
 * Write waiting for window depends on that. Send state lives under mu_ and frame writes under
 * wmu_; the two are never held together. handshake reads frames itself, so it must have succeeded
 * before Read or Write is used.
 */
#include "client/h2conn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "client/request.h"
#include "client/session.h"
#include "net/bufreader.h"

namespace client {
namespace {

using http2::Frame;
using http2::FrameType;
using http2::SettingID;

constexpr std::uint32_t kStream = 1;

// The status as a decimal integer with an optional sign, as HTTP/2 responses
// should carry it; nullopt for any other text.
std::optional<int> parseStatus(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Tested after each digit, so v stays far below the limit of long long however long the text
    // is. "+200" gives 200; "2147483648" and a lone sign give nullopt.
    if (v > 0x7fffffff) return std::nullopt;
  }
  return int(negative ? -v : v);
}

// The value of the last ENABLE_CONNECT_PROTOCOL in a SETTINGS frame.
bool allowsExtendedConnect(const Frame& f) {
  bool allowed = false;
  for (const http2::Setting& s : f.settings) {
    if (s.id == SettingID::kEnableConnectProtocol) allowed = s.value == 1;
  }
  return allowed;
}

}  // namespace

h2Conn::h2Conn(std::unique_ptr<net::Conn> nc) : nc_(std::move(nc)), fr_(*nc_) {}

base::Result<int> h2Conn::handshake(const tunnelRequest& req) {
  const auto& preface = http2::kClientPreface;
  if (auto r = nc_->Write(
          std::span(reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()));
      !r) {
    return base::Fail(r.error());
  }
  const http2::Setting settings[] = {{SettingID::kEnablePush, 0},
                                     {SettingID::kInitialWindowSize, kReceiveWindow}};
  if (auto r = fr_.WriteSettings(settings); !r) return base::Fail(r.error());
  // The initial window setting applies to streams only. The connection window starts at the
  // protocol's 65535 and has to be raised by an update: 1048576 - 65535 = 983041.
  if (auto r = fr_.WriteWindowUpdate(0, kReceiveWindow - http2::kDefaultWindow); !r) {
    return base::Fail(r.error());
  }

  for (;;) {
    auto f = fr_.ReadFrame();
    if (!f) return base::Fail(f.error());
    const Frame& fr = **f;
    bool serverSettings = fr.type == FrameType::kSettings && !fr.Has(http2::kFlagAck);
    // Extended CONNECT may be used only after the server has announced it, which is why the
    // request waits for this frame. The check comes before control() acknowledges the settings.
    if (serverSettings && !allowsExtendedConnect(fr)) {
      return base::Fail(base::Error("the server does not support extended CONNECT over HTTP/2"));
    }
    if (auto r = control(fr); !r) return base::Fail(r.error());
    if (serverSettings) break;
  }

  const http2::HeaderField fields[] = {
      {":method", "CONNECT"},
      {":protocol", "connect-ip"},
      {":scheme", "https"},
      {":path", req.path()},
      {":authority", std::string(req.host)},
      {"capsule-protocol", "?1"},
      {"authorization", req.authorization(), true},
  };
  // The request is the only header block this connection sends, so the
  // encoder keeps no dynamic table and whatever table size the server
  // announced is respected.
  http2::Encoder encoder(0);
  std::vector<std::uint8_t> block;
  if (auto r = encoder.Encode(fields, block); !r) return base::Fail(r.error());
  std::uint32_t maxFrame;
  {
    std::lock_guard lock(mu_);
    maxFrame = maxFrame_;
  }
  {
    // A long password can make the block larger than one frame the server
    // takes: the rest goes in CONTINUATION frames.
    std::lock_guard lock(wmu_);
    if (auto r = fr_.WriteHeaderBlock(kStream, false, block, maxFrame); !r) {
      return base::Fail(r.error());
    }
  }

  for (;;) {
    auto f = fr_.ReadFrame();
    if (!f) return base::Fail(f.error());
    const Frame& fr = **f;
    if (fr.type == FrameType::kRSTStream) {
      return base::Fail(base::Errorf("stream reset: %v", fr.errorCode));
    }
    if (fr.type != FrameType::kHeaders) {
      if (auto r = control(fr); !r) return base::Fail(r.error());
      continue;
    }
    if (fr.streamID != kStream) continue;
    std::string_view statusText = fr.headers.Pseudo(":status").value_or("");
    std::optional<int> status = parseStatus(statusText);
    if (!status) return base::Fail(base::Errorf("bad :status %q", statusText));
    if (*status >= 100 && *status <= 199) continue;
    if (*status == 200) {
      // A 200 alone is not enough, since an ordinary website may answer so too. The stream must
      // stay open and the server must confirm the Capsule Protocol; otherwise the answer counts as
      // a refusal.
      if (!fr.Has(http2::kFlagEndStream) && fr.headers.Regular("capsule-protocol") == "?1") {
        return 200;
      }
      return base::Fail(refused(200, ""));
    }
    return base::Fail(refused(*status, fr.headers.Regular("connect-ip-moved").value_or("")));
  }
}

base::Result<void> h2Conn::control(const Frame& f) {
  switch (f.type) {
    case FrameType::kGoAway:
      // A graceful GOAWAY with a last stream other than 0 still covers stream 1, the lowest a
      // client can open, so the tunnel goes on. With 0 the request was not processed, and that is
      // a failure even without an error code.
      if (f.errorCode == http2::kNoError && f.lastStreamID != 0) return base::Ok();
      return base::Fail(base::Errorf("GOAWAY: %v", f.errorCode));
    case FrameType::kPing: {
      if (f.Has(http2::kFlagAck)) return base::Ok();
      std::array<std::uint8_t, 8> data;
      std::copy_n(f.data.begin(), data.size(), data.begin());
      std::lock_guard lock(wmu_);
      return fr_.WritePing(true, data);
    }
    case FrameType::kSettings: {
      if (f.Has(http2::kFlagAck)) return base::Ok();
      {
        std::lock_guard lock(mu_);
        for (const http2::Setting& s : f.settings) {
          if (s.id == SettingID::kInitialWindowSize) {
            // A changed initial window shifts the open stream's window by the difference, possibly
            // below zero. With 65535 announced and 60000 sent, 5535 is left; a new value of 16384
            // makes that 5535 - 49151 = -43616, and writers wait until updates bring it above
            // zero.
            strWindow_ += std::int64_t(s.value) - initWindow_;
            initWindow_ = s.value;
          } else if (s.id == SettingID::kMaxFrameSize) {
            maxFrame_ = s.value;
          }
        }
      }
      cond_.notify_all();
      std::lock_guard lock(wmu_);
      return fr_.WriteSettingsAck();
    }
    case FrameType::kWindowUpdate: {
      {
        std::lock_guard lock(mu_);
        if (f.streamID == 0) {
          connWindow_ += f.increment;
        } else if (f.streamID == kStream) {
          strWindow_ += f.increment;
        }
      }
      cond_.notify_all();
      return base::Ok();
    }
    default:
      return base::Ok();
  }
}

base::Result<void> h2Conn::next() {
  auto f = fr_.ReadFrame();
  if (!f) return base::Fail(f.error());
  const Frame& fr = **f;
  switch (fr.type) {
    case FrameType::kData:
      if (fr.streamID != kStream) return base::Ok();
      // A view of the frame's payload, not a copy, so Read calls next() again only once data_ is
      // empty.
      data_ = fr.data;
      unacked_ += fr.length;
      // Once the stream has ended no window is returned. Before that, both windows get the same
      // amount back, because DATA is counted against the connection and the stream alike.
      if (fr.Has(http2::kFlagEndStream)) {
        rerr_ = net::kEOF;
      } else if (unacked_ >= kWindowUpdateThreshold) {
        std::lock_guard lock(wmu_);
        if (auto r = fr_.WriteWindowUpdate(0, unacked_); !r) return r;
        if (auto r = fr_.WriteWindowUpdate(kStream, unacked_); !r) return r;
        unacked_ = 0;
      }
      return base::Ok();
    case FrameType::kHeaders:
      if (fr.streamID == kStream && fr.Has(http2::kFlagEndStream)) rerr_ = net::kEOF;
      return base::Ok();
    case FrameType::kRSTStream:
      if (fr.streamID != kStream) return base::Ok();
      return base::Fail(base::Errorf("stream reset: %v", fr.errorCode));
    default:
      return control(fr);
  }
}

void h2Conn::failWrites(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
  }
  cond_.notify_all();
}

base::Result<std::size_t> h2Conn::Read(std::span<std::uint8_t> buf) {
  while (data_.empty()) {
    // Tested only when data_ is drained, so bytes that came with the final frame are delivered
    // before the end or the error. It stays set, and later reads return it again.
    if (rerr_) return base::Fail(*rerr_);
    if (auto r = next(); !r) {
      rerr_ = r.error();
      failWrites(r.error());
    }
  }
  std::size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.begin(), n, buf.begin());
  data_ = data_.subspan(n);
  return n;
}

base::Result<void> h2Conn::Write(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    std::size_t n;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return err_ || (connWindow_ > 0 && strWindow_ > 0); });
      if (err_) return base::Fail(*err_);
      // Taking n off both windows under the same lock keeps two writers from spending the same
      // credit. mu_ is released before the frame is written, so a slow write does not stop Read
      // from applying window updates.
      n = std::size_t(std::min<std::int64_t>(
          {connWindow_, strWindow_, std::int64_t(buf.size()), std::int64_t(maxFrame_)}));
      connWindow_ -= std::int64_t(n);
      strWindow_ -= std::int64_t(n);
    }
    std::lock_guard lock(wmu_);
    if (auto r = fr_.WriteData(kStream, false, buf.first(n)); !r) return r;
    buf = buf.subspan(n);
  }
  return base::Ok();
}

base::Result<void> h2Conn::Close() {
  // The order matters: waiting writers are woken first, then the deadline bounds a write in
  // progress, which could otherwise hold wmu_ and keep the reset below from being reached.
  failWrites(net::kClosed);
  nc_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(1));
  {
    std::lock_guard lock(wmu_);
    (void)fr_.WriteRSTStream(kStream, http2::kCancel);
  }
  return nc_->Close();
}

}  // namespace client
