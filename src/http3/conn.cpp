/*
 * Runs HTTP/3 on top of a QUIC connection. QUIC calls into core, which sorts incoming bytes by
 * stream ID into request streams and unidirectional streams, parses their frames and stores the
 * outcome in per-stream state. Stream and Conn methods wait on signals and condition variables for
 * that state to change, then read it. One mutex, core's mu, guards the shared state of the
 * connection and its streams. Stream errors stay in the stream's state, while connection errors
 * travel back up to the callback, which releases mu before closing the connection.
 */
#include "http3/conn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/fmt.h"
#include "varint/varint.h"

namespace http3 {
namespace {

// Requests at or above the ID of the server's GOAWAY.
const base::Error kGoingAway("http3: the server is going away; request not processed");

// Datagrams kept for a stream nobody reads at the moment.
constexpr std::size_t kMaxQueuedDatagrams = 256;

// The low two bits of a stream ID give its kind: 0, 4 and 8 are the client's bidirectional
// streams, 1 is the server's first, and 2 and 3 are unidirectional.
bool clientInitiatedBidi(std::int64_t id) {
  return (id & 0x3) == 0;
}
bool bidi(std::int64_t id) {
  return (id & 0x2) == 0;
}

// A varint arriving in pieces: bytes are collected until it is whole.
struct varintReader {
  std::uint8_t buf[8];
  std::size_t len = 0;

  // Takes bytes off the front of `in` and leaves what follows the varint to the caller. Returns
  // nothing when the input runs out first; the bytes so far stay in buf for the next call.
  std::optional<std::uint64_t> next(std::span<const std::uint8_t>& in) {
    while (!in.empty()) {
      buf[len++] = in[0];
      in = in.subspan(1);
      // The top two bits of the first byte give the length as a power of two: 0x25 is whole after
      // 1 byte, 0x40 starts one of 2 bytes and 0xc0 one of 8.
      const std::size_t need = std::size_t{1} << (buf[0] >> 6);
      if (len == need) return varint::Decode(std::span(buf, need))->value;
    }
    return std::nullopt;
  }
};

}  // namespace

// Receive state of one request stream, shared between core's map, the accept queue and the Stream
// handle. The ID is const and so can be read without the lock.
struct streamState {
  explicit streamState(std::int64_t id) : id(id) {}
  const std::int64_t id;

  // Under the connection's lock.
  FrameReader frames;
  // Set by the first HEADERS frame that is valid and not an interim response; it never goes back
  // to false.
  bool gotHeaders = false;
  std::vector<HeaderField> headers;
  base::Signal headersReady;  // closed with the headers, or when the stream fails
  std::vector<std::uint8_t> body;
  // Bytes of body before this index have been read already; they are erased later, when more data
  // arrives.
  std::size_t bodyPos = 0;
  bool fin = false;
  // The first failure of the stream. Headers and body that arrived before it can still be read.
  std::optional<base::Error> err;
  bool closed = false;
  net::Deadline readDeadline = net::kNoDeadline;
  std::condition_variable readable;
  std::deque<std::vector<std::uint8_t>> datagrams;
  // Emptied datagram buffers, kept so that their memory serves the next datagrams.
  std::vector<std::vector<std::uint8_t>> spare;
  std::condition_variable datagramReady;

  // Needs the connection's lock. The first error stays, and every kind of waiter is woken to see
  // it. headersReady may have been closed before, by the headers or by an earlier failure.
  void failWith(const base::Error& e) {
    if (!err) err = e;
    headersReady.Close();
    readable.notify_all();
    datagramReady.notify_all();
  }
};

// The QUIC handler and the state shared by a Conn and its Streams. The callbacks take mu
// themselves, so they must not be called with it held; std::mutex is not recursive.
struct core final : quic::Handler {
  std::shared_ptr<quic::Conn> qc;
  bool server = false;

