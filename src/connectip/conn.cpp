/*
 * Runs the client side of an IP tunnel over one HTTP/3 request stream. Dial checks the server's
 * settings, sends the request and builds a Conn, whose constructor starts a thread that reads
 * capsules. That thread puts assignments, routes and DNS settings into slots, where LocalPrefixes,
 * Routes and DNS wait for them. Packets bypass it: ReadPacket and WritePacket use datagrams
 * directly. The threads share the assigned prefixes and the final error under mu_, and fail is the
 * one place that ends the tunnel.
 */
#include "connectip/conn.h"

#include <algorithm>

#include "base/fmt.h"
#include "capsule/capsule.h"
#include "net/bufreader.h"
#include "packet/packet.h"
#include "varint/varint.h"

namespace connectip {
namespace {

// Context ID 0: the payload is an IP packet.
constexpr std::uint8_t kPacketContext[1] = {0};

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

base::Result<void> ParseTemplate(std::string_view uri) {
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and the test
    // for values up to 0x20 below would reject them.
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the '%' is at index 1, and 1 + 2 is not
      // below the size 3, so it fails.
      if (i + 2 < uri.size() && hexDigit(uri[i + 1]) && hexDigit(uri[i + 2])) {
        i += 2;
        continue;
      }
      return base::Fail(base::Errorf("uri template %q: malformed percent-encoding", uri));
    }
    if (c == '{' || c == '}') {
      return base::Fail(base::Errorf("uri template %q: expressions are not supported", uri));
    }
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '|') {
      return base::Fail(base::Errorf("uri template %q: invalid character at %d", uri, i));
    }
  }
  return base::Ok();
}

Conn::Conn(std::unique_ptr<http3::Conn> h3, std::unique_ptr<http3::Stream> stream,
           std::vector<http3::HeaderField> response)
    : h3_(std::move(h3)), stream_(std::move(stream)), response_(std::move(response)) {
  // The thread uses the slots, the signal and the mutex, so it starts in the body, once the
  // members have been constructed.
  reader_ = std::thread([this] { readCapsules(); });
}

Conn::~Conn() {
  (void)Close();
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx,
                                               std::shared_ptr<quic::Conn> qc,
                                               std::string_view authority, std::string_view path,
                                               std::vector<http3::HeaderField> extra) {
  // qc is moved away below, so the reference for the datagram check is taken first.
  quic::Conn& q = *qc;
  http3::Settings local;
  local.H3Datagram = true;
  auto h3 = http3::Conn::Client(std::move(qc), local);
  if (!h3) return base::Fail(h3.error());
  // The settings have to arrive before the request goes out, since they tell whether the server
  // accepts this kind of CONNECT at all.
  auto peer = (*h3)->PeerSettings(ctx);
  if (!peer) return base::Fail(peer.error());
  if (!peer->EnableConnectProtocol) {
    (*h3)->Close(http3::kNoError.value);
    return base::Fail(base::Error("connect-ip: the server did not enable extended CONNECT"));
  }
  // Datagrams need support at two levels: the HTTP/3 setting and a nonzero QUIC frame size.
  if (!peer->H3Datagram || q.PeerMaxDatagramFrameSize() == 0) {
    (*h3)->Close(http3::kNoError.value);
    return base::Fail(base::Error("connect-ip: the server did not enable HTTP datagrams"));
  }

  std::vector<http3::HeaderField> fields = {
      {":method", "CONNECT"},       {":protocol", "connect-ip"},
      {":scheme", "https"},         {":authority", std::string(authority)},
      {":path", std::string(path)}, {"capsule-protocol", "?1"},
  };
  for (auto& f : extra) fields.push_back(std::move(f));
  auto stream = (*h3)->OpenRequest(fields);
  if (!stream) return base::Fail(stream.error());
  auto resp = (*stream)->Headers(ctx);
  if (!resp) return base::Fail(resp.error());
  // A response without a usable status counts as 0 and so fails the range check below.
  const int status = http3::Status(*resp).value_or(0);
  if (status < 200 || status > 299) {
    return base::Fail(base::Error::WithDetail(
        base::Sprintf("connect-ip: the server answered with status %d", status),
        ResponseError{status, *resp}));
  }
  return std::unique_ptr<Conn>(new Conn(std::move(*h3), std::move(*stream), std::move(*resp)));
}

