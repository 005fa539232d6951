/*
 * Reads the nameservers out of DNS assignments, either as a flat address list or as log lines.
 * Both ways classify a nameserver through dnsoffer::DecodeServiceParams, so the list and the log
 * agree on which ones are plain DNS.
 */
#include "engine/dns.h"

#include <algorithm>
#include <string_view>

#include "base/fmt.h"

namespace engine {

std::vector<netip::Addr> dnsAddrs(std::span<const capsule::DNSAssignment> dns) {
  std::vector<netip::Addr> out;
  for (const auto& a : dns) {
    // Sorting pointers leaves the caller's assignment in its offered order. Priorities 20, 10, 10
    // come out as the two 10s in the order they were offered, then 20.
    std::vector<const capsule::Nameserver*> byPriority;
    for (const auto& ns : a.Nameservers) byPriority.push_back(&ns);
    std::stable_sort(byPriority.begin(), byPriority.end(),
                     [](const auto* x, const auto* y) { return x->Priority < y->Priority; });
    for (const auto* ns : byPriority) {
      if (dnsoffer::DecodeServiceParams(ns->Params).Proto != dnsoffer::Proto::kDNS) continue;
      out.insert(out.end(), ns->IPv4.begin(), ns->IPv4.end());
      out.insert(out.end(), ns->IPv6.begin(), ns->IPv6.end());
    }
  }
  return out;
}

std::string dnsProtocol(const dnsoffer::Params& params) {
  const dnsoffer::Proto proto = dnsoffer::DecodeServiceParams(params).Proto;
  if (proto != dnsoffer::Proto::kOther) return std::string(dnsoffer::String(proto));
  // at() needs the ALPN key to exist, which holds as long as the decoder reports kOther only for
  // parameters that carry one.
  const std::vector<std::uint8_t>& alpn = params.at(dnsoffer::kKeyALPN);
  return base::Sprintf("alpn %q",
                       std::string_view(reinterpret_cast<const char*>(alpn.data()), alpn.size()));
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
