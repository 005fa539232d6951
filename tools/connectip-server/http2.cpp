// The tunnel request over HTTP/2: extended CONNECT with the "connect-ip"
// protocol on one stream, whose DATA frames then carry the capsules, with
// flow control both ways.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "capsule/capsule.h"
#include "connectip-server/server.h"
#include "connectip-server/tunnel.h"
#include "http2/framer.h"
#include "http2/hpack.h"

namespace connectipserver {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kReceiveWindow = 1 << 20;
constexpr std::uint32_t kWindowUpdateThreshold = 256 * 1024;
// Bytes a stream holds back while the client's window is closed.
constexpr std::size_t kMaxQueued = 4 << 20;

const base::Error kQueueFull("http2: send queue full");

// The request stream as a byte stream, once the tunnel is accepted.
class h2Stream final : public net::Conn {
 public:
  h2Stream(net::Conn& nc, http2::Framer& fr, std::uint32_t stream)
      : nc_(nc), fr_(fr), stream_(stream) {}

  // Frames on the connection before and beside the request: settings,
  // windows, pings, resets.
  base::Result<void> control(const http2::Frame& f) {
    switch (f.type) {
      case http2::FrameType::kSettings: {
        if (f.Has(http2::kFlagAck)) return base::Ok();
        {
          std::lock_guard lock(mu_);
          for (const http2::Setting& st : f.settings) {
            if (st.id == http2::SettingID::kInitialWindowSize) {
              strWindow_ += std::int64_t(st.value) - initWindow_;
              initWindow_ = st.value;
            } else if (st.id == http2::SettingID::kMaxFrameSize) {
              maxFrame_ = st.value;
            }
          }
        }
        {
          std::lock_guard w(wmu_);
          if (auto r = fr_.WriteSettingsAck(); !r) return r;
        }
        return flush();
      }
      case http2::FrameType::kWindowUpdate: {
        {
          std::lock_guard lock(mu_);
          if (f.streamID == 0) connWindow_ += f.increment;
          if (f.streamID == stream_ && stream_ != 0) strWindow_ += f.increment;
        }
        return flush();
      }
      case http2::FrameType::kPing: {
        if (f.Has(http2::kFlagAck)) return base::Ok();
        std::lock_guard w(wmu_);
        return fr_.WritePing(true, f.data.first<8>());
      }
      case http2::FrameType::kGoAway:
        return base::Fail(net::kEOF);
      case http2::FrameType::kRSTStream:
        if (f.streamID == stream_) return base::Fail(base::Errorf("stream reset: %v", f.errorCode));
        return base::Ok();
      default:
        return base::Ok();
    }
  }

  void setStream(std::uint32_t id) { stream_ = id; }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    while (data_.empty()) {
      if (rerr_) return base::Fail(*rerr_);
      if (auto r = next(); !r) {
        rerr_ = r.error();
        fail(r.error());
      }
    }
    std::size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

  // Queues buf and sends as much as the peer's windows allow; the rest goes
  // out as WINDOW_UPDATE frames arrive. Only the frame-reading task takes
  // those in, so it must never wait for window: from that task (a reply
  // made inside the packet callback) a full queue drops the write whole.
  // Other tasks wait for room in the queue instead.
  base::Result<void> Write(std::span<const std::uint8_t> buf) override {
    {
      std::unique_lock lock(mu_);
      bool fromReader = std::this_thread::get_id() == reader_;
      if (!fromReader) cv_.wait(lock, [&] { return err_ || queued() < kMaxQueued; });
      if (err_) return base::Fail(*err_);
      if (queued() >= kMaxQueued) return base::Fail(kQueueFull);
      if (out_.size() > kMaxQueued) {
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(outOff_));
        outOff_ = 0;
      }
      out_.insert(out_.end(), buf.begin(), buf.end());
    }
    return flush();
  }
  base::Result<void> Close() override {
    fail(net::kClosed);
    return nc_.Close();
  }
  void SetDeadline(net::Deadline d) override { nc_.SetDeadline(d); }
  void SetReadDeadline(net::Deadline d) override { nc_.SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { nc_.SetWriteDeadline(d); }

 private:
  base::Result<void> next() {
    auto f = fr_.ReadFrame();
    if (!f) return base::Fail(f.error());
    const http2::Frame& fr = **f;
    if (fr.type == http2::FrameType::kData && fr.streamID == stream_) {
      data_ = fr.data;
      unacked_ += fr.length;
      if (fr.Has(http2::kFlagEndStream)) {
        rerr_ = net::kEOF;
      } else if (unacked_ >= kWindowUpdateThreshold) {
        std::lock_guard w(wmu_);
        if (auto r = fr_.WriteWindowUpdate(0, unacked_); !r) return r;
        if (auto r = fr_.WriteWindowUpdate(stream_, unacked_); !r) return r;
        unacked_ = 0;
      }
      return base::Ok();
    }
    if (fr.type == http2::FrameType::kData || fr.type == http2::FrameType::kHeaders) {
      if (fr.streamID == stream_ && fr.Has(http2::kFlagEndStream)) return base::Fail(net::kEOF);
      return base::Ok();
    }
    return control(fr);
  }

  std::size_t queued() const { return out_.size() - outOff_; }

  // Sends queued bytes while the windows have room, in order: wmu_ is held
  // throughout so two flushes never interleave their frames.
  base::Result<void> flush() {
    std::lock_guard w(wmu_);
    if (stream_ == 0) return base::Ok();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (err_) return base::Fail(*err_);
        std::int64_t room = std::min(connWindow_, strWindow_);
        if (room <= 0 || queued() == 0) return base::Ok();
        std::size_t n = std::min<std::size_t>(
            {static_cast<std::size_t>(room), queued(), std::size_t{maxFrame_}});
        frame_.assign(out_.begin() + std::ptrdiff_t(outOff_),
                      out_.begin() + std::ptrdiff_t(outOff_ + n));
        outOff_ += n;
        if (outOff_ == out_.size()) out_.clear(), outOff_ = 0;
        connWindow_ -= std::int64_t(n);
        strWindow_ -= std::int64_t(n);
      }
      cv_.notify_all();
      if (auto r = fr_.WriteData(stream_, false, frame_); !r) {
        fail(r.error());
        return r;
      }
    }
  }

  void fail(const base::Error& e) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = e;
    }
    cv_.notify_all();
  }

  net::Conn& nc_;
  http2::Framer& fr_;
  std::uint32_t stream_;
  // The task that reads frames: the one that makes the stream.
  const std::thread::id reader_ = std::this_thread::get_id();
  std::mutex wmu_;
  std::vector<std::uint8_t> frame_;  // under wmu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t connWindow_ = http2::kDefaultWindow;
  std::int64_t strWindow_ = http2::kDefaultWindow;
  std::int64_t initWindow_ = http2::kDefaultWindow;
  std::uint32_t maxFrame_ = http2::kDefaultMaxFrameSize;
  std::optional<base::Error> err_;
  std::vector<std::uint8_t> out_;  // bytes from outOff_ on wait for window
  std::size_t outOff_ = 0;

  std::span<const std::uint8_t> data_;
  std::optional<base::Error> rerr_;
  std::uint32_t unacked_ = 0;

 public:
  std::mutex& writeLock() { return wmu_; }
};

