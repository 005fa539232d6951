#include "engine/dns.h"

#include <algorithm>
#include <string_view>

#include "base/fmt.h"

namespace engine {

namespace {

constexpr std::uint16_t kKeyALPN = 1;

}  // namespace

std::vector<netip::Addr> dnsAddrs(std::span<const capsule::DNSAssignment> dns) {
  std::vector<netip::Addr> out;
  for (const auto& a : dns) {
    std::vector<const capsule::Nameserver*> byPriority;
    for (const auto& ns : a.Nameservers) byPriority.push_back(&ns);
    std::stable_sort(byPriority.begin(), byPriority.end(),
                     [](const auto* x, const auto* y) { return x->Priority < y->Priority; });
    for (const auto* ns : byPriority) {
      if (dnsProtocol(ns->Params) != "dns") continue;
      out.insert(out.end(), ns->IPv4.begin(), ns->IPv4.end());
      out.insert(out.end(), ns->IPv6.begin(), ns->IPv6.end());
    }
  }
  return out;
}

std::string dnsProtocol(const std::map<std::uint16_t, std::vector<std::uint8_t>>& params) {
  auto alpn = params.find(kKeyALPN);
  if (alpn == params.end()) return "dns";
  std::string_view v(reinterpret_cast<const char*>(alpn->second.data()), alpn->second.size());
  if (v == "\x02h2" || v == "\x02h3") return "https";
  if (v ==
      "\x03"
      "dot")
    return "tls";
  return base::Sprintf("alpn %q", v);
}

void logDNS(const slog::Logger& log, std::span<const capsule::DNSAssignment> dns) {
  for (const auto& a : dns) {
    for (const auto& ns : a.Nameservers) {
      log.Info("DNS server offered", slog::Int("priority", ns.Priority), slog::Any("ipv4", ns.IPv4),
               slog::Any("ipv6", ns.IPv6), slog::String("name", ns.AuthDomain),
               slog::String("protocol", dnsProtocol(ns.Params)));
    }
  }
}

}  // namespace engine
