/*
 * Decodes a nameserver's raw service parameters into a protocol, port and path.
 */
#include "dnsoffer/dnsoffer.h"

#include <span>

namespace dnsoffer {

std::string_view String(Proto p) {
  switch (p) {
    case Proto::kTLS:
      return "tls";
    case Proto::kHTTPS:
      return "https";
    default:
      return "dns";
  }
}

ServiceParams DecodeServiceParams(const Params& params) {
  ServiceParams out;
  if (auto port = params.find(kKeyPort); port != params.end() && port->second.size() == 2) {
    // High byte first: 0x03 0x55 gives 853.
    out.Port = std::uint16_t(port->second[0] << 8 | port->second[1]);
  }
  auto alpn = params.find(kKeyALPN);
  if (alpn == params.end()) return out;
  std::span<const std::uint8_t> ids = alpn->second;
  while (!ids.empty()) {
    std::size_t n = ids[0];
    // The size includes the length byte: {2, 'h', '2'} has size 3 and passes, while a first byte
    // of 3 would not.
    if (n >= ids.size()) break;  // the entry runs past the value
    std::string_view id(reinterpret_cast<const char*>(ids.data() + 1), n);
    ids = ids.subspan(1 + n);
    if (id == "h2" || id == "h3") {
      out.Proto = Proto::kHTTPS;
      if (auto path = params.find(kKeyDoHPath); path != params.end()) {
        out.Path.assign(path->second.begin(), path->second.end());
      }
      return out;
    }
    if (id == "dot") {
      out.Proto = Proto::kTLS;
      return out;
    }
  }
  // A list that is present but empty, cut short or without a known id ends here, unlike a missing
  // one, which leaves plain DNS.
  out.Proto = Proto::kOther;
  return out;
}

}  // namespace dnsoffer
