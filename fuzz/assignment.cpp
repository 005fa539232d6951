// The device settings made from an arbitrary assignment: ADDRESS_ASSIGN,
// ROUTE_ADVERTISEMENT and DNS assign values cut from the input, with the
// tunnel file's choices from a flags byte. Whatever the server sends, the
// settings are made quickly and stay within the bounds on routes and
// addresses.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capsule/records.h"
#include "client/config.h"
#include "engine/routes.h"
#include "engine/settings.h"
#include "slog/slog.h"

namespace {

// The next part of the input, its length from two bytes in front.
std::span<const std::uint8_t> take(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return {};
  std::size_t n = (std::size_t(in[0]) << 8 | in[1]) % (in.size() - 1);
  auto part = in.subspan(2, n);
  in = in.subspan(2 + n);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  client::Config assigned;
  if (auto a = capsule::ParseAddressAssign(take(in))) {
    for (const auto& p : *a) assigned.Addresses.push_back(p.Prefix);
  }
  if (auto r = capsule::ParseRouteAdvertisement(take(in))) assigned.Routes = std::move(*r);
  if (auto d = capsule::ParseDNSAssign(in)) assigned.DNS = std::move(*d);

  const netip::Prefix allowed[] = {*netip::Prefix::Parse("10.0.0.0/8"),
                                   *netip::Prefix::Parse("2001:db8::/32")};
  engine::Choices choices;
  if (flags & 1) choices.AllowedRoutes = allowed;
  choices.NoServerRoutes = flags & 2;
  choices.NoDNS = flags & 4;
  choices.MTU = flags & 8 ? 1280 : 0;
  const netip::Addr server = *netip::Addr::Parse(flags & 16 ? "2001:db8::1" : "192.0.2.1");
  auto s = engine::settingsForAssignment(server, assigned, choices, slog::Discard());
  if (!s) return 0;
  if (s->Routes.size() > 2 * engine::kMaxRoutes + 64) std::abort();
  if (s->Addresses.size() > 2 * engine::kMaxAddresses) std::abort();
  return 0;
}
