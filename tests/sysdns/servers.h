// A resolver the tests name in one call.
#pragma once

#include <cstdint>

#include "sysdns/sysdns.h"

namespace sysdns {

inline Server server(const char* addr, Proto proto = Proto::kDNS, std::uint16_t port = 0,
                     const char* name = "") {
  Server s;
  s.Addr = *netip::Addr::Parse(addr);
  s.Proto = proto;
  s.Port = port;
  s.Name = name;
  return s;
}

}  // namespace sysdns
