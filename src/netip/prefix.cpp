/*
 * Builds address ranges from an address and a bit length, and parses, masks, compares, orders and
 * hashes them. The constructor is the gate for valid values: it drops the zone and leaves the
 * invalid default when the length does not suit the address. Masking, containment and overlap work
 * byte by byte through one mask helper, so the host bits a prefix may still carry do not affect
 * membership.
 */
#include "base/fmt.h"
#include "netip/netip.h"
#include "netip/parse.h"

namespace netip {

namespace {

// The mask byte at index i of a prefix of the given length.
std::uint8_t maskByte(int bits, int i) {
  // The number of prefix bits left at this byte. For /20, byte 1 has 12 and gives 0xff, byte 2 has
  // 4 and gives 0xf0, and byte 3 has -4 and gives 0.
  int keep = bits - i * 8;
  if (keep >= 8) return 0xff;
  if (keep <= 0) return 0;
  return std::uint8_t(0xff << (8 - keep));
}

// Whether a and b agree in their first `bits` bits.
bool samePrefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, int bits) {
  // Stops at the last byte that holds prefix bits, so a length of 0 reads nothing and matches.
  // Both spans must be long enough for `bits`.
  for (int i = 0; i * 8 < bits; i++) {
    std::uint8_t m = maskByte(bits, i);
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

}  // namespace

Prefix::Prefix(const netip::Addr& a, int bits) {
  if (!a.IsValid() || bits < 0 || bits > a.BitLen()) return;
  addr_ = a.WithZone("");
  bits_ = bits;
}

base::Result<Prefix> Prefix::Parse(std::string_view s) {
  using parse_detail::Problem;
  auto fail = [&](Problem p) { return base::Fail(parse_detail::ParseError("ParsePrefix", s, p)); };
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail({"no '/'", ""});
  auto addr = Addr::Parse(s.substr(0, slash));
  if (!addr) return base::Fail(base::Errorf("ParsePrefix(%q): %w", s, addr.error()));
  if (!addr->Zone().empty()) return fail({"IPv6 zones cannot be present in a prefix", ""});

  std::string_view digits = s.substr(slash + 1);
  bool decimal = !digits.empty() && (digits.size() == 1 || digits[0] != '0') &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!decimal) return fail({"bad bits after slash", digits});
  int bits = 0;
  // Four digits are enough: without leading zeros they make at least 1000, beyond either family,
  // so a longer number still fails the range check and cannot overflow.
  for (char c : digits.substr(0, 4)) bits = bits * 10 + (c - '0');
  if (bits > addr->BitLen()) return fail({"prefix length out of range", ""});
  return Prefix(*addr, bits);
}

bool Prefix::IsSingleIP() const {
  return IsValid() && bits_ == addr_.BitLen();
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<std::uint8_t, 16> b{};
  auto src = addr_.Bytes();
  for (std::size_t i = 0; i < src.size(); i++) b[i] = src[i] & maskByte(bits_, int(i));
  // Passing only as many bytes as the source had keeps the family, as FromBytes chooses it by
  // length.
  return Prefix(netip::Addr::FromBytes(std::span(b.data(), src.size())), bits_);
}

bool Prefix::Contains(const netip::Addr& a) const {
  if (!IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) return false;
  return samePrefix(addr_.Bytes(), a.Bytes(), bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  return samePrefix(addr_.Bytes(), o.addr_.Bytes(), std::min(bits_, o.bits_));
}

netip::Addr Prefix::LastAddr() const {
  if (!IsValid()) return {};
  std::array<std::uint8_t, 16> b{};
  auto src = addr_.Bytes();
  for (std::size_t i = 0; i < src.size(); i++) {
    std::uint8_t m = maskByte(bits_, int(i));
    b[i] = std::uint8_t((src[i] & m) | ~m);
  }
  return netip::Addr::FromBytes(std::span(b.data(), src.size()));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out;
  addr_.AppendTo(out);
  out += '/';
  base::AppendInt(out, bits_);
  return out;
}

std::strong_ordering Prefix::operator<=>(const Prefix& o) const {
  if (auto c = addr_.BitLen() <=> o.addr_.BitLen(); c != 0) return c;
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  return addr_ <=> o.addr_;
}

std::size_t Prefix::Hash() const {
  // An invalid prefix has bits_ -1, and adding one brings that to 0 before the unsigned
  // conversion.
  return addr_.Hash() * 131 + std::size_t(bits_ + 1);
}

}  // namespace netip