  std::mutex mu;
  Encoder enc;
  Decoder dec;
  std::map<std::int64_t, std::shared_ptr<streamState>> streams;
  struct uniStream {
    varintReader typeReader;
    std::optional<std::uint64_t> type;
    FrameReader frames;
  };
  std::map<std::int64_t, uniStream> uni;
  std::vector<std::int64_t> ownCritical;  // this side's control and QPACK streams
  bool haveControl = false, haveEncoder = false, haveDecoder = false;
  // Empty until the peer's SETTINGS frame arrives, which is also how controlFrames knows that the
  // first frame is still due.
  std::optional<Settings> peer;
  base::Signal settingsReady;
  // The ID from the latest GOAWAY; a later one may lower it but not raise it.
  std::optional<std::uint64_t> goaway;
  std::optional<base::Error> err;
  base::Signal done;
  std::deque<std::shared_ptr<streamState>> acceptQueue;
  std::condition_variable acceptCV;

  ~core() override {
    // QUIC holds a raw pointer to this object as its handler, so it is taken back before the
    // memory goes.
    qc->Close();
    qc->SetHandler(nullptr);
  }

  // A connection error: the connection closes with the error's code.
  void fail(const base::Error& e) {
    // An error that carries no HTTP/3 code closes the connection with the general protocol error.
    ErrCode code = ConnectionErrorCode(e).value_or(kGeneralProtocolError);
    {
      std::lock_guard lock(mu);
      // Recorded before the close, so that OnClosed finds it set and passes this cause to the
      // streams, not the QUIC error that follows from it.
      if (!err) err = e;
    }
    qc->Close(code.value, e.Message());
  }

  void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    std::optional<base::Error> connErr;
    std::size_t kept = 0;
    {
      std::lock_guard lock(mu);
      if (bidi(id)) {
        connErr = requestData(id, data, fin, kept);
      } else {
        connErr = uniData(id, data, fin);
      }
    }
    // Gives back flow-control credit for all but the body bytes held for the reader. A DATA frame
    // with 1000 bytes of payload and a 3-byte header returns 3 here and the other 1000 as
    // Stream::Read hands them out. Ignored data is credited in full, since kept stays 0.
    qc->Consume(id, data.size() - kept);
    if (connErr) fail(*connErr);
  }

