#include "sysdns/sysdns.h"

#include <algorithm>

namespace sysdns {

namespace {

constexpr std::uint16_t kKeyALPN = 1;
constexpr std::uint16_t kKeyPort = 3;
constexpr std::uint16_t kKeyDoHPath = 7;

template <class T>
void appendUnique(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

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

std::string Server::String() const {
  std::string out(sysdns::String(Proto));
  out += "://";
  if (!Name.empty()) {
    out += Name;
    out += '@';
  }
  Addr.AppendTo(out);
  return out;
}

bool Config::AllNames() const {
  return std::find(Domains.begin(), Domains.end(), "") != Domains.end();
}

ServiceParams params(const std::map<std::uint16_t, std::vector<std::uint8_t>>& svc) {
  ServiceParams out;
  if (auto port = svc.find(kKeyPort); port != svc.end() && port->second.size() == 2) {
    out.Port = std::uint16_t(port->second[0] << 8 | port->second[1]);
  }
  auto alpn = svc.find(kKeyALPN);
  if (alpn == svc.end()) return out;
  std::span<const std::uint8_t> ids = alpn->second;
  while (!ids.empty()) {
    std::size_t n = ids[0];
    if (n >= ids.size()) break;  // the entry runs past the value
    std::string_view id(reinterpret_cast<const char*>(ids.data() + 1), n);
    ids = ids.subspan(1 + n);
    if (id == "h2" || id == "h3") {
      out.Proto = Proto::kHTTPS;
      if (auto path = svc.find(kKeyDoHPath); path != svc.end()) {
        out.Path.assign(path->second.begin(), path->second.end());
      }
      return out;
    }
    if (id == "dot") {
      out.Proto = Proto::kTLS;
      return out;
    }
  }
  out.Proto = Proto::kOther;
  return out;
}

Config Offered(std::span<const capsule::DNSAssignment> dns, bool allNames) {
  Config c;
  if (allNames) c.Domains.push_back("");
  for (const auto& a : dns) {
    std::vector<capsule::Nameserver> byPriority = a.Nameservers;
    std::stable_sort(byPriority.begin(), byPriority.end(),
                     [](const auto& x, const auto& y) { return x.Priority < y.Priority; });
    for (const auto& ns : byPriority) {
      ServiceParams p = params(ns.Params);
      auto add = [&](const netip::Addr& addr) {
        Server s{addr, p.Proto, p.Port, p.Proto == Proto::kDNS ? "" : ns.AuthDomain, p.Path};
        appendUnique(c.Servers, s);
      };
      std::for_each(ns.IPv4.begin(), ns.IPv4.end(), add);
      std::for_each(ns.IPv6.begin(), ns.IPv6.end(), add);
    }
    for (const auto& d : a.InternalDomains) appendUnique(c.Domains, d);
    for (const auto& s : a.SearchDomains) appendUnique(c.Search, s);
  }
  if (c.Domains.empty()) return {};
  return c;
}

}  // namespace sysdns
