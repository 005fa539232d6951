#include "packet/offload.h"

#include <algorithm>
#include <cstring>

#include "packet/bytes.h"
#include "packet/packet.h"

namespace packet {

using detail::get16;
using detail::get32;
using detail::put16;
using detail::put32;

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint16_t(b[at] | b[at + 1] << 8);
}

void putLE16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}

// The unfolded pseudo-header sum of a TCP or UDP packet whose transport
// header starts at ipLen, for a transport length of l4Len.
std::uint32_t pseudoSum(std::span<const std::uint8_t> pkt, bool v4, std::uint8_t proto,
                        std::size_t l4Len) {
  auto addrs = v4 ? pkt.subspan(12, 8) : pkt.subspan(8, 32);
  return Sum(addrs, std::uint32_t(proto) + std::uint32_t(l4Len));
}

void ipv4HeaderChecksum(std::span<std::uint8_t> pkt, std::size_t ipLen) {
  put16(pkt, 10, 0);
  put16(pkt, 10, Checksum(pkt.first(ipLen)));
}

// The IP header length and transport protocol of an unfragmented IPv4
// packet or an IPv6 packet without extension headers, whose length field
// agrees with its size; false for anything else.
bool ipHeader(std::span<const std::uint8_t> pkt, bool& v4, std::size_t& ipLen,
              std::uint8_t& proto) {
  if (pkt.empty()) return false;
  const int version = pkt[0] >> 4;
  if (version == 4) {
    if (pkt.size() < 20) return false;
    ipLen = std::size_t(pkt[0] & 0x0f) * 4;
    if (ipLen < 20 || ipLen > pkt.size() || get16(pkt, 2) != pkt.size() || detail::isFragment4(pkt))
      return false;
    v4 = true;
    proto = pkt[9];
    return true;
  }
  if (version == 6) {
    if (pkt.size() < 40 || std::size_t(get16(pkt, 4)) + 40 != pkt.size()) return false;
    v4 = false;
    ipLen = 40;
    proto = pkt[6];
    return true;
  }
  return false;
}

// The length of the TCP or UDP header at ipLen, 0 when it does not fit.
std::size_t transportHeader(std::span<const std::uint8_t> pkt, std::size_t ipLen,
                            std::uint8_t proto) {
  if (proto == kUDP) return ipLen + 8 <= pkt.size() ? 8 : 0;
  if (proto != kTCP || ipLen + 20 > pkt.size()) return 0;
  const std::size_t len = std::size_t(pkt[ipLen + 12] >> 4) * 4;
  return len >= 20 && ipLen + len <= pkt.size() ? len : 0;
}

}  // namespace

VirtioHeader VirtioHeader::Parse(std::span<const std::uint8_t, kSize> b) {
  VirtioHeader h;
  h.Flags = b[0];
  h.GSOType = b[1];
  h.HdrLen = le16(b, 2);
  h.GSOSize = le16(b, 4);
  h.CsumStart = le16(b, 6);
  h.CsumOffset = le16(b, 8);
  return h;
}

void VirtioHeader::Put(std::span<std::uint8_t, kSize> b) const {
  b[0] = Flags;
  b[1] = GSOType;
  putLE16(b, 2, HdrLen);
  putLE16(b, 4, GSOSize);
  putLE16(b, 6, CsumStart);
  putLE16(b, 8, CsumOffset);
}