// Runs on reader_ until a read or a parse fails. Both ways out go through fail, so the end of this
// loop is also the end of the tunnel.
void Conn::readCapsules() {
  net::BufReader r(*stream_, 4096);
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto c = capsule::Read(r, buf);
    if (!c) {
      fail(c.error());
      return;
    }
    switch (c->type) {
      case capsule::kAddressAssign: {
        auto prefixes = capsule::ParseAddressAssign(c->value);
        if (!prefixes) {
          fail(prefixes.error());
          return;
        }
        {
          // A new assignment replaces the old list as a whole. It is stored before the slot is
          // filled, so a caller that gets a prefix from LocalPrefixes can send from it at once.
          std::lock_guard lock(mu_);
          assigned_.clear();
          for (const auto& p : *prefixes) assigned_.push_back(p.Prefix);
        }
        prefixes_.Replace(std::move(*prefixes));
        break;
      }
      case capsule::kRouteAdvertisement: {
        auto routes = capsule::ParseRouteAdvertisement(c->value);
        if (!routes) {
          fail(routes.error());
          return;
        }
        routes_.Replace(std::move(*routes));
        break;
      }
      case capsule::kDNSAssign: {
        auto dns = capsule::ParseDNSAssign(c->value);
        if (!dns) {
          fail(dns.error());
          return;
        }
        dns_.Replace(std::move(*dns));
        break;
      }
      default:
        break;  // packets travel as HTTP datagrams; other capsules carry nothing for us
    }
  }
}

// May be called from the reader thread as well as from Close, so it must not join the reader. The
// error is stored before ended_ closes, so whoever that wakes finds the reason in place.
void Conn::fail(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    // If the reader fails first and Close follows, the reader's error stays and kClosed is
    // dropped.
    if (!err_) err_ = err;
  }
  ended_.Close();
  (void)stream_->Close();
}

std::optional<base::Error> Conn::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Error Conn::endError() {
  std::lock_guard lock(mu_);
  return err_.value_or(net::kClosed);
}

template <class T>
base::Result<T> Conn::next(base::Slot<T>& slot) {
  for (;;) {
    // The slot is tried before the end is checked, so a value that came in before the tunnel ended
    // is still delivered. Select only waits; the loop then looks at both again.
    if (auto v = slot.TryTake()) return std::move(*v);
    if (ended_.IsClosed()) return base::Fail(endError());
    base::Select(slot, ended_);
  }
}

base::Result<std::vector<capsule::AssignedPrefix>> Conn::LocalPrefixes() {
  return next(prefixes_);
}
base::Result<std::vector<capsule::RouteRange>> Conn::Routes() {
  return next(routes_);
}
base::Result<std::vector<capsule::DNSAssignment>> Conn::DNS() {
  return next(dns_);
}

base::Result<std::size_t> Conn::ReadPacket(std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = stream_->ReceiveDatagram(rbuf_);
    if (!n) {
      // The stream has ended; the capsule reader finds out why, and soon.
      ended_.Wait();
      return base::Fail(endError());
    }
    std::span<const std::uint8_t> d(rbuf_.data(), std::min(*n, rbuf_.size()));
    auto context = varint::Decode(d);
    // Datagrams with another context ID are skipped and the wait goes on. For the bytes 00 45 ...,
    // the context is 0 with length 1, and the packet starts at 45.
    if (!context || context->value != 0) continue;  // not a packet
    d = d.subspan(context->length);
    // A 1400-byte packet read into a 1280-byte buffer gives 1280, and the remaining 120 bytes are
    // lost.
    const std::size_t copied = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), copied, buf.begin());
    return copied;
  }
}

bool Conn::Pending() const {
  static constexpr std::uint8_t kPacketContext[] = {0};  // Context ID 0, one byte
  return stream_->DatagramWaiting(kPacketContext);
}

// An empty result means there is nothing to send back to the sender; it does not tell a sent
// packet from a dropped one.
base::Result<std::vector<std::uint8_t>> Conn::WritePacket(std::span<const std::uint8_t> packet) {
  auto addrs = packet::Addrs(packet);
  if (!addrs) return std::vector<std::uint8_t>{};
  {
    std::lock_guard lock(mu_);
    if (err_) return base::Fail(*err_);
    // Until the first assignment arrives the list is empty, so no source matches and packets are
    // dropped.
    const bool ours = std::any_of(assigned_.begin(), assigned_.end(),
                                  [&](const netip::Prefix& p) { return p.Contains(addrs->Src); });
    if (!ours) return std::vector<std::uint8_t>{};
  }
  // The context byte counts too: with a limit of 1300, a packet of 1299 bytes fits and one of 1300
  // does not.
  if (sizeof kPacketContext + packet.size() > stream_->MaxDatagramPayload()) {
    return packet::TooBig(packet, kMinMTU);
  }
  auto r = stream_->SendDatagram(kPacketContext, packet);
  if (!r) {
    // The send can still find the datagram too large after the check above, and the sender then
    // gets the same answer.
    if (r.error().As<quic::DatagramTooLarge>()) return packet::TooBig(packet, kMinMTU);
    std::lock_guard lock(mu_);
    // The tunnel's own error, if there is one, says more than the failed send.
    return base::Fail(err_.value_or(r.error()));
  }
  return std::vector<std::uint8_t>{};
}

base::Result<void> Conn::Close() {
  std::call_once(closeOnce_, [this] {
    fail(net::kClosed);
    // fail closes the stream first so that the reader's pending read ends; joining before that
    // could wait forever. A second caller of Close blocks in call_once until the join is done.
    if (reader_.joinable()) reader_.join();
  });
  return base::Ok();
}

}  // namespace connectip
