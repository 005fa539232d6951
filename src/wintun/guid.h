// The adapter's identity, derived from its name so that a tunnel keeps the
// same adapter (and the system's settings for it) from one start to the next.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wintun {

// Laid out as the system's GUID structure.
struct AdapterGUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, lower case.
  std::string String() const;
  bool operator==(const AdapterGUID&) const = default;
};
static_assert(sizeof(AdapterGUID) == 16);

// The first 16 bytes of SHA-256("vesperlin wintun adapter " + name), the
// first three fields read big-endian, so that the GUID's text is those bytes'
// hex in order.
AdapterGUID DeriveGUID(std::string_view name);

}  // namespace wintun
