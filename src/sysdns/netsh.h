// The netsh commands that register and remove encrypted-DNS templates and
// list an adapter's DNS servers, built as argument vectors. Every value that
// goes into a command is checked first: a value that could change what the
// command does fails instead of being passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace sysdns {

using Command = std::vector<std::string>;

// "netsh dns add encryption server=ADDR dohtemplate=TEMPLATE autoupgrade=yes
// udpfallback=no". The address must be a plain IP address (no zone); the
// template "https://" followed by a host name and a path made of letters,
// digits, "-._~/" and %-escapes.
base::Result<Command> AddTemplateCommand(const netip::Addr& addr, std::string_view tmpl);

// "netsh dns delete encryption server=ADDR".
base::Result<Command> DeleteTemplateCommand(const netip::Addr& addr);

// "netsh interface ipv4|ipv6 show dnsservers name=INDEX": the adapter is
// named by its interface index, never by a name.
Command ListServersCommand(bool ipv6, std::uint32_t index);

// The most addresses read from one listing.
inline constexpr std::size_t kMaxListedServers = 32;

// The IP addresses among the white-space separated words of a listing, in
// their canonical text form, each once, at most kMaxListedServers.
std::vector<netip::Addr> ListedServers(std::string_view output);

// Whether the text is a host name of letters, digits and hyphens in dot
// separated labels (1 to 63 characters each, no hyphen at either end, 253 in
// all).
bool ValidHostName(std::string_view name);

}  // namespace sysdns