  // Under mu. `kept` counts the body bytes held for the reader, whose flow
  // control credit goes back as they are read.
  std::optional<base::Error> requestData(std::int64_t id, std::span<const std::uint8_t> in,
                                         bool fin, std::size_t& kept) {
    auto it = streams.find(id);
    if (it == streams.end()) {
      // On a server the first bytes from a client create the stream. A client finds its streams in
      // the map already, as OpenRequest puts them there before it writes.
      if (!server || !clientInitiatedBidi(id)) return std::nullopt;  // closed here already
      it = streams.emplace(id, std::make_shared<streamState>(id)).first;
    }
    streamState& s = *it->second;
    if (s.err) return std::nullopt;  // failed: the rest is of no interest
    for (;;) {
      auto item = s.frames.Next(in);
      if (!item) return item.error();
      // No whole frame is left in the input; the reader keeps its place for the next call.
      if (!*item) break;
      const FrameReader::Item& f = **item;
      switch (f.type) {
        case kFrameHeaders: {
          if (s.gotHeaders) break;  // trailers: nothing here needs them
          auto fields = dec.Decode(id, f.payload);
          if (!fields) return fields.error();
          // A malformed message fails its stream only; for a client it is
          // no answer from the server, so nothing about it is final.
          auto malformed = [&](const base::Error& e) {
            // With err set, later data on this stream is dropped at the top of requestData, while
            // the connection and its other streams go on.
            s.failWith(e);
            qc->ResetStream(id, kMessageError.value);
            return std::nullopt;
          };
          if (auto bad = CheckFields(*fields)) return malformed(*bad);
          if (!server) {
            auto status = Status(*fields);
            if (!status) return malformed(base::Error("http3: response without a valid :status"));
            // Leaves gotHeaders false, so the next HEADERS frame is looked at afresh: after a 103
            // and then a 200, the caller gets the fields of the 200.
            if (*status < 200) break;  // interim response
          }
          s.headers = std::move(*fields);
          s.gotHeaders = true;
          s.headersReady.Close();
          if (server) {
            // A request is queued once its header fields have passed the checks, so AcceptRequest
            // never hands out a stream whose headers are still to come.
            acceptQueue.push_back(it->second);
            acceptCV.notify_all();
          }
          break;
        }
        case kFrameData:
          if (!s.gotHeaders) return ConnError(kFrameUnexpected, "DATA frame before HEADERS");
          // The payload is dropped without being added to kept, so OnStreamData returns its credit
          // at once.
          if (s.closed) break;
          // Bytes already read go, so the buffer holds no more than the
          // flow-control window lets in.
          if (s.bodyPos == s.body.size() || s.bodyPos >= 65536) {
            s.body.erase(s.body.begin(), s.body.begin() + std::ptrdiff_t(s.bodyPos));
            s.bodyPos = 0;
          }
          s.body.insert(s.body.end(), f.payload.begin(), f.payload.end());
          kept += f.payload.size();
          s.readable.notify_all();
          break;
        case kFramePushPromise:
          // No push ID was ever allowed.
          if (!server) return ConnError(kIDError, "PUSH_PROMISE without MAX_PUSH_ID");
          return ConnError(kFrameUnexpected, "PUSH_PROMISE from a client");
        default:
          return ConnError(kFrameUnexpected,
                           base::Sprintf("frame of type %#x on a request stream", f.type));
      }
    }
    // Looked at after the loop, so frames that came together with the end of the stream are
    // already stored.
    if (fin) {
      if (!s.frames.AtBoundary())
        return ConnError(kFrameError, "request stream ended inside a frame");
      s.fin = true;
      // Without this a caller waiting in Headers would not learn that no headers can come any
      // more.
      if (!s.gotHeaders) s.failWith(base::Error("http3: stream ended before the header fields"));
      s.readable.notify_all();
      s.datagramReady.notify_all();
    }
    return std::nullopt;
  }

  // Under mu.
  std::optional<base::Error> uniData(std::int64_t id, std::span<const std::uint8_t> in, bool fin) {
    // The first bytes on a new ID create its entry. The type may arrive in pieces, and no frame is
    // parsed until it is complete.
    uniStream& u = uni[id];
    if (!u.type) {
      u.type = u.typeReader.next(in);
      if (!u.type) return std::nullopt;
      // Runs once for a stream, when its type becomes known. `in` now starts after the type, and
      // the switch below handles the rest of the same data.
      switch (*u.type) {
        case kStreamControl:
          if (haveControl) return ConnError(kStreamCreationError, "a second control stream");
          haveControl = true;
          break;
        case kStreamQPACKEncoder:
          if (haveEncoder) return ConnError(kStreamCreationError, "a second QPACK encoder stream");
          haveEncoder = true;
          break;
        case kStreamQPACKDecoder:
          if (haveDecoder) return ConnError(kStreamCreationError, "a second QPACK decoder stream");
          haveDecoder = true;
          break;
        case kStreamPush:
          if (!server) return ConnError(kIDError, "push stream without MAX_PUSH_ID");
          return ConnError(kStreamCreationError, "push stream from a client");
        default:
          break;  // reserved or unknown: ignored
      }
    }
    switch (*u.type) {
      case kStreamControl:
        if (auto e = controlFrames(u.frames, in)) return e;
        break;
      case kStreamQPACKEncoder:
        if (auto r = dec.ReadEncoderStream(in); !r) return r.error();
        break;
      case kStreamQPACKDecoder:
        if (auto r = enc.ReadDecoderStream(in); !r) return r.error();
        break;
      default:
        break;
    }
    // The data is processed before the end is judged, so a GOAWAY in the last bytes still takes
    // effect. Streams of other types may end freely.
    if (fin && (*u.type == kStreamControl || *u.type == kStreamQPACKEncoder ||
                *u.type == kStreamQPACKDecoder)) {
      return ConnError(kClosedCriticalStream, "the peer closed a critical stream");
    }
    return std::nullopt;
  }

