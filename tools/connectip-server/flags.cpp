/*
 * Turns the server's command-line arguments into one Flags value, or stops at the first argument
 * it can't accept. ParseFlags reads them from left to right and hands list values to small parsers
 * that split on commas and build capsule values; --later uses the same parsers for its delayed
 * steps. The DNS flags are only collected during the loop, because together they describe one
 * assignment, which is built after the last argument. Checks that involve two flags wait until
 * then too, so those flags may come in either order.
 */
#include "connectip-server/flags.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"

namespace connectipserver {

const char* const kUsage = R"(usage: connectip-server [flags]

  --listen ADDR:PORT     address to listen on (default 127.0.0.1:8443)
  --cert-dir DIR         write the test CA (ca.pem) and the server's certificate
                         and key (server.pem, server-key.pem) into DIR; when
                         DIR already holds the certificate and key, use them
  --client NAME          expected client name (default: any credentials pass)
  --password PASSWORD    expected password
  --alpn LIST            ALPN protocols in order of preference (default h2,http/1.1)
  --path /NETWORK        network path of the server URL (default none)
  --address LIST         prefixes to assign, e.g. 10.0.0.2/32,fd00::2/128
  --route LIST           ranges to advertise: prefixes or START-END
  --dns LIST             nameserver addresses to offer
  --search LIST          search domains to offer with the nameservers
  --domain LIST          internal domains to offer with the nameservers: the
                         names they serve when the tunnel is not a full one
  --dns-tls NAME         offer the nameservers as DNS over TLS (ALPN "dot")
                         whose certificates carry NAME
  --later MS:KIND=LIST   MS milliseconds after the previous step, send a new
                         KIND (address, route or dns) capsule; repeatable
  --refuse STATUS        answer every request with STATUS
  --moved URL            answer 308 with Connect-Ip-Moved: URL
  --no-echo              drop packets instead of answering pings
  --gateway POOLS        gateway mode: open a TUN device holding the first
                         address of each pool (e.g. 10.201.3.0/24,fd01::/64),
                         give each client the lowest free address of each,
                         write its packets to the device and send it the
                         packets routed to its addresses (needs root; enable
                         forwarding to reach further networks)
  --gateway-device NAME  the gateway's TUN device (default vlgw0)
  --help                 this text
)";