Segmenter::Status Segmenter::Load(const VirtioHeader& h, std::span<std::uint8_t> pkt,
                                  std::size_t mtu) {
  count_ = next_ = 0;
  const std::uint8_t type = h.GSOType & ~VirtioHeader::kGSOECN;
  if (type == VirtioHeader::kGSONone) {
    if (pkt.empty()) return Status::kMalformed;
    if (pkt.size() > mtu) return Status::kTooBig;
    if (h.Flags & VirtioHeader::kNeedsCsum) {
      const std::size_t at = std::size_t(h.CsumStart) + h.CsumOffset;
      if (h.CsumStart >= pkt.size() || at + 2 > pkt.size()) return Status::kMalformed;
      // The field holds the pseudo-header sum; the data from CsumStart
      // completes it. A zero result is sent as all ones, which UDP reads as
      // "computed" and TCP as the same value.
      std::uint16_t sum = Checksum(pkt.subspan(h.CsumStart));
      put16(pkt, at, sum == 0 ? 0xffff : sum);
    }
    pkt_ = pkt;
    whole_ = true;
    count_ = 1;
    return Status::kOK;
  }
  if (type != VirtioHeader::kGSOTCPv4 && type != VirtioHeader::kGSOTCPv6 &&
      type != VirtioHeader::kGSOUDPL4) {
    return Status::kUnsupported;
  }
  bool v4 = false;
  std::size_t ipLen = 0;
  std::uint8_t proto = 0;
  if (!ipHeader(pkt, v4, ipLen, proto)) return Status::kMalformed;
  const bool wantTCP = type != VirtioHeader::kGSOUDPL4;
  if ((wantTCP && proto != kTCP) || (!wantTCP && proto != kUDP)) return Status::kMalformed;
  if ((type == VirtioHeader::kGSOTCPv4 && !v4) || (type == VirtioHeader::kGSOTCPv6 && v4))
    return Status::kMalformed;
  const std::size_t l4 = transportHeader(pkt, ipLen, proto);
  if (l4 == 0 || h.GSOSize == 0) return Status::kMalformed;
  const std::size_t hdrLen = ipLen + l4;
  if (hdrLen + h.GSOSize > mtu) return Status::kTooBig;
  const std::size_t payload = pkt.size() - hdrLen;
  pkt_ = pkt;
  whole_ = false;
  v4_ = v4;
  proto_ = proto;
  ipLen_ = ipLen;
  hdrLen_ = hdrLen;
  seg_ = h.GSOSize;
  count_ = payload == 0 ? 1 : (payload + seg_ - 1) / seg_;
  return Status::kOK;
}

std::size_t Segmenter::Next(std::span<std::uint8_t> out) {
  if (!Pending()) return 0;
  const std::size_t k = next_++;
  if (out.empty()) return 0;
  if (whole_) {
    const std::size_t n = std::min(out.size(), pkt_.size());
    std::memcpy(out.data(), pkt_.data(), n);
    return n;
  }
  const std::size_t off = hdrLen_ + k * seg_;
  const std::size_t plen = std::min(seg_, pkt_.size() - off);
  const std::size_t n = hdrLen_ + plen;
  if (out.size() < n) {
    // No room for the whole segment: its first bytes as they are, as a
    // short read cuts any packet.
    std::memcpy(out.data(), pkt_.data(), out.size());
    return out.size();
  }
  std::memcpy(out.data(), pkt_.data(), hdrLen_);
  std::memcpy(out.data() + hdrLen_, pkt_.data() + off, plen);
  auto seg = out.first(n);
  if (v4_) {
    put16(seg, 2, std::uint16_t(n));
    put16(seg, 4, std::uint16_t(get16(seg, 4) + k));
    ipv4HeaderChecksum(seg, ipLen_);
  } else {
    put16(seg, 4, std::uint16_t(n - 40));
  }
  auto l4 = seg.subspan(ipLen_);
  std::size_t csumAt;
  if (proto_ == kTCP) {
    put32(l4, 4, std::uint32_t(get32(l4, 4) + k * seg_));
    std::uint8_t flags = l4[13];
    if (k > 0) flags &= std::uint8_t(~kCWR);
    if (next_ < count_) flags &= std::uint8_t(~(kFIN | kPSH));
    l4[13] = flags;
    csumAt = 16;
  } else {
    put16(l4, 4, std::uint16_t(l4.size()));
    csumAt = 6;
  }
  put16(l4, csumAt, 0);
  std::uint16_t sum = Checksum(l4, pseudoSum(seg, v4_, proto_, l4.size()));
  if (proto_ == kUDP && sum == 0) sum = 0xffff;
  put16(l4, csumAt, sum);
  return n;
}

// A packet the coalescer may join with others: IPv4 without options or IPv6
// without extension headers, TCP with payload and only ACK (and PSH) set.
bool Coalescer::joinable(std::span<const std::uint8_t> pkt, std::size_t& ipLen, std::size_t& hdrLen,
                         bool& v4) {
  std::uint8_t proto = 0;
  if (!ipHeader(pkt, v4, ipLen, proto) || proto != kTCP || (v4 && ipLen != 20)) return false;
  const std::size_t l4 = transportHeader(pkt, ipLen, proto);
  if (l4 == 0) return false;
  hdrLen = ipLen + l4;
  const std::uint8_t flags = pkt[ipLen + 13];
  return hdrLen < pkt.size() && (flags & ~kPSH) == kACK;
}