  // Under mu.
  std::optional<base::Error> controlFrames(FrameReader& frames, std::span<const std::uint8_t> in) {
    for (;;) {
      auto item = frames.Next(in);
      if (!item) return item.error();
      if (!*item) return std::nullopt;
      const FrameReader::Item& f = **item;
      if (!peer && f.type != kFrameSettings) {
        return ConnError(kMissingSettings, "control stream does not start with SETTINGS");
      }
      switch (f.type) {
        case kFrameSettings: {
          if (peer) return ConnError(kFrameUnexpected, "a second SETTINGS frame");
          auto s = ParseSettings(f.payload);
          if (!s) return s.error();
          // Stored before the signal closes; PeerSettings wakes on the signal and then reads this
          // under mu.
          peer = *s;
          settingsReady.Close();
          break;
        }
        case kFrameGoAway: {
          auto id = ParseGoAway(f.payload);
          if (!id) return id.error();
          // A client gets a request stream ID here, which must be a multiple of 4. What a server
          // receives is a push ID, so this check does not apply to it.
          if (!server && !clientInitiatedBidi(std::int64_t(*id))) {
            return ConnError(kIDError, base::Sprintf("GOAWAY with stream ID %d", *id));
          }
          // Repeating the same ID is allowed: 8, 8, 4 passes, while 4 followed by 8 is an error.
          if (goaway && *id > *goaway) {
            return ConnError(kIDError, "GOAWAY with a larger ID than before");
          }
          goaway = *id;
          if (!server) {
            for (auto& [sid, s] : streams) {
              // After a GOAWAY with ID 8, stream 4 goes on, and streams 8 and 12 fail unless their
              // response headers are already here. The error is kGoingAway, which tells the caller
              // that the request was not processed.
              if (std::uint64_t(sid) >= *id && !s->gotHeaders) {
                s->failWith(kGoingAway);
              }
            }
          }
          break;
        }
        case kFrameCancelPush:
          break;
        case kFrameMaxPushID:
          if (!server) return ConnError(kFrameUnexpected, "MAX_PUSH_ID from a server");
          break;
        default:
          return ConnError(kFrameUnexpected,
                           base::Sprintf("frame of type %#x on the control stream", f.type));
      }
    }
  }

  void OnStreamReset(std::int64_t id, std::uint64_t code) override {
    bool critical = false;
    {
      std::lock_guard lock(mu);
      // A reset fails a request stream alone. For a unidirectional stream it matters if the type
      // is known and critical; otherwise it is ignored.
      if (auto it = streams.find(id); it != streams.end()) {
        it->second->failWith(
            base::Errorf("http3: stream reset by the peer: %s", ErrCode{code}.String()));
      } else if (auto u = uni.find(id); u != uni.end() && u->second.type) {
        const std::uint64_t t = *u->second.type;
        critical = t == kStreamControl || t == kStreamQPACKEncoder || t == kStreamQPACKDecoder;
      }
    }
    // Called after the block above has released mu, because fail locks it again.
    if (critical) fail(ConnError(kClosedCriticalStream, "the peer reset a critical stream"));
  }

  void OnStopSending(std::int64_t id, std::uint64_t) override {
    bool critical;
    {
      std::lock_guard lock(mu);
      // The peer may stop reading a request stream without harm to the connection, but not this
      // side's control or QPACK streams.
      critical = std::find(ownCritical.begin(), ownCritical.end(), id) != ownCritical.end();
    }
    if (critical) fail(ConnError(kClosedCriticalStream, "the peer stopped a critical stream"));
  }