namespace {

constexpr std::uint16_t kSvcALPN = 1;  // the SVCB key of a nameserver's ALPN ids

// Blanks around items and empty items are dropped: "a, ,b," gives a and b, and an empty text gives
// an empty list, not an error. The views point into s, which must outlive them.
std::vector<std::string_view> list(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view p : base::Split(s, ',')) {
    p = base::TrimSpace(p);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

base::Result<std::vector<capsule::AssignedPrefix>> addresses(std::string_view s) {
  std::vector<capsule::AssignedPrefix> out;
  for (std::string_view p : list(s)) {
    auto prefix = netip::Prefix::Parse(p);
    if (!prefix) return base::Fail(base::Errorf("address %q: %w", p, prefix.error()));
    // Request ID 0 marks an assignment that answers no request from the client. The prefix is kept
    // as parsed, whereas routes() masks its prefixes.
    out.push_back({.RequestID = 0, .Prefix = *prefix});
  }
  return out;
}

base::Result<std::vector<capsule::RouteRange>> routes(std::string_view s) {
  std::vector<capsule::RouteRange> out;
  for (std::string_view p : list(s)) {
    if (auto dash = p.find('-'); dash != std::string_view::npos) {
      auto start = netip::Addr::Parse(p.substr(0, dash));
      auto end = netip::Addr::Parse(p.substr(dash + 1));
      // The parse results are tested first, so the comparisons only touch valid addresses.
      // Differing bit lengths mean IPv4 mixed with IPv6; START equal to END is allowed and gives a
      // range of one address.
      if (!start || !end || start->BitLen() != end->BitLen() || *end < *start) {
        return base::Fail(base::Errorf("route %q: want START-END of one family", p));
      }
      // Protocol 0 covers all IP protocols.
      out.push_back(capsule::RouteRange{.Start = *start, .End = *end, .Protocol = 0});
      continue;
    }
    auto prefix = netip::Prefix::Parse(p);
    if (!prefix) return base::Fail(base::Errorf("route %q: %w", p, prefix.error()));
    netip::Prefix m = prefix->Masked();
    out.push_back(capsule::RouteRange{.Start = m.Addr(), .End = m.LastAddr(), .Protocol = 0});
  }
  return out;
}

// What the DNS flags offer: nameserver addresses, search and internal
// domains, and the name of a DNS-over-TLS server.
struct dnsOffer {
  std::string servers, search, domains, tlsName;
};

base::Result<std::vector<capsule::DNSAssignment>> dns(const dnsOffer& offer) {
  capsule::Nameserver ns;
  // SVCB keeps priority 0 for aliases, so a usable service entry starts at 1.
  ns.Priority = 1;
  for (std::string_view p : list(offer.servers)) {
    auto a = netip::Addr::Parse(p);
    if (!a) return base::Fail(base::Errorf("dns %q: %w", p, a.error()));
    (a->Is4() ? ns.IPv4 : ns.IPv6).push_back(*a);
  }
  if (!offer.tlsName.empty()) {
    ns.AuthDomain = offer.tlsName;
    // An ALPN value is a list of ids, each after its length byte, so "dot" becomes the four bytes
    // 3, d, o, t.
    ns.Params[kSvcALPN] = {3, 'd', 'o', 't'};
  }
  capsule::DNSAssignment d;
  d.Nameservers.push_back(std::move(ns));
  for (std::string_view p : list(offer.search)) d.SearchDomains.emplace_back(p);
  for (std::string_view p : list(offer.domains)) d.InternalDomains.emplace_back(p);
  return std::vector<capsule::DNSAssignment>{std::move(d)};
}

// The whole text must be a number from 0 up to the largest int. "12ms" fails because characters
// are left over, an empty or too large number fails in from_chars, and "-5" parses but is refused
// by the sign check.
base::Result<int> number(std::string_view name, std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) {
    return base::Fail(base::Errorf("--%s: %q is not a number", name, s));
  }
  return v;
}

base::Result<Step> later(std::string_view s) {
  auto colon = s.find(':');
  // The first colon and the first equals sign are the separators, so the list may hold IPv6
  // addresses. In "250:address=fd00::2/128" they are at 3 and 11, which makes the kind 11 - 3 - 1
  // = 7 characters long. Without a number and kind in front, the equals sign comes first and the
  // text is refused.
  auto eq = s.find('=');
  if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) {
    return base::Fail(base::Errorf("--later %q: want MS:KIND=LIST", s));
  }
  auto ms = number("later", s.substr(0, colon));
  if (!ms) return base::Fail(ms.error());
  Step step{.Delay = std::chrono::milliseconds(*ms)};
  std::string_view kind = s.substr(colon + 1, eq - colon - 1), value = s.substr(eq + 1);
  if (kind == "address") {
    auto a = addresses(value);
    if (!a) return base::Fail(a.error());
    step.Send.Addresses = *a;
  } else if (kind == "route") {
    auto r = routes(value);
    if (!r) return base::Fail(r.error());
    step.Send.Routes = *r;
  } else if (kind == "dns") {
    // A fresh offer holds only this step's addresses; the values of --search, --domain and
    // --dns-tls do not carry over to it.
    dnsOffer offer;
    offer.servers = value;
    auto d = dns(offer);
    if (!d) return base::Fail(d.error());
    step.Send.DNS = *d;
  } else {
    return base::Fail(base::Errorf("--later %q: KIND is address, route or dns", s));
  }
  return step;
}

}  // namespace

