/*
 * Converts address and port pairs to and from text, and orders and hashes them. Parsing splits the
 * text at the last colon, checks the port, hands the host to Addr::Parse and then requires
 * brackets exactly when the result is IPv6. String writes the same bracketed form back.
 */
#include "base/fmt.h"
#include "netip/netip.h"
#include "netip/parse.h"

namespace netip {

base::Result<AddrPort> AddrPort::Parse(std::string_view s) {
  using parse_detail::Problem;
  auto fail = [&](Problem p) {
    return base::Fail(parse_detail::ParseError("ParseAddrPort", s, p));
  };
  // An IPv6 host has colons of its own, so only the last one can precede the port. Unbracketed
  // "::1:80" splits into "::1" and "80" and is refused further down for its missing brackets.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail({"not an ip:port", ""});
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  bool bracketed = !host.empty() && host[0] == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return fail({"missing ]", ""});
    host = host.substr(1, host.size() - 2);
  }
  // Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
  // range check. Leading zeros pass: "00080" is port 80.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail({"invalid port", port});
  }
  unsigned value = 0;
  for (char c : port) value = value * 10 + unsigned(c - '0');
  if (value > 65535) return fail({"invalid port", port});

  auto addr = netip::Addr::Parse(host);
  if (!addr) return base::Fail(base::Errorf("ParseAddrPort(%q): %w", s, addr.error()));
  if (bracketed && !addr->Is6()) {
    return fail({"square brackets can only be used with IPv6 addresses", ""});
  }
  if (!bracketed && addr->Is6()) {
    return fail({"IPv6 addresses must be surrounded by square brackets", ""});
  }
  return AddrPort(*std::move(addr), std::uint16_t(value));
}

std::string AddrPort::String() const {
  std::string out;
  if (addr_.Is4()) {
    addr_.AppendTo(out);
  } else if (addr_.Is6()) {
    out += '[';
    addr_.AppendTo(out);
    out += ']';
  } else {
    return "invalid AddrPort";
  }
  out += ':';
  base::AppendUint(out, port_);
  return out;
}

std::strong_ordering AddrPort::operator<=>(const AddrPort& o) const {
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return port_ <=> o.port_;
}

std::size_t AddrPort::Hash() const {
  return addr_.Hash() * 65537 + port_;
}

}  // namespace netip