  void OnDatagram(std::span<const std::uint8_t> data) override {
    auto q = varint::Decode(data);
    // Malformed datagrams are dropped without an error. The bound keeps the multiplication by 4
    // within an int64: quarter ID 3 means stream 12, and the largest value let through gives 2^62.
    if (!q || q->value > (std::uint64_t(1) << 60)) return;
    const auto id = std::int64_t(q->value * 4);
    auto payload = data.subspan(q->length);
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return;  // a stream gone, or never opened: dropped
    streamState& s = *it->second;
    // When the queue is full the new datagram is dropped and the older ones are kept.
    if (s.closed || s.err || s.datagrams.size() >= kMaxQueuedDatagrams) return;
    std::vector<std::uint8_t> buf;
    if (!s.spare.empty()) {
      buf = std::move(s.spare.back());
      s.spare.pop_back();
    }
    buf.assign(payload.begin(), payload.end());
    s.datagrams.push_back(std::move(buf));
    // The one reader waits only for an empty queue: it is woken once per
    // batch of datagrams, not for each.
    if (s.datagrams.size() == 1) s.datagramReady.notify_one();
  }

  void OnClosed(const base::Error& quicErr) override {
    std::lock_guard lock(mu);
    // An error recorded by fail is the cause of the close and is kept.
    if (!err) {
      const quic::CloseError* ce = quicErr.As<quic::CloseError>();
      // A close by the peer's application carries an HTTP/3 code, so it is spelled out as one.
      // Anything else, such as a transport error, is passed on as QUIC reported it.
      if (ce != nullptr && ce->Remote && ce->Application) {
        std::string msg = "http3: connection closed by the peer";
        if (ce->Code != 0) msg += ": " + ErrCode{ce->Code}.String();
        if (!ce->Reason.empty()) msg += ": " + base::Quote(ce->Reason);
        err = base::Error::Wrapping(msg, {quicErr});
      } else {
        err = quicErr;
      }
    }
    for (auto& [id, s] : streams) s->failWith(*err);
    acceptCV.notify_all();
    // Closed last, when err and the streams are up to date, so whoever waits for Done finds the
    // reason in Err.
    done.Close();
  }

  base::Error errOrClosed() {
    std::lock_guard lock(mu);
    return err.value_or(net::kClosed);
  }

  // Opens one of this side's unidirectional streams with its type and first bytes.
  base::Result<void> openUni(std::uint64_t type, std::span<const std::uint8_t> first) {
    auto id = qc->OpenUniStream();
    if (!id) return base::Fail(id.error());
    std::vector<std::uint8_t> b;
    varint::Append(b, type);
    b.insert(b.end(), first.begin(), first.end());
    {
      std::lock_guard lock(mu);
      // Noted before the first write, so that OnStopSending recognises the stream however soon the
      // peer answers.
      ownCritical.push_back(*id);
    }
    return qc->Write(*id, b);
  }
};

// Dropping the handle ends this side's sending and discards what was received but not read.
Stream::~Stream() {
  (void)Close();
}

std::int64_t Stream::ID() const {
  return s_->id;
}

base::Result<std::vector<HeaderField>> Stream::Headers(const base::Context& ctx) {
  // Wakes on the headers, on a stream failure or on the end of ctx. Headers that arrived win over
  // a later failure and over an expired context; the last return is reached when neither headers
  // nor an error exist, so ctx ended the wait.
  base::Select(ctx, s_->headersReady);
  std::lock_guard lock(core_->mu);
  if (s_->gotHeaders) return s_->headers;
  if (s_->err) return base::Fail(*s_->err);
  return base::Fail(*ctx.Err());
}

base::Result<void> Stream::WriteHeaders(std::span<const HeaderField> fields, bool fin) {
  std::vector<std::uint8_t> section, frame;
  {
    std::lock_guard lock(core_->mu);
    // The encoder is shared by all streams of the connection, hence the lock; the write itself
    // happens without it.
    if (auto r = core_->enc.Encode(s_->id, fields, section); !r) return r;
  }
  AppendFrame(frame, kFrameHeaders, section);
  return core_->qc->Write(s_->id, frame, fin);
}