// args must not include the program's name, since the first word without leading dashes is an
// error. When a flag is repeated the last value wins, except for --later, whose steps add up in
// the order given.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  f.Server.Listen = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 8443);
  dnsOffer offer;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return base::Fail(base::Errorf("unexpected argument %q", arg));
    std::string name(arg.substr(2)), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "help" || name == "no-echo") {
      if (hasValue) return base::Fail(base::Errorf("--%s takes no value", name));
      // Parsing goes on after --help, so a bad argument behind it still gives an error.
      if (name == "help") f.Help = true;
      if (name == "no-echo") f.Server.Echo = false;
      continue;
    }
    // Names are checked here before a value is taken. A new flag needs both an entry in this list
    // and a branch below; with the entry alone it would be accepted and have no effect.
    static constexpr std::string_view kWithValue[] = {
        "listen",  "cert-dir", "client", "password", "alpn",          "path",
        "address", "route",    "dns",    "search",   "domain",        "dns-tls",
        "later",   "refuse",   "moved",  "gateway",  "gateway-device"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), name) == std::end(kWithValue)) {
      return base::Fail(base::Errorf("unknown flag --%s", name));
    }
    if (!hasValue) {
      if (++i == args.size()) return base::Fail(base::Errorf("--%s needs a value", name));
      value = args[i];
    }
    if (name == "listen") {
      auto ap = netip::AddrPort::Parse(value);
      if (!ap) return base::Fail(base::Errorf("--listen: %w", ap.error()));
      f.Server.Listen = *ap;
    } else if (name == "cert-dir") {
      f.CertDir = value;
    } else if (name == "client") {
      f.Server.Client = value;
    } else if (name == "password") {
      f.Server.Password = value;
    } else if (name == "alpn") {
      f.Server.ALPN.clear();
      for (std::string_view p : list(value)) f.Server.ALPN.emplace_back(p);
    } else if (name == "path") {
      f.Server.NetworkPath = value;
    } else if (name == "address") {
      auto a = addresses(value);
      if (!a) return base::Fail(a.error());
      f.Server.Initial.Addresses = *a;
    } else if (name == "route") {
      auto r = routes(value);
      if (!r) return base::Fail(r.error());
      f.Server.Initial.Routes = *r;
    } else if (name == "dns") {
      offer.servers = value;
    } else if (name == "search") {
      offer.search = value;
    } else if (name == "domain") {
      offer.domains = value;
    } else if (name == "dns-tls") {
      offer.tlsName = value;
    } else if (name == "later") {
      auto s = later(value);
      if (!s) return base::Fail(s.error());
      f.Server.Later.push_back(std::move(*s));
    } else if (name == "refuse") {
      auto n = number(name, value);
      if (!n) return base::Fail(n.error());
      f.Server.RefuseStatus = *n;
    } else if (name == "gateway") {
      f.GatewayPools.clear();
      for (std::string_view p : list(value)) {
        auto prefix = netip::Prefix::Parse(p);
        if (!prefix) return base::Fail(base::Errorf("gateway %q: %w", p, prefix.error()));
        f.GatewayPools.push_back(*prefix);
      }
      // An empty pool list means that gateway mode is off, so a flag that names no pool has to be
      // an error rather than be ignored.
      if (f.GatewayPools.empty()) return base::Fail(base::Error("--gateway: no pool"));
    } else if (name == "gateway-device") {
      f.GatewayDevice = value;
    } else if (name == "moved") {
      f.Server.MovedURL = value;
      // 308 only fills in for a status not yet given. "--refuse 400" keeps its value when it comes
      // first, and when it comes later it overwrites the 308.
      if (f.Server.RefuseStatus == 0) f.Server.RefuseStatus = 308;
    }
  }
  // This asks whether --address was given at all: even an empty list sets the field and conflicts
  // with the pools, from which clients get their addresses.
  if (!f.GatewayPools.empty() && f.Server.Initial.Addresses) {
    return base::Fail(base::Error("--address and --gateway exclude each other"));
  }
  if (!offer.tlsName.empty() && offer.servers.empty()) {
    return base::Fail(base::Error("--dns-tls needs --dns"));
  }
  // Without these flags Initial.DNS stays unset, which differs from holding an empty offer.
  if (!offer.servers.empty() || !offer.search.empty() || !offer.domains.empty()) {
    auto d = dns(offer);
    if (!d) return base::Fail(d.error());
    f.Server.Initial.DNS = *d;
  }
  return f;
}

}  // namespace connectipserver
