/*
 * Sorts a configuration into what an adapter can take, and applies or removes it through
 * windowsSys. ApplyWindows registers the HTTPS templates first, drops the addresses whose
 * registration failed, then sets the server lists and the metric; a failure there clears the lists
 * and deletes the templates. RevertWindows has no record of what was applied and learns the
 * addresses from the adapter's listing.
 */
#include "sysdns/windns.h"

#include <algorithm>

#include "base/fmt.h"

namespace sysdns {

namespace {

bool usable(const Server& s) {
  switch (s.Proto) {
    case Proto::kDNS:
      return s.Port == 0 || s.Port == 53;
    case Proto::kHTTPS:
      return !s.Name.empty() && (s.Port == 0 || s.Port == 443);
    default:
      return false;
  }
}

std::string dohTemplate(const Server& s) {
  std::string_view path = s.Path.empty() ? std::string_view("/dns-query{?dns}") : s.Path;
  // Takes the 6 characters of "{?dns}" off, so the default becomes /dns-query; braces left
  // elsewhere make AddTemplateCommand refuse the template.
  if (path.ends_with("{?dns}")) path.remove_suffix(6);
  return "https://" + s.Name + std::string(path);
}

template <class T>
std::string join(const std::vector<T>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ',';
    if constexpr (std::is_same_v<T, netip::Addr>) {
      i.AppendTo(out);
    } else {
      out += i;
    }
  }
  return out;
}

// Whether the command ran and exited with 0.
bool succeeds(windowsSys& sys, const base::Result<Command>& cmd) {
  if (!cmd) return false;
  auto r = sys.Run(*cmd);
  return r && r->exitCode == 0;
}

// Removes the template of each address, ignoring failures.
void deleteTemplates(windowsSys& sys, std::span<const netip::Addr> addrs) {
  for (const netip::Addr& a : addrs) (void)succeeds(sys, DeleteTemplateCommand(a));
}

// Empties the adapter's server lists and its search list; the first failure
// is returned.
base::Result<void> clearDNS(windowsSys& sys, const adapterID& a) {
  // Both families are cleared before either result is looked at, so a failure for IPv4 does not
  // keep the IPv6 servers from being cleared.
  auto v4 = sys.SetDNS(a, false, "", "");
  auto v6 = sys.SetDNS(a, true, "", "");
  if (!v4) return base::Fail(base::Errorf("SetInterfaceDnsSettings: %w", v4.error()));
  if (!v6) return base::Fail(base::Errorf("SetInterfaceDnsSettings: %w", v6.error()));
  return base::Ok();
}

}  // namespace

Plan WindowsPlan(const Config& cfg) {
  Plan p;
  if (!cfg.AllNames()) {
    p.Skipped = cfg.Servers;
    return p;
  }
  for (const Server& s : cfg.Servers) {
    if (!usable(s)) {
      p.Skipped.push_back(s);
      continue;
    }
    if (s.Proto == Proto::kHTTPS) p.Templates[s.Addr] = dohTemplate(s);
    (s.Addr.Is4() ? p.IPv4 : p.IPv6).push_back(s.Addr);
  }
  return p;
}

Applied ApplyWindows(windowsSys& sys, std::string_view iface, const Config& cfg) {
  Plan p = WindowsPlan(cfg);
  std::vector<netip::Addr> registered;
  for (auto it = p.Templates.begin(); it != p.Templates.end();) {
    const netip::Addr& addr = it->first;
    if (succeeds(sys, AddTemplateCommand(addr, it->second))) {
      registered.push_back(addr);
      ++it;
      continue;
    }
    // The server cannot be reached over HTTPS: none at that address is used.
    for (const Server& s : cfg.Servers) {
      if (s.Addr == addr && std::find(p.Skipped.begin(), p.Skipped.end(), s) == p.Skipped.end()) {
        p.Skipped.push_back(s);
      }
    }
    // addr refers to the key inside the map, so the template is erased last; doing it earlier
    // would leave addr dangling here.
    std::erase(p.IPv4, addr);
    std::erase(p.IPv6, addr);
    it = p.Templates.erase(it);
  }
  Applied out{p.Skipped, std::nullopt};
  // Each registered address is still in one of the lists, so with both empty there is no template
  // to take back.
  if (p.IPv4.empty() && p.IPv6.empty()) return out;

  auto a = sys.Find(iface);
  base::Result<void> r = a ? base::Ok() : base::Fail(a.error());
  if (r) {
    // IPv4 is set even when there are no IPv4 servers, because this call also carries the search
    // suffixes.
    r = sys.SetDNS(*a, false, join(p.IPv4), join(cfg.Search));
    if (r && !p.IPv6.empty()) r = sys.SetDNS(*a, true, join(p.IPv6), "");
    if (!r) r = base::Fail(base::Errorf("SetInterfaceDnsSettings: %w", r.error()));
  }
  if (r) r = sys.SetMetric(iface, *a, kDNSMetric);
  if (!r) {
    // Nothing of this configuration stays: the host does not revert a
    // failed one.
    if (a) (void)clearDNS(sys, *a);
    deleteTemplates(sys, registered);
    out.Err = r.error();
  }
  return out;
}

base::Result<void> RevertWindows(windowsSys& sys, std::string_view iface) {
  auto a = sys.Find(iface);
  if (!a) return base::Ok();  // the adapter is gone, and its settings with it
  // The templates go before the lists are cleared, since the listing is what tells their
  // addresses.
  for (bool ipv6 : {false, true}) {
    auto listed = sys.Run(ListServersCommand(ipv6, a->index));
    if (listed && listed->exitCode == 0) deleteTemplates(sys, ListedServers(listed->output));
  }
  return clearDNS(sys, *a);
}

}  // namespace sysdns