// Blocks until there is something to return and may return less than buf holds: with 300 bytes
// buffered and room for 100, it gives 100 and keeps 200. Buffered bytes come before the end of the
// stream, an error or a passed deadline, so nothing received is lost to them. After each wake-up
// all conditions are checked again.
base::Result<std::size_t> Stream::Read(std::span<std::uint8_t> buf) {
  std::unique_lock lock(core_->mu);
  streamState& s = *s_;
  for (;;) {
    if (s.closed) return base::Fail(net::kClosed);
    if (s.bodyPos < s.body.size()) {
      const std::size_t n = std::min(buf.size(), s.body.size() - s.bodyPos);
      std::copy_n(s.body.begin() + std::ptrdiff_t(s.bodyPos), n, buf.begin());
      s.bodyPos += n;
      lock.unlock();
      // Returns the credit that OnStreamData held back for these bytes, which lets the peer send
      // more.
      core_->qc->Consume(s.id, n);
      return n;
    }
    // A clean end that arrived counts, whatever ended the connection after.
    if (s.fin && s.gotHeaders) return base::Fail(net::kEOF);
    if (s.err) return base::Fail(*s.err);
    if (net::Clock::now() >= s.readDeadline) return base::Fail(net::kTimeout);
    if (s.readDeadline == net::kNoDeadline) {
      s.readable.wait(lock);
    } else {
      s.readable.wait_until(lock, s.readDeadline);
    }
  }
}

base::Result<void> Stream::Write(std::span<const std::uint8_t> buf) {
  {
    std::lock_guard lock(core_->mu);
    if (s_->closed) return base::Fail(net::kClosed);
  }
  // Each call becomes one DATA frame, so many small writes cost a frame header each.
  std::vector<std::uint8_t> frame;
  AppendFrame(frame, kFrameData, buf);
  return core_->qc->Write(s_->id, frame);
}

base::Result<void> Stream::Close() {
  {
    std::lock_guard lock(core_->mu);
    // Makes a second call, such as the destructor's after an explicit Close, do nothing, so the
    // end of the stream is sent once.
    if (s_->closed) return base::Ok();
    // Wakes blocked readers with net::kClosed and makes requestData and OnDatagram drop what still
    // arrives.
    s_->closed = true;
    s_->readable.notify_all();
    s_->datagramReady.notify_all();
    s_->body.clear();
    s_->datagrams.clear();
  }
  (void)core_->qc->Write(s_->id, {}, true);
  return base::Ok();
}

void Stream::SetDeadline(net::Deadline d) {
  SetReadDeadline(d);
}

void Stream::SetReadDeadline(net::Deadline d) {
  std::lock_guard lock(core_->mu);
  s_->readDeadline = d;
  // A blocked Read wakes and takes up the new deadline; one that has passed makes it time out at
  // once.
  s_->readable.notify_all();
}

base::Result<void> Stream::SendDatagram(std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) {
  // Datagrams fit into one packet, so they are put together on the stack
  // (the quarter stream ID takes at most 8 bytes).
  std::uint8_t stackBuf[2048];
  std::uint8_t* out = stackBuf;
  const std::uint64_t quarter = std::uint64_t(s_->id) / 4;
  const std::size_t prefix = varint::Len(quarter);
  const std::size_t payload = head.size() + body.size();
  const std::size_t total = prefix + payload;
  std::vector<std::uint8_t> heap;
  if (total > sizeof stackBuf) {
    heap.resize(total);
    out = heap.data();
  }
  // Writes the quarter stream ID as a big-endian varint. Stream 400 gives 100, which needs 2
  // bytes: 0x00 0x64, and the length bits set below turn them into 0x40 0x64.
  for (std::size_t i = 0; i < prefix; ++i) out[i] = std::uint8_t(quarter >> (8 * (prefix - 1 - i)));
  out[0] |= std::uint8_t(prefix == 1 ? 0x00 : prefix == 2 ? 0x40 : prefix == 4 ? 0x80 : 0xc0);
  std::copy(head.begin(), head.end(), out + prefix);
  std::copy(body.begin(), body.end(), out + prefix + head.size());
  auto r = core_->qc->SendDatagram(std::span(out, total));
  if (!r) {
    if (const quic::DatagramTooLarge* big = r.error().As<quic::DatagramTooLarge>()) {
      // QUIC's limit covers the whole datagram, while the caller's covers head and body: a Max of
      // 1200 with a 2-byte prefix leaves 1198. The comparison keeps the subtraction from wrapping
      // below zero.
      const std::size_t max = big->Max > prefix ? big->Max - prefix : 0;
      return base::Fail(base::Error::WithDetail(
          base::Sprintf("http3: datagram payload of %d bytes too large (at most %d)", payload, max),
          quic::DatagramTooLarge{max}, {r.error()}));
    }
  }
  return r;
}

