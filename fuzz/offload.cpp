// The segmenter and the coalescer on an arbitrary virtio header, MTU and
// packet: no read or write outside the buffers, no segment over the MTU or
// the output buffer, and whatever the coalescer joins from the segments
// segments again into the same packets.
#include "packet/offload.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < packet::VirtioHeader::kSize + 2) return 0;
  auto h = packet::VirtioHeader::Parse(std::span<const std::uint8_t, packet::VirtioHeader::kSize>(
      data, packet::VirtioHeader::kSize));
  const std::size_t mtu = std::size_t(data[10]) << 8 | data[11];
  // The packet in a buffer of its own size, so that the sanitizer sees any
  // access past it.
  std::vector<std::uint8_t> pkt(data + 12, data + size);
  packet::Segmenter s;
  if (s.Load(h, pkt, mtu) != packet::Segmenter::Status::kOK) {
    check(!s.Pending());
    return 0;
  }
  // A small output buffer for the first segment: cut, never overrun.
  std::vector<std::uint8_t> small(std::min<std::size_t>(mtu, 60));
  std::vector<std::uint8_t> buf(mtu);
  std::vector<std::vector<std::uint8_t>> segs;
  bool first = true;
  std::size_t bound = pkt.size() + 1;  // at most one segment per byte and one empty
  while (s.Pending()) {
    check(bound-- > 0);
    auto& out = first ? small : buf;
    std::size_t n = s.Next(out);
    check(n <= out.size() && n <= mtu);
    if (!first) segs.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(n));
    first = false;
  }

  // Join the segments (after the first) and cut each write again: the same
  // packets come out.
  packet::Coalescer co;
  std::vector<std::vector<std::uint8_t>> again;
  auto flush = [&] {
    auto w = co.Flush();
    check(w.size() <= packet::Coalescer::kBufferSize);
    if (w.empty()) return;
    auto wh = packet::VirtioHeader::Parse(w.first<packet::VirtioHeader::kSize>());
    std::vector<std::uint8_t> body(w.begin() + packet::VirtioHeader::kSize, w.end());
    packet::Segmenter rs;
    check(rs.Load(wh, body, mtu) == packet::Segmenter::Status::kOK);
    std::vector<std::uint8_t> out(mtu);
    while (rs.Pending()) {
      std::size_t n = rs.Next(out);
      again.emplace_back(out.begin(), out.begin() + std::ptrdiff_t(n));
    }
  };
  for (const auto& seg : segs) {
    if (seg.empty()) continue;
    if (!co.Add(seg)) {
      flush();
      check(co.Add(seg));
    }
  }
  flush();
  std::vector<std::vector<std::uint8_t>> nonEmpty;
  for (const auto& seg : segs)
    if (!seg.empty()) nonEmpty.push_back(seg);
  check(again == nonEmpty);
  return 0;
}
