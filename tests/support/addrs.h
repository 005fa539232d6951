// Short spellings for address and prefix literals in tests. The literals are
// the test's own, so a bad one is a fault of the test.
#pragma once

#include "netip/netip.h"

namespace testaddrs {

inline netip::Addr A(const char* s) {
  return *netip::Addr::Parse(s);
}
inline netip::Prefix P(const char* s) {
  return *netip::Prefix::Parse(s);
}

}  // namespace testaddrs