// The same sum as in SendDatagram; the result is for head and body together, and 0 means that no
// payload fits.
std::size_t Stream::MaxDatagramPayload() const {
  const std::size_t max = core_->qc->MaxDatagramSize();
  const std::size_t prefix = varint::Len(std::uint64_t(s_->id) / 4);
  return max > prefix ? max - prefix : 0;
}

base::Result<std::size_t> Stream::ReceiveDatagram(std::span<std::uint8_t> buf) {
  std::unique_lock lock(core_->mu);
  streamState& s = *s_;
  s.datagramReady.wait(lock, [&] { return !s.datagrams.empty() || s.closed || s.err || s.fin; });
  if (s.closed) return base::Fail(net::kClosed);
  // Queued datagrams are handed out first, even after the stream has failed or ended.
  if (s.datagrams.empty()) return base::Fail(s.err.value_or(net::kEOF));
  std::vector<std::uint8_t> d = std::move(s.datagrams.front());
  s.datagrams.pop_front();
  const std::size_t n = std::min(buf.size(), d.size());
  std::copy_n(d.begin(), n, buf.begin());
  // The full length is returned even when buf is shorter: a 1500-byte datagram read into 1000
  // bytes yields 1500, and the last 500 are gone. The length is taken before d is moved away.
  const std::size_t len = d.size();
  if (s.spare.size() < kMaxQueuedDatagrams) s.spare.push_back(std::move(d));
  return len;
}

// Looks at the oldest queued datagram without removing it. An empty prefix matches whatever is
// queued.
bool Stream::DatagramWaiting(std::span<const std::uint8_t> prefix) const {
  std::lock_guard lock(core_->mu);
  const streamState& s = *s_;
  if (s.closed || s.datagrams.empty()) return false;
  const auto& d = s.datagrams.front();
  return d.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), d.begin());
}

base::Result<std::unique_ptr<Conn>> Conn::Client(std::shared_ptr<quic::Conn> qc,
                                                 const Settings& local) {
  return start(std::move(qc), local, false);
}

base::Result<std::unique_ptr<Conn>> Conn::Server(std::shared_ptr<quic::Conn> qc,
                                                 const Settings& local) {
  return start(std::move(qc), local, true);
}

base::Result<std::unique_ptr<Conn>> Conn::start(std::shared_ptr<quic::Conn> qc,
                                                const Settings& local, bool server) {
  auto c = std::make_shared<core>();
  c->qc = std::move(qc);
  c->server = server;
  c->qc->SetHandler(c.get());
  // Created before any stream is opened, so that an early return below closes the connection
  // through its destructor.
  std::unique_ptr<Conn> conn(new Conn(c));
  Settings mine = local;
  // Replaces the caller's values. With no dynamic table the peer's field sections refer to nothing
  // on its encoder stream and can be decoded as soon as they arrive.
  mine.QPACKMaxTableCapacity = 0;
  mine.QPACKBlockedStreams = 0;
  std::vector<std::uint8_t> settings;
  AppendSettings(settings, mine);
  // The control stream starts with SETTINGS, which must be its first frame; the two QPACK streams
  // carry just their type.
  for (auto [type, first] : {std::pair{kStreamControl, std::span<const std::uint8_t>(settings)},
                             std::pair{kStreamQPACKEncoder, std::span<const std::uint8_t>()},
                             std::pair{kStreamQPACKDecoder, std::span<const std::uint8_t>()}}) {
    if (auto r = c->openUni(type, first); !r) {
      // What the peer already did wrong explains more than the closed connection.
      std::lock_guard lock(c->mu);
      return base::Fail(c->err.value_or(r.error()));
    }
  }
  return conn;
}

