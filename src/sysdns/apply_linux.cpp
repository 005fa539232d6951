// The tunnel's DNS through systemd-resolved's D-Bus interface, per link.
// Without resolved on the system bus every server is reported as skipped.
#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/oserror.h"
#include "sysdns/apply.h"
#include "sysdns/resolved.h"

namespace sysdns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct busCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using busPtr = std::unique_ptr<sd_bus, busCloser>;

struct msgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using msgPtr = std::unique_ptr<sd_bus_message, msgUnref>;

// The D-Bus error name behind a failed call.
struct busError {
  std::string name;
};

// A connection to the system bus when resolved is on it.
busPtr resolved() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  busPtr bus(raw);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", kService);
  sd_bus_error_free(&err);
  msgPtr owned(reply);
  int has = 0;
  if (r < 0 || sd_bus_message_read(reply, "b", &has) < 0 || !has) return nullptr;
  return bus;
}

// Calls a method whose arguments `fill` appends after the link index.
template <class Fill>
base::Result<void> call(sd_bus* bus, const char* method, int index, Fill fill) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kService, kPath, kManager, method);
  msgPtr m(raw);
  if (r >= 0) r = sd_bus_message_append(m.get(), "i", index);
  if (r >= 0) r = fill(m.get());
  if (r < 0) return base::Fail(base::ErrnoError(base::Sprintf("systemd-resolved %s", method), -r));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  r = sd_bus_call(bus, m.get(), 0, &err, nullptr);
  if (r < 0) {
    std::string name = err.name ? err.name : "";
    std::string text = err.message ? err.message : base::ErrnoText(-r);
    sd_bus_error_free(&err);
    return base::Fail(base::Error::WithDetail(
        base::Sprintf("systemd-resolved %s: %s", method, text), busError{name}));
  }
  return base::Ok();
}

int appendServers(sd_bus_message* m, const std::vector<Server>& servers) {
  int r = sd_bus_message_open_container(m, 'a', "(iayqs)");
  for (const Server& s : servers) {
    if (r < 0) break;
    const netip::Addr a = s.Addr.Unmap();
    auto bytes = a.Bytes();
    r = sd_bus_message_open_container(m, 'r', "iayqs");
    if (r >= 0) r = sd_bus_message_append(m, "i", a.Is4() ? AF_INET : AF_INET6);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_message_append(m, "qs", s.Port, s.Name.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int appendDomains(sd_bus_message* m, const std::vector<ResolvedDomain>& domains) {
  int r = sd_bus_message_open_container(m, 'a', "(sb)");
  for (const ResolvedDomain& d : domains) {
    if (r >= 0) r = sd_bus_message_append(m, "(sb)", d.Name.c_str(), int(d.RouteOnly));
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Gives the link back its own settings. A link resolved no longer knows has
// none of ours.
base::Result<void> revertLink(sd_bus* bus, int index) {
  auto r = call(bus, "RevertLink", index, [](sd_bus_message*) { return 0; });
  if (!r) {
    const auto* e = r.error().As<busError>();
    if (e && e->name == "org.freedesktop.resolve1.NoSuchLink") return base::Ok();
  }
  return r;
}

}  // namespace

Applied Apply(std::string_view iface, const Config& cfg) {
  ResolvedPlan plan = PlanResolved(cfg);
  Applied out{plan.Skipped, std::nullopt};
  if (plan.Servers.empty()) return out;
  busPtr bus = resolved();
  if (!bus) {
    out.Skipped = cfg.Servers;
    return out;
  }
  const std::string name(iface);
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) {
    out.Err = base::ErrnoError(base::Sprintf("interface %q", iface), errno);
    return out;
  }
  // The servers come last: until they are set the link takes no lookups, so
  // a call resolved refuses (a domain it finds invalid, say) never leaves the
  // servers on a link without the routing that was meant for them.
  base::Result<void> r = call(bus.get(), "SetLinkDomains", index,
                              [&](sd_bus_message* m) { return appendDomains(m, plan.Domains); });
  if (r) {
    r = call(bus.get(), "SetLinkDefaultRoute", index, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "b", int(plan.DefaultRoute));
    });
  }
  if (r) {
    r = call(bus.get(), "SetLinkDNSOverTLS", index, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "s", plan.DNSOverTLS ? "yes" : "no");
    });
  }
  if (r) {
    r = call(bus.get(), "SetLinkDNSEx", index,
             [&](sd_bus_message* m) { return appendServers(m, plan.Servers); });
  }
  if (!r) {
    out.Err = r.error();
    // Whatever was set is taken back; the link keeps none of it.
    (void)revertLink(bus.get(), index);
  }
  return out;
}

base::Result<void> Revert(std::string_view iface) {
  busPtr bus = resolved();
  if (!bus) return base::Ok();
  const std::string name(iface);
  const int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) return base::Ok();  // the link is gone, and its settings with it
  return revertLink(bus.get(), index);
}

}  // namespace sysdns
