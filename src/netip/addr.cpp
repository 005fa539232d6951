/*
 * Builds, tests, steps, prints, orders and hashes IP address values made of a 16-byte array, a bit
 * length and an optional shared zone string. IPv4 fills the first four bytes and leaves the other
 * twelve zero, so comparison and hashing can run over the whole array for either family. The
 * loopback, multicast, link-local, private and global tests unmap first and so judge an
 * IPv4-mapped address by the IPv4 rules. Operations that change an address work on a copy and
 * leave the original as it was.
 */
#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "netip/netip.h"

namespace netip {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Handles values below 1000. The tens test looks at the whole value, not the digit, so 105 keeps
// its middle zero.
void appendDecimal(std::string& out, unsigned v) {
  if (v >= 100) out += char('0' + v / 100);
  if (v >= 10) out += char('0' + v / 10 % 10);
  out += char('0' + v % 10);
}

void appendHex16(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zero digits are skipped, but the last one is written whatever it is: 0x0db8 gives
    // "db8" and 0 gives "0".
    if (d == 0 && !started && shift != 0) continue;
    started = true;
    out += kDigits[d];
  }
}

void append4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) out += '.';
    appendDecimal(out, b[i]);
  }
}

// IPv6 text with the longest run of two or more zero groups written as "::"
// (the first such run when two are equally long).
void append6(std::string& out, const std::array<std::uint8_t, 16>& b) {
  unsigned groups[8];
  for (int i = 0; i < 8; i++) groups[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  // Starting at length 1 with a strict comparison below rejects a lone zero group and keeps the
  // earlier of two equal runs.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment adds the last step. For 2001:db8::1 the run starts at group 2
      // with length 5, so i becomes 6 here and 7 on the next pass.
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after the run, since "::" already supplies it. Without a run the sum
    // is -1 + 1 = 0, which i > 0 already excludes.
    if (i > 0 && i != bestStart + bestLen) out += ':';
    appendHex16(out, groups[i]);
  }
}

}  // namespace

Addr Addr::From4(std::array<std::uint8_t, 4> b) {
  Addr a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<std::uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

Addr Addr::FromBytes(std::span<const std::uint8_t> b) {
  Addr a;
  if (b.size() != 4 && b.size() != 16) return a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.bits_ = std::uint8_t(b.size() * 8);
  return a;
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

std::string_view Addr::Zone() const {
  return zone_ ? std::string_view(*zone_) : std::string_view();
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  if (zone.empty()) {
    a.zone_.reset();
  } else if (Zone() != zone) {
    a.zone_ = std::make_shared<const std::string>(zone);
  }
  return a;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  if (Is4()) return {b_[0], b_[1], b_[2], b_[3]};
  if (Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

std::array<std::uint8_t, 16> Addr::As16() const {
  if (Is6()) return b_;
  std::array<std::uint8_t, 16> out{};
  if (Is4()) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
    std::copy(b_.begin(), b_.begin() + 4, out.begin() + 12);
  }
  return out;
}

std::span<const std::uint8_t> Addr::Bytes() const {
  return std::span<const std::uint8_t>(b_.data(), bits_ / 8);
}

bool Addr::IsUnspecified() const {
  return IsValid() && !zone_ && std::all_of(b_.begin(), b_.end(), [](auto x) { return x == 0; });
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[0] == 127;
  if (a.Is6()) {
    return std::all_of(a.b_.begin(), a.b_.begin() + 15, [](auto x) { return x == 0; }) &&
           a.b_[15] == 1;
  }
  return false;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.b_[0] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[0] == 169 && a.b_[1] == 254;
  // The mask keeps the top two bits of the second byte, which makes this fe80::/10: febf:: is
  // inside, fec0:: is not.
  return a.Is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[0] == 224 && a.b_[1] == 0 && a.b_[2] == 0;
  // For IPv6 only the low four bits, the scope, are compared; the flag bits above them may have
  // any value.
  return a.Is6() && a.b_[0] == 0xff && (a.b_[1] & 0x0f) == 0x02;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    return a.b_[0] == 10 || (a.b_[0] == 172 && (a.b_[1] & 0xf0) == 16) ||
           (a.b_[0] == 192 && a.b_[1] == 168);
  }
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr a = Unmap();
  if (a.Is4() && (a.IsUnspecified() || a == From4({255, 255, 255, 255}))) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; i--) {
    if (++a.b_[i] != 0) return a;
  }
  return {};
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  Addr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; i--) {
    if (a.b_[i]-- != 0) return a;
  }
  return {};
}

base::Result<Prefix> Addr::PrefixOf(int bits) const {
  if (bits < 0) return base::Fail(base::Error("negative prefix length"));
  // This must come before the length check: an invalid address has bits_ 0, so a positive length
  // would otherwise be reported as an error.
  if (!IsValid()) return Prefix();
  if (bits > bits_) {
    return base::Fail(
        base::Errorf("prefix length %d too large for %s", bits, Is4() ? "IPv4" : "IPv6"));
  }
  return Prefix(*this, bits).Masked();
}

void Addr::AppendTo(std::string& out) const {
  if (Is4()) {
    append4(out, b_.data());
    return;
  }
  if (!Is6()) {
    out += "invalid IP";
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    append4(out, b_.data() + 12);
  } else {
    append6(out, b_);
  }
  if (zone_) {
    out += '%';
    out += *zone_;
  }
}

std::string Addr::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  // Comparing the bit lengths 0, 32 and 128 first puts invalid before IPv4 before IPv6. The bytes
  // are in network order, so memcmp then gives numeric order.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (int c = std::memcmp(b_.data(), o.b_.data(), b_.size()); c != 0) return c <=> 0;
  // Copies share one zone string, and two null pointers are equal too, so this settles those cases
  // without comparing text.
  if (zone_ == o.zone_) return std::strong_ordering::equal;
  return Zone() <=> o.Zone();
}

bool Addr::operator==(const Addr& o) const {
  return bits_ == o.bits_ && b_ == o.b_ && (zone_ == o.zone_ || Zone() == o.Zone());
}

std::size_t Addr::Hash() const {
  std::string_view bytes(reinterpret_cast<const char*>(b_.data()), b_.size());
  std::size_t h = std::hash<std::string_view>{}(bytes) ^ bits_;
  // The zone's text is hashed, not its pointer, because addresses with equal zones in separate
  // strings compare equal and must hash alike.
  if (zone_) h ^= std::hash<std::string_view>{}(*zone_) * 31;
  return h;
}

}  // namespace netip