bool Coalescer::joins(std::span<const std::uint8_t> pkt) const {
  std::size_t ipLen = 0, hdrLen = 0;
  bool v4 = false;
  if (!joinable(pkt, ipLen, hdrLen, v4) || v4 != v4_ || ipLen != ipLen_ || hdrLen != hdrLen_)
    return false;
  const std::size_t plen = pkt.size() - hdrLen;
  if (plen > seg_ || len_ + plen > 65535) return false;
  std::span<const std::uint8_t> first(buf_.data() + VirtioHeader::kSize, len_);
  auto same = [&](std::size_t from, std::size_t to) {
    return std::memcmp(first.data() + from, pkt.data() + from, to - from) == 0;
  };
  if (v4) {
    // TOS, DF, TTL, protocol and addresses; the ID and checksum may differ.
    if (pkt[1] != first[1] || pkt[6] != first[6] || !same(8, 10) || !same(12, 20)) return false;
  } else if (!same(0, 4) || !same(6, 40)) {
    return false;
  }
  const auto t = pkt.subspan(ipLen), ft = first.subspan(ipLen);
  // Ports, then the acknowledgement, header length, window and options;
  // flags alike except a PSH that ends the run.
  if (!same(ipLen, ipLen + 4) || get32(t, 4) != nextSeq_ || !same(ipLen + 8, ipLen + 13) ||
      !same(ipLen + 14, ipLen + 16) || !same(ipLen + 20, hdrLen)) {
    return false;
  }
  return (t[13] & ~kPSH) == (ft[13] & ~kPSH);
}

bool Coalescer::Add(std::span<const std::uint8_t> pkt) {
  if (pkt.empty() || pkt.size() > 65535) return len_ == 0;
  auto ip = std::span(buf_).subspan(VirtioHeader::kSize);
  if (len_ == 0) {
    std::memcpy(ip.data(), pkt.data(), pkt.size());
    len_ = pkt.size();
    count_ = 1;
    tcp_ = joinable(pkt, ipLen_, hdrLen_, v4_);
    closed_ = !tcp_ || (pkt[ipLen_ + 13] & kPSH) != 0;
    if (tcp_) {
      seg_ = pkt.size() - hdrLen_;
      nextSeq_ = get32(pkt, ipLen_ + 4) + std::uint32_t(seg_);
    }
    return true;
  }
  if (closed_ || !joins(pkt)) return false;
  const std::size_t plen = pkt.size() - hdrLen_;
  std::memcpy(ip.data() + len_, pkt.data() + hdrLen_, plen);
  len_ += plen;
  ++count_;
  nextSeq_ += std::uint32_t(plen);
  if ((pkt[ipLen_ + 13] & kPSH) != 0) {
    ip[ipLen_ + 13] |= kPSH;
    closed_ = true;
  }
  if (plen < seg_) closed_ = true;
  return true;
}

std::span<const std::uint8_t> Coalescer::Flush() {
  if (len_ == 0) return {};
  auto out = std::span(buf_).first(VirtioHeader::kSize + len_);
  auto ip = out.subspan(VirtioHeader::kSize);
  VirtioHeader h;
  if (count_ > 1) {
    if (v4_) {
      put16(ip, 2, std::uint16_t(len_));
      ipv4HeaderChecksum(ip, ipLen_);
    } else {
      put16(ip, 4, std::uint16_t(len_ - 40));
    }
    // The device completes the checksum of every segment from the
    // pseudo-header sum over the whole transport length.
    const std::size_t l4Len = len_ - ipLen_;
    put16(ip, ipLen_ + 16, std::uint16_t(~Fold(pseudoSum(ip, v4_, kTCP, l4Len))));
    h.Flags = VirtioHeader::kNeedsCsum;
    h.GSOType = v4_ ? VirtioHeader::kGSOTCPv4 : VirtioHeader::kGSOTCPv6;
    h.HdrLen = std::uint16_t(hdrLen_);
    h.GSOSize = std::uint16_t(seg_);
    h.CsumStart = std::uint16_t(ipLen_);
    h.CsumOffset = 16;
  }
  h.Put(out.first<VirtioHeader::kSize>());
  len_ = count_ = 0;
  closed_ = false;
  return out;
}

}  // namespace packet
