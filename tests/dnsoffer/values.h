// Service parameter values for tests, written as text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace dnsoffer::testvalues {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// An ALPN value from its ids.
inline Bytes alpn(std::initializer_list<std::string_view> ids) {
  Bytes out;
  for (auto id : ids) {
    out.push_back(std::uint8_t(id.size()));
    out.insert(out.end(), id.begin(), id.end());
  }
  return out;
}

}  // namespace dnsoffer::testvalues
