// The direct stack on arbitrary packets from a tunnel: whatever arrives, the
// stack neither crashes nor leaks, and closing the NIC ends everything.
//
// The input is a list of packets, each a 16-bit length and its bytes. So
// that packets get past the checksums and the address checks, each IPv4 or
// IPv6 packet is sent from the NIC's address with its IP, TCP and UDP
// checksums recomputed. A TCP segment whose sequence number has its top bit
// set takes the sequence and acknowledgement numbers the stack expects next
// on that connection, which lets the fuzzer reach established connections.
// Dials to even ports succeed (the destination answers a few bytes and then
// ends the stream), to odd ports fail.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "direct/stack.h"
#include "net/conn.h"
#include "packet/packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const netip::Addr kApp4 = *netip::Addr::Parse("10.7.0.2");
const netip::Addr kApp6 = *netip::Addr::Parse("fd07::2");

std::uint16_t get16(const Bytes& b, std::size_t at) {
  return std::uint16_t(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, std::uint16_t(v >> 16));
  put16(b, at + 2, std::uint16_t(v));
}

// What the stack last said on each connection: the next sequence number it
// will send and the one it expects, keyed by (app port, destination port).
struct seen {
  std::mutex mu;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::pair<std::uint32_t, std::uint32_t>> next;
};

std::size_t ipHeader(const Bytes& p) {
  return (p[0] >> 4) == 6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
}

void record(seen& s, std::span<const std::uint8_t> out) {
  Bytes p(out.begin(), out.end());
  if (p.size() < 20) return;
  bool v6 = (p[0] >> 4) == 6;
  std::size_t ip = ipHeader(p);
  if ((v6 ? p.size() < 40 || p[6] != 6 : p[9] != 6) || p.size() < ip + 20) return;
  std::size_t len = p.size() - ip - std::size_t(p[ip + 12] >> 4) * 4;
  std::uint8_t flags = p[ip + 13];
  std::uint32_t next = get32(p, ip + 4) + std::uint32_t(len) + ((flags & 0x03) ? 1 : 0);
  std::lock_guard lock(s.mu);
  s.next[{get16(p, ip + 2), get16(p, ip)}] = {next, get32(p, ip + 8)};
}

// From the NIC's address, with checksums that verify.
void fixUp(seen& s, Bytes& p) {
  bool v6 = (p[0] >> 4) == 6;
  if ((!v6 && p.size() < 20) || (v6 && p.size() < 40)) return;
  netip::Addr src = v6 ? kApp6 : kApp4;
  std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + (v6 ? 8 : 12));
  std::size_t ip = ipHeader(p);
  std::size_t end = v6 ? 40 + get16(p, 4) : get16(p, 2);
  if (ip < 20 || ip > p.size() || end > p.size() || end < ip) return;
  if (!v6) {
    put16(p, 10, 0);
    put16(p, 10, packet::Checksum(std::span(p).first(ip)));
    if ((get16(p, 6) & 0x1fff) != 0) return;
  }
  auto a = packet::Addrs(p);
  std::uint8_t proto = v6 ? p[6] : p[9];
  std::span<std::uint8_t> seg = std::span(p).subspan(ip, end - ip);
  std::size_t sum = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  if (sum == 0 || seg.size() < sum + 2) return;
  if (proto == 6 && seg.size() >= 20 && (seg[4] & 0x80)) {
    std::lock_guard lock(s.mu);
    auto it = s.next.find({get16(p, ip), get16(p, ip + 2)});
    if (it != s.next.end()) {
      put32(p, ip + 4, it->second.second);
      put32(p, ip + 8, it->second.first);
    }
  }
  seg[sum] = seg[sum + 1] = 0;
  std::uint16_t c = packet::Checksum(
      seg, packet::PseudoHeaderSum(a->Src, a->Dst, proto, std::uint32_t(seg.size())));
  if (proto == 17 && c == 0) c = 0xffff;
  seg[sum] = std::uint8_t(c >> 8);
  seg[sum + 1] = std::uint8_t(c);
}

// A destination that sends a few bytes, then ends its stream, and takes
// whatever it is sent.
class destination final : public net::Conn {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(net::kClosed);
    if (sent_ || buf.empty()) return base::Fail(net::kEOF);
    sent_ = true;
    std::size_t n = std::min<std::size_t>(buf.size(), 3000);
    std::memset(buf.data(), 'd', n);
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t>) override { return base::Ok(); }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return base::Ok();
  }
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  std::mutex mu_;
  bool sent_ = false;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto stack = [] {
    direct::Settings settings;
    settings.Logger = slog::Discard();
    return direct::NewStack(settings);
  }();
  seen s;
  direct::Dial dial = [](const base::Context&, std::string_view network,
                         std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    auto ap = netip::AddrPort::Parse(address);
    if (network.starts_with("ip") || !ap || ap->Port() % 2 == 1) {
      return base::Fail(base::Error("refused"));
    }
    return std::unique_ptr<net::Conn>(std::make_unique<destination>());
  };
  auto nic = stack->Attach(
      {kApp4, kApp6}, 1400,
      [&s](std::span<const std::uint8_t> p) -> base::Result<void> {
        record(s, p);
        return base::Ok();
      },
      dial);
  if (!nic) std::abort();
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::size_t n = std::min<std::size_t>(in[0] << 8 | in[1], in.size() - 2);
    Bytes p(in.begin() + 2, in.begin() + 2 + std::ptrdiff_t(n));
    in = in.subspan(2 + n);
    if (!p.empty()) fixUp(s, p);
    (*nic)->Inject(p);
  }
  // Ends every connection, flow and task of the stack before the next input.
  (*nic)->Close();
  return 0;
}
