// A QUIC connection without a network, for tests and fuzz targets of the
// protocols above QUIC: the peer is a script of events (stream data, resets,
// datagrams) delivered to the handler in order, and what this side sends is
// kept for the test to look at.
//
// The script plays as this side acts: from SetHandler on, events are
// delivered until the next one is for a stream this side opens (a
// client-initiated bidirectional stream) that it has not written to yet; the
// rest follows its first write, as a server answers a request only once it
// arrived. Everything happens on the calling thread, so a test sees the
// effect of the script as soon as the call that played it returns. Handlers
// are called one at a time, as the real loop thread calls them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "net/conn.h"
#include "quic/conn.h"

namespace testquic {

using Bytes = std::vector<std::uint8_t>;

// The error a connection ends with when the test ends it (End).
inline const base::Error kPeerGone("quic: the scripted peer is gone");

struct Event {
  enum Kind { kData, kReset, kStopSending, kDatagram } kind = kData;
  std::int64_t stream = 0;
  Bytes data;  // kData, kDatagram
  bool fin = false;
  std::uint64_t code = 0;  // kReset, kStopSending
};

inline Event Data(std::int64_t stream, Bytes b, bool fin = false) {
  return {Event::kData, stream, std::move(b), fin, 0};
}
inline Event Reset(std::int64_t stream, std::uint64_t code) {
  return {Event::kReset, stream, {}, false, code};
}
inline Event StopSending(std::int64_t stream, std::uint64_t code) {
  return {Event::kStopSending, stream, {}, false, code};
}
inline Event Datagram(Bytes b) {
  return {Event::kDatagram, 0, std::move(b), false, 0};
}

class ScriptedConn final : public quic::Conn {
 public:
  // A client connection whose peer plays `script`.
  explicit ScriptedConn(std::vector<Event> script, std::size_t maxDatagram = 1200)
      : script_(script.begin(), script.end()), maxDatagram_(maxDatagram) {}
  ~ScriptedConn() override { Close(0, {}); }

  // Adds events to the script and plays on.
  void Deliver(std::vector<Event> more) {
    {
      std::lock_guard lock(mu_);
      script_.insert(script_.end(), more.begin(), more.end());
    }
    play();
  }
  // The peer goes away once the script has played as far as it can: the
  // connection ends with `why`.
  void End(const base::Error& why = kPeerGone) {
    {
      std::lock_guard lock(mu_);
      if (!endWith_) endWith_ = why;
    }
    play();
  }

