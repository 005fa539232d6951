/*
 * Converts a Transport to text and back. Text() and String() differ only for Auto, and
 * ParseTransport accepts exactly what String() yields, so the empty string Text() gives for Auto
 * does not parse.
 */
#include "endpoint/transport.h"

#include "base/fmt.h"

namespace endpoint {

std::string_view Transport::Text() const {
  switch (kind_) {
    case H3:
      return "h3";
    case H2:
      return "h2";
    case H1:
      return "h1";
    case Auto:
      break;
  }
  return "";
}

std::string_view Transport::String() const {
  return kind_ == Auto ? "auto" : Text();
}

base::Result<Transport> ParseTransport(std::string_view s) {
  if (s == "auto") return Transport::Auto;
  if (s == "h3") return Transport::H3;
  if (s == "h2") return Transport::H2;
  if (s == "h1") return Transport::H1;
  return base::Fail(base::Errorf("unknown transport %q: use auto, h3, h2 or h1", s));
}

}  // namespace endpoint
