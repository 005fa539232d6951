// The transport a tunnel uses to reach its server.
#pragma once

#include <string_view>

#include "base/error.h"

namespace endpoint {

class Transport {
 public:
  enum Kind : unsigned char { Auto, H3, H2, H1 };

  constexpr Transport() = default;
  constexpr Transport(Kind k) : kind_(k) {}

  constexpr Kind kind() const { return kind_; }
  constexpr bool IsAuto() const { return kind_ == Auto; }

  // The stored text: empty for automatic choice, else "h3", "h2" or "h1".
  std::string_view Text() const;
  // The text, with "auto" for automatic choice.
  std::string_view String() const;

  constexpr bool operator==(const Transport&) const = default;

 private:
  Kind kind_ = Auto;
};

// Accepts exactly "auto", "h3", "h2" and "h1" (case matters).
base::Result<Transport> ParseTransport(std::string_view s);

}  // namespace endpoint
