/*
 * Builds the argument vectors for netsh and reads addresses back from its listings. Both template
 * commands pass the address through serverValue first, and adding one also checks the URL piece by
 * piece, so a value either has the plain form or no command is made. Nothing here runs a program
 * or keeps state.
 */
#include "sysdns/netsh.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"

namespace sysdns {

namespace {

constexpr std::size_t kMaxTemplate = 1024;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A path of unreserved characters, slashes and %-escapes.
bool validPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') continue;
    // Both hex digits must lie inside the text: in "/%41" the escape starts at 1 and 1 + 2 < 4
    // holds, while "/%4" is refused.
    if (c == '%' && i + 2 < p.size() && isHex(p[i + 1]) && isHex(p[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

base::Result<std::string> serverValue(const netip::Addr& addr) {
  if (!addr.IsValid() || !addr.Zone().empty()) {
    return base::Fail(base::Errorf("DNS server %s: not a plain IP address", addr.String()));
  }
  return "server=" + addr.String();
}

}  // namespace

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : base::Split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    // isAlnum compares ASCII ranges, so other bytes fail whatever the locale.
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
      return false;
    }
  }
  return true;
}

base::Result<Command> AddTemplateCommand(const netip::Addr& addr, std::string_view tmpl) {
  auto server = serverValue(addr);
  if (!server) return base::Fail(server.error());
  std::string_view rest = tmpl;
  bool ok = tmpl.size() <= kMaxTemplate && rest.starts_with("https://");
  if (ok) {
    rest.remove_prefix(8);
    const std::size_t slash = rest.find('/');
    ok = slash != std::string_view::npos && ValidHostName(rest.substr(0, slash)) &&
         validPath(rest.substr(slash));
  }
  if (!ok) {
    return base::Fail(base::Errorf(
        "DNS-over-HTTPS template %q: not an https URL of a host name and a plain path", tmpl));
  }
  return Command{"netsh",           "dns",           "add",
                 "encryption",      *server,         "dohtemplate=" + std::string(tmpl),
                 "autoupgrade=yes", "udpfallback=no"};
}

base::Result<Command> DeleteTemplateCommand(const netip::Addr& addr) {
  auto server = serverValue(addr);
  if (!server) return base::Fail(server.error());
  return Command{"netsh", "dns", "delete", "encryption", *server};
}

Command ListServersCommand(bool ipv6, std::uint32_t index) {
  return Command{"netsh", "interface",  ipv6 ? "ipv6" : "ipv4",
                 "show",  "dnsservers", "name=" + std::to_string(index)};
}

std::vector<netip::Addr> ListedServers(std::string_view output) {
  std::vector<netip::Addr> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  // Only addresses that are kept count towards the limit, not other words or repeats.
  while (i < output.size() && out.size() < kMaxListedServers) {
    while (i < output.size() && space(output[i])) ++i;
    std::size_t j = i;
    while (j < output.size() && !space(output[j])) ++j;
    if (j > i) {
      // Words that do not parse as an address are passed over, so the labels of the listing and
      // their language do not matter.
      auto a = netip::Addr::Parse(output.substr(i, j - i));
      if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
    i = j;
  }
  return out;
}

}  // namespace sysdns