Request toRequest(const http2::HeaderList& h) {
  Request r{.Protocol = "h2"};
  r.Method = std::string(h.Pseudo(":method").value_or(""));
  r.Path = std::string(h.Pseudo(":path").value_or(""));
  r.Authority = std::string(h.Pseudo(":authority").value_or(""));
  for (const http2::HeaderField& f : h.fields) r.Headers.emplace_back(f.name, f.value);
  return r;
}

}  // namespace

base::Result<void> serveHTTP2(Server& s, net::Conn& c) {
  const Options& opt = s.options();
  http2::Framer fr(c);
  if (auto r = fr.ReadClientPreface(); !r) return r;
  h2Stream stream(c, fr, 0);
  std::vector<http2::Setting> settings{{http2::SettingID::kInitialWindowSize, kReceiveWindow}};
  if (opt.ExtendedConnect) settings.push_back({http2::SettingID::kEnableConnectProtocol, 1});
  {
    std::lock_guard w(stream.writeLock());
    if (auto r = fr.WriteSettings(settings); !r) return r;
    if (auto r = fr.WriteWindowUpdate(0, kReceiveWindow - http2::kDefaultWindow); !r) return r;
  }

  // Frames up to the request's header block.
  std::optional<Request> req;
  std::uint32_t id = 0;
  bool endStream = false;
  while (!req) {
    auto f = fr.ReadFrame();
    if (!f) return base::Fail(f.error());
    const http2::Frame& fm = **f;
    if (fm.type == http2::FrameType::kHeaders) {
      req = toRequest(fm.headers);
      id = fm.streamID;
      endStream = fm.Has(http2::kFlagEndStream);
    } else if (auto r = stream.control(fm); !r) {
      return r;
    }
  }
  s.recordRequest(*req);

  int status = 0;
  auto protocol = std::find_if(req->Headers.begin(), req->Headers.end(),
                               [](const auto& h) { return h.first == ":protocol"; });
  if (req->Method != "CONNECT" || protocol == req->Headers.end() ||
      protocol->second != "connect-ip" || endStream) {
    status = 400;
  } else {
    status = s.decide(*req);
  }

  http2::Encoder enc;
  std::vector<http2::HeaderField> fields{{":status", std::to_string(status ? status : 200)}};
  if (status == 0 && !opt.CapsuleProtocol.empty()) {
    fields.push_back({"capsule-protocol", opt.CapsuleProtocol});
  }
  if (status != 0 && opt.RefuseStatus != 0 && !opt.MovedURL.empty()) {
    fields.push_back({"connect-ip-moved", opt.MovedURL});
  }
  std::vector<std::uint8_t> block;
  if (auto r = enc.Encode(fields, block); !r) return r;
  {
    std::lock_guard w(stream.writeLock());
    if (auto r = fr.WriteHeaderBlock(id, status != 0, block); !r) return r;
  }
  if (status != 0) {
    // Let the client read the answer and hang up.
    c.SetReadDeadline(net::Clock::now() + 2s);
    while (fr.ReadFrame()) {
    }
    return base::Ok();
  }

  stream.setStream(id);
  net::BufReader r(stream, capsule::kReadBuffer);
  return s.runTunnel(s.newTunnel(stream), r);
}

}  // namespace connectipserver
