// The packet helpers on arbitrary bytes: no read or write outside the packet,
// MSS clamping keeps a valid TCP checksum valid and is idempotent, ICMP
// messages that are recognised rebuild into packets that are recognised
// again, and too-big replies are well-formed ICMP within their size limits.
#include "packet/packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The TCP checksum of the segment that ClampMSS works on verifies.
bool tcpChecksumOK(std::span<const std::uint8_t> p) {
  auto a = packet::Addrs(p);
  std::span<const std::uint8_t> seg;
  if (a->Src.Is4()) {
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4, total = std::size_t(p[2] << 8 | p[3]);
    seg = p.subspan(ihl, total - ihl);
  } else {
    seg = p.subspan(40, std::size_t(p[4] << 8 | p[5]));
  }
  auto ph = packet::PseudoHeaderSum(a->Src, a->Dst, 6, std::uint32_t(seg.size()));
  return packet::Checksum(seg, ph) == 0;
}

void checkClamp(std::span<const std::uint8_t> data, int mtu) {
  std::vector<std::uint8_t> p(data.begin(), data.end());
  if (!packet::ClampMSS(p, mtu)) {
    check(std::equal(p.begin(), p.end(), data.begin()));
    return;
  }
  std::size_t changed = 0;
  for (std::size_t i = 0; i < p.size(); i++) changed += p[i] != data[i];
  check(changed <= 4);
  check(tcpChecksumOK(p) == tcpChecksumOK(data));
  check(!packet::ClampMSS(p, mtu));
}

void checkICMP(std::span<const std::uint8_t> data) {
  auto m = packet::ICMP(data);
  if (!m) return;
  check(m->Message.size() >= 8);
  check(m->Message.data() >= data.data() &&
        m->Message.data() + m->Message.size() <= data.data() + data.size());
  auto rebuilt = packet::ICMPPacket(m->Src, m->Dst, m->Message);
  auto again = packet::ICMP(rebuilt);
  check(again.has_value() && again->Src == m->Src && again->Dst == m->Dst);
  check(again->Message.size() == m->Message.size());
  check(std::equal(m->Message.begin() + 4, m->Message.end(), again->Message.begin() + 4));
}

void checkTooBig(std::span<const std::uint8_t> data) {
  auto r = packet::TooBig(data, 1280);
  if (r.empty()) return;
  auto m = packet::ICMP(r);
  check(m.has_value());
  check(r.size() <= (m->Src.Is4() ? 576u : 1280u));
  auto a = packet::Addrs(data);
  check(a && a->Src == m->Dst && a->Dst == m->Src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto a = packet::Addrs(in);
  if (a) check(a->Src.BitLen() == a->Dst.BitLen());
  checkClamp(in, 1157);
  checkClamp(in, size > 0 ? 60 + data[0] * 8 : 1500);
  checkICMP(in);
  checkTooBig(in);
  return 0;
}
