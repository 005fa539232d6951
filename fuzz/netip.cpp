// Addresses, prefixes and address:port pairs: whatever parses prints as a
// text that parses back to the same value; zone-less addresses are accepted
// exactly when the C library's inet_pton accepts them.
#include "netip/netip.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void checkAddr(std::string_view text) {
  auto a = netip::Addr::Parse(text);
  if (text.find('%') == std::string_view::npos && text.find('\0') == std::string_view::npos) {
    std::string z(text);
    unsigned char buf[16];
    bool is4 = inet_pton(AF_INET, z.c_str(), buf) == 1;
    bool is6 = !is4 && inet_pton(AF_INET6, z.c_str(), buf) == 1;
    if (a.has_value() != (is4 || is6)) std::abort();
    // The family is compared first, so memcmp reads only the bytes of buf that inet_pton filled: 4
    // or 16.
    if (a && (a->Is4() != is4 || std::memcmp(a->Bytes().data(), buf, a->Bytes().size()) != 0)) {
      std::abort();
    }
  }
  if (!a) return;
  auto again = netip::Addr::Parse(a->String());
  // The input need not be in printed form ("0:0::1" is also ::1), so the two printed texts are
  // compared, not the input.
  if (!again || *again != *a || again->String() != a->String()) std::abort();
  // The raw bytes carry no zone.
  if (netip::Addr::FromBytes(a->Bytes()) != a->WithZone("")) std::abort();
}

void checkPrefix(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p) return;
  auto again = netip::Prefix::Parse(p->String());
  if (!again || *again != *p) std::abort();
  netip::Prefix m = p->Masked();
  if (!p->Contains(p->Addr()) || !m.Contains(p->LastAddr()) || !p->Overlaps(m)) std::abort();
  if (m.Addr() > p->Addr() || p->Addr() > p->LastAddr()) std::abort();
  if (p->LastAddr().Next().IsValid() && p->Contains(p->LastAddr().Next())) std::abort();
}

void checkAddrPort(std::string_view text) {
  auto ap = netip::AddrPort::Parse(text);
  if (!ap) return;
  auto again = netip::AddrPort::Parse(ap->String());
  if (!again || *again != *ap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each check returns on text it cannot parse, so the others still run.
  checkAddr(text);
  checkPrefix(text);
  checkAddrPort(text);
  return 0;
}