  // What this side wrote on a stream, whether it ended it, and its resets.
  Bytes Written(std::int64_t id) const {
    std::lock_guard lock(mu_);
    auto it = written_.find(id);
    return it == written_.end() ? Bytes{} : it->second;
  }
  bool Finished(std::int64_t id) const {
    std::lock_guard lock(mu_);
    return finished_.count(id) != 0;
  }
  std::optional<std::uint64_t> ResetCode(std::int64_t id) const {
    std::lock_guard lock(mu_);
    auto it = resets_.find(id);
    return it == resets_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<Bytes> SentDatagrams() const {
    std::lock_guard lock(mu_);
    return sentDatagrams_;
  }
  // The application code this side closed the connection with.
  std::optional<std::uint64_t> CloseCode() const {
    std::lock_guard lock(mu_);
    return closeCode_;
  }

  void SetHandler(quic::Handler* h) override {
    {
      std::lock_guard deliver(deliverMu_);
      handler_ = h;
    }
    if (h != nullptr) play();
  }
  base::Result<std::int64_t> OpenBidiStream() override { return open(nextBidi_); }
  base::Result<std::int64_t> OpenUniStream() override { return open(nextUni_); }
  base::Result<void> Write(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    {
      std::lock_guard lock(mu_);
      if (err_) return base::Fail(*err_);
      Bytes& w = written_[id];
      w.insert(w.end(), data.begin(), data.end());
      if (fin) finished_.insert(id);
      if (ownBidi(id)) requested_.insert(id);
    }
    play();
    return base::Ok();
  }
  void ResetStream(std::int64_t id, std::uint64_t code) override {
    std::lock_guard lock(mu_);
    resets_.emplace(id, code);
  }
  void Consume(std::int64_t, std::size_t) override {}
  base::Result<void> SendDatagram(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (err_) return base::Fail(*err_);
    if (data.size() > maxDatagram_) {
      return base::Fail(base::Error::WithDetail("quic: datagram too large",
                                                quic::DatagramTooLarge{maxDatagram_}));
    }
    sentDatagrams_.emplace_back(data.begin(), data.end());
    return base::Ok();
  }
  std::size_t MaxDatagramSize() const override { return maxDatagram_; }
  void Close(std::uint64_t code, std::string_view) override {
    {
      std::lock_guard lock(mu_);
      if (!closeCode_) closeCode_ = code;
      if (!endWith_) endWith_ = net::kClosed;
      closedHere_ = true;
    }
    play();
  }
  const base::Signal& Done() const override { return done_; }
  std::optional<base::Error> Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  const std::string& ALPN() const override { return alpn_; }
  bool Resumed() const override { return false; }
  std::uint64_t PeerMaxDatagramFrameSize() const override { return 65535; }
  const netip::AddrPort& RemoteAddr() const override { return remote_; }

 private:
  static bool ownBidi(std::int64_t id) { return (id & 0x3) == 0; }
  // Under mu_: the event answers a request not yet made.
  bool waiting(const Event& e) const {
    return e.kind != Event::kDatagram && ownBidi(e.stream) && requested_.count(e.stream) == 0;
  }

  base::Result<std::int64_t> open(std::int64_t& next) {
    std::lock_guard lock(mu_);
    if (err_) return base::Fail(*err_);
    const std::int64_t id = next;
    next += 4;
    return id;
  }

  // Delivers what may be delivered now, and the end once asked for. A call
  // from a handler returns at once: the outer call goes on after it.
  void play() {
    std::lock_guard deliver(deliverMu_);
    if (playing_ || handler_ == nullptr) return;
    playing_ = true;
    for (;;) {
      std::optional<Event> e;
      std::optional<base::Error> end;
      {
        std::lock_guard lock(mu_);
        if (err_) break;
        if (!closedHere_ && !script_.empty() && !waiting(script_.front())) {
          e = std::move(script_.front());
          script_.pop_front();
        } else if (endWith_) {
          end = err_ = endWith_;
        } else {
          break;
        }
      }
      if (end) {
        handler_->OnClosed(*end);
        done_.Close();
        break;
      }
      switch (e->kind) {
        case Event::kData:
          handler_->OnStreamData(e->stream, e->data, e->fin);
          break;
        case Event::kReset:
          handler_->OnStreamReset(e->stream, e->code);
          break;
        case Event::kStopSending:
          handler_->OnStopSending(e->stream, e->code);
          break;
        case Event::kDatagram:
          handler_->OnDatagram(e->data);
          break;
      }
    }
    playing_ = false;
  }

  std::recursive_mutex deliverMu_;  // one delivery at a time
  quic::Handler* handler_ = nullptr;
  bool playing_ = false;

  mutable std::mutex mu_;
  std::deque<Event> script_;
  std::set<std::int64_t> requested_;  // this side's bidirectional streams written to
  std::int64_t nextBidi_ = 0, nextUni_ = 2;
  std::map<std::int64_t, Bytes> written_;
  std::set<std::int64_t> finished_;
  std::map<std::int64_t, std::uint64_t> resets_;
  std::vector<Bytes> sentDatagrams_;
  std::optional<std::uint64_t> closeCode_;
  std::optional<base::Error> endWith_, err_;
  bool closedHere_ = false;  // closed by this side: nothing more is delivered
  base::Signal done_;
  const std::size_t maxDatagram_;
  const std::string alpn_ = "h3";
  const netip::AddrPort remote_;
};

}  // namespace testquic
