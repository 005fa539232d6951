// The coalescer on packets a server may send (arbitrary bytes, one after
// the other, as the receiver hands them to the device's writer): nothing
// outside the buffer, and every write it makes is either one packet exactly
// as given or a super-packet that cuts back into the packets it joined,
// carrying their payloads in order.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "packet/offload.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Bytes = std::vector<std::uint8_t>;

// The transport payload of an IP packet the coalescer joined: after the IP
// and TCP headers.
std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> p) {
  const std::size_t ip = (p[0] >> 4) == 4 ? std::size_t(p[0] & 0x0f) * 4 : 40;
  return p.subspan(ip + std::size_t(p[ip + 12] >> 4) * 4);
}

void checkWrite(std::span<const std::uint8_t> w, const std::vector<Bytes>& joined) {
  check(w.size() <= packet::Coalescer::kBufferSize && w.size() > packet::VirtioHeader::kSize);
  const auto h = packet::VirtioHeader::Parse(w.first<packet::VirtioHeader::kSize>());
  const auto body = w.subspan(packet::VirtioHeader::kSize);
  if (joined.size() == 1) {
    check(h.GSOType == packet::VirtioHeader::kGSONone && h.Flags == 0);
    check(std::equal(body.begin(), body.end(), joined[0].begin(), joined[0].end()));
    return;
  }
  Bytes copy(body.begin(), body.end());
  packet::Segmenter s;
  check(s.Load(h, copy, 65535) == packet::Segmenter::Status::kOK);
  Bytes want, got, seg(65535);
  for (const auto& p : joined) {
    auto pl = payloadOf(p);
    want.insert(want.end(), pl.begin(), pl.end());
  }
  std::size_t count = 0;
  while (s.Pending()) {
    const std::size_t n = s.Next(seg);
    auto pl = payloadOf(std::span(seg).first(n));
    got.insert(got.end(), pl.begin(), pl.end());
    ++count;
  }
  check(count == joined.size() && got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  packet::Coalescer co;
  std::vector<Bytes> joined;
  auto flush = [&] {
    const std::size_t count = co.Count();
    auto w = co.Flush();
    check(count == joined.size());
    if (!w.empty()) checkWrite(w, joined);
    check(!co.Pending());
    joined.clear();
  };
  // Packets of a two-byte length each, at most 256 of them.
  for (int i = 0; i < 256 && in.size() >= 2; ++i) {
    const std::size_t len = std::min<std::size_t>(in[0] << 8 | in[1], in.size() - 2);
    // In a buffer of its own size, so that the sanitizer sees any access past it.
    Bytes p(in.begin() + 2, in.begin() + 2 + std::ptrdiff_t(len));
    in = in.subspan(2 + len);
    if (p.empty()) continue;
    if (!co.Add(p)) {
      flush();
      check(co.Add(p));
    }
    joined.push_back(std::move(p));
  }
  flush();
  return 0;
}