Conn::~Conn() {
  Close();
}

base::Result<Settings> Conn::PeerSettings(const base::Context& ctx) {
  base::Select(ctx, core_->settingsReady, core_->done);
  std::lock_guard lock(core_->mu);
  // Settings that arrived are returned even if the connection has closed since.
  if (core_->peer) return *core_->peer;
  if (core_->err) return base::Fail(*core_->err);
  return base::Fail(*ctx.Err());
}

base::Result<std::unique_ptr<Stream>> Conn::OpenRequest(std::span<const HeaderField> fields) {
  auto id = core_->qc->OpenBidiStream();
  if (!id) return base::Fail(id.error());
  std::vector<std::uint8_t> section, frame;
  auto s = std::make_shared<streamState>(*id);
  {
    std::lock_guard lock(core_->mu);
    // These checks and the insertion share one hold of the lock. A GOAWAY is either seen here or
    // finds the stream in the map and fails it there, so no request slips between the two.
    if (core_->err) return base::Fail(*core_->err);
    if (core_->goaway && std::uint64_t(*id) >= *core_->goaway) {
      return base::Fail(kGoingAway);
    }
    if (auto r = core_->enc.Encode(*id, fields, section); !r) return base::Fail(r.error());
    // Must come before the write: on a client, requestData ignores data for streams that are not
    // in the map.
    core_->streams.emplace(*id, s);
  }
  AppendFrame(frame, kFrameHeaders, section);
  if (auto r = core_->qc->Write(*id, frame); !r) return base::Fail(r.error());
  return std::unique_ptr<Stream>(new Stream(core_, s));
}

base::Result<std::unique_ptr<Stream>> Conn::AcceptRequest(const base::Context& ctx) {
  std::shared_ptr<core> c = core_;
  // Taking mu before notifying closes the gap between the waiter's check of ctx and its sleep,
  // where a wake-up would be lost. The callback holds its own reference to the core, so it may run
  // late.
  base::StopFunc stop = base::AfterFunc(ctx, [c] {
    std::lock_guard lock(c->mu);
    c->acceptCV.notify_all();
  });
  std::unique_lock lock(c->mu);
  c->acceptCV.wait(lock, [&] { return !c->acceptQueue.empty() || c->err || ctx.Done(); });
  base::Result<std::unique_ptr<Stream>> out = base::Fail(net::kClosed);
  // Requests already queued are handed out even when the connection has failed or ctx is done.
  if (!c->acceptQueue.empty()) {
    out = std::unique_ptr<Stream>(new Stream(c, std::move(c->acceptQueue.front())));
    c->acceptQueue.pop_front();
  } else if (c->err) {
    out = base::Fail(*c->err);
  } else {
    out = base::Fail(*ctx.Err());
  }
  // The callback needs mu, so the lock is released before stop, in case stop waits for a callback
  // that is running.
  lock.unlock();
  stop();
  return out;
}

void Conn::Close(std::uint64_t code, std::string_view reason) {
  core_->qc->Close(code, reason);
}

const base::Signal& Conn::Done() const {
  return core_->done;
}

// Empty while the connection is healthy. It can be set shortly before Done closes, since fail
// records the error first.
std::optional<base::Error> Conn::Err() const {
  std::lock_guard lock(core_->mu);
  return core_->err;
}

quic::Conn& Conn::QUIC() {
  return *core_->qc;
}

}  // namespace http3
