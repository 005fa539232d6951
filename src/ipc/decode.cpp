/*
 * Turns the service's JSON results into typed records. Each decoder names the fields it wants to a
 * lenient ObjectReader, which remembers the first error, and looks at that error once at the end
 * through Finish. Values that need more than a type check, such as times, addresses and lists, are
 * first taken as text or raw JSON and converted after Finish has succeeded. Errors gain a prefix
 * at each level, so the final message shows the path to the bad field.
 */
#include "ipc/decode.h"

#include "base/fmt.h"
#include "base/timefmt.h"
#include "netip/netip.h"

namespace ipc {

namespace {

// The wire form of the zero time (the first instant of year 1), which the
// system clock cannot hold.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Finish() of the reader, with the record named in front of its error.
base::Result<void> finish(ObjectReader& r, std::string_view what) {
  if (auto ok = r.Finish(); !ok) return base::Fail(base::Errorf("%s: %w", what, ok.error()));
  return base::Ok();
}

base::Result<engine::Time> timeOf(const std::string& text, std::string_view field) {
  // An absent field arrives here as empty text, so it and the wire's zero time both become the
  // default Time and never reach the parser.
  if (text.empty() || text == kZeroTime) return engine::Time{};
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Errorf("field %q: %q is not an RFC 3339 time", field, text));
  return *t;
}

// A list of texts each read by `parse` (netip's Parse of a type).
template <class T>
base::Result<std::vector<T>> listOf(const Json& j, std::string_view field) {
  std::vector<T> out;
  // A list that was absent or null is still the null Json it was declared as, and gives an empty
  // vector.
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Fail(base::Errorf("field %q: want a list", field));
  for (const auto& v : j) {
    if (!v.is_string()) return base::Fail(base::Errorf("field %q: want texts", field));
    auto p = T::Parse(v.get<std::string>());
    // One bad item fails the whole list; the items read before it are not returned.
    if (!p) return base::Fail(base::Errorf("field %q: %w", field, p.error()));
    out.push_back(*p);
  }
  return out;
}

base::Result<engine::Status> engineStatus(const Json& j) {
  // Lenient reading is required here: status passes its own object, whose "tunnel", "active" and
  // "conflicts" fields this reader does not ask for.
  ObjectReader r(j, false);
  engine::Status s;
  std::string state, since, server, next;
  Json addrs, routes, dns;
  r.String("state", state);
  r.String("since", since);
  r.String("server", server);
  r.String("interface", s.Interface);
  r.String("transport", s.Transport);
  r.String("device", s.Device);
  r.Raw("addresses", addrs);
  r.Raw("routes", routes);
  r.Raw("dns", dns);
  r.String("last_error", s.LastError);
  r.String("next_retry", next);
  r.String("moved_to", s.MovedTo);
  // Checked before the conversions below, because after a failed read the later fields were left
  // unread and would pass for absent.
  if (auto ok = r.Finish(); !ok) return base::Fail(ok.error());
  // An absent state keeps the default of engine::Status; text that is present must name a state
  // that ParseState accepts.
  if (!state.empty()) {
    auto st = engine::ParseState(state);
    if (!st) return base::Fail(st.error());
    s.State = *st;
  }
  auto t = timeOf(since, "since");
  if (!t) return base::Fail(t.error());
  s.Since = *t;
  auto n = timeOf(next, "next_retry");
  if (!n) return base::Fail(n.error());
  s.NextRetry = *n;
  // No server is a valid status, so empty text skips the parser and leaves the default address.
  if (!server.empty()) {
    auto ap = netip::AddrPort::Parse(server);
    if (!ap) return base::Fail(base::Errorf("field %q: %w", "server", ap.error()));
    s.Server = *ap;
  }
  auto a = listOf<netip::Prefix>(addrs, "addresses");
  if (!a) return base::Fail(a.error());
  s.Addresses = std::move(*a);
  auto rt = listOf<netip::Prefix>(routes, "routes");
  if (!rt) return base::Fail(rt.error());
  s.Routes = std::move(*rt);
  auto d = listOf<netip::Addr>(dns, "dns");
  if (!d) return base::Fail(d.error());
  s.DNS = std::move(*d);
  return s;
}

// One tunnel's status; `nested` is set inside "active", where a further
// "active" list is not read.
base::Result<Status> status(const Json& j, bool nested) {
  ObjectReader r(j, false);
  Status s;
  Json active, conflicts;
  r.String("tunnel", s.Tunnel);
  // When nested, the list stays null and the block at the end is skipped. This bounds the
  // recursion to two levels, whatever the input holds.
  if (!nested) r.Raw("active", active);
  r.Raw("conflicts", conflicts);
  if (auto ok = r.Finish(); !ok) return base::Fail(ok.error());
  // The engine's fields sit beside "tunnel" in the same object, not in one of their own, so j is
  // read a second time.
  auto e = engineStatus(j);
  if (!e) return base::Fail(e.error());
  s.Engine = std::move(*e);
  if (!conflicts.is_null()) {
    if (!conflicts.is_array()) return base::Fail(base::Error("field \"conflicts\": want a list"));
    for (const auto& c : conflicts) {
      if (!c.is_object()) return base::Fail(base::Error("field \"conflicts\": want objects"));
      // Only the outer type is checked; the object is kept as it came for the caller to interpret.
      s.Conflicts.push_back(c);
    }
  }
  if (!active.is_null()) {
    if (!active.is_array()) return base::Fail(base::Error("field \"active\": want a list"));
    for (const auto& a : active) {
      auto one = status(a, true);
      // Adds a level to the message: a number among an active tunnel's addresses ends up as
      // status: field "active": field "addresses": want texts.
      if (!one) return base::Fail(base::Errorf("field \"active\": %w", one.error()));
      s.Active.push_back(std::move(*one));
    }
  }
  return s;
}

}  // namespace

base::Result<HelloResult> DecodeHello(const Json& j) {
  ObjectReader r(j, false);
  // Version is set to 0 explicitly, so an answer without the field reads as version 0.
  HelloResult h{.Version = 0};
  std::int64_t v = 0;
  r.Int64("version", v);
  if (auto ok = finish(r, "hello"); !ok) return base::Fail(ok.error());
  // Checked before the narrowing cast: 2147483647 passes, while 2147483648 fits the 64-bit
  // variable but not an int and is refused.
  if (v < INT32_MIN || v > INT32_MAX) return base::Fail(base::Error("hello: version out of range"));
  h.Version = static_cast<int>(v);
  return h;
}

base::Result<GetResult> DecodeGet(const Json& j) {
  ObjectReader r(j, false);
  GetResult g;
  r.String("name", g.Name);
  r.String("text", g.Text);
  r.Bool("has_password", g.HasPassword);
  if (auto ok = finish(r, "get"); !ok) return base::Fail(ok.error());
  return g;
}

base::Result<RulesResult> DecodeRules(const Json& j) {
  ObjectReader r(j, false);
  RulesResult out;
  r.String("name", out.Name);
  r.String("text", out.Text);
  r.Bool("enabled", out.Enabled);
  r.String("mode", out.Mode);
  if (auto ok = finish(r, "rules"); !ok) return base::Fail(ok.error());
  return out;
}

base::Result<RulesPutResult> DecodeRulesPut(const Json& j) {
  ObjectReader r(j, false);
  Json warnings;
  // Raw checks no type, so the list and its items are checked by hand below. Absent and null both
  // leave warnings null, which means no warnings.
  r.Raw("warnings", warnings);
  if (auto ok = finish(r, "rules"); !ok) return base::Fail(ok.error());
  RulesPutResult out;
  if (warnings.is_null()) return out;
  if (!warnings.is_array())
    return base::Fail(base::Error("rules: field \"warnings\": want a list"));
  for (const auto& w : warnings) {
    if (!w.is_string()) return base::Fail(base::Error("rules: field \"warnings\": want texts"));
    out.Warnings.push_back(w.get<std::string>());
  }
  return out;
}

base::Result<RulesLoadResult> DecodeRulesLoad(const Json& j) {
  ObjectReader r(j, false);
  RulesLoadResult out;
  r.Int64("added", out.Added);
  // The prefix is the same as in DecodeRules and DecodeRulesPut, so the message alone does not
  // tell which of the three failed.
  if (auto ok = finish(r, "rules"); !ok) return base::Fail(ok.error());
  return out;
}

base::Result<std::vector<TunnelInfo>> DecodeTunnels(const Json& j) {
  std::vector<TunnelInfo> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Fail(base::Error("tunnels: want a list"));
  for (const auto& t : j) {
    // Each element gets its own reader, so an element that is not an object, null included, fails
    // the whole list.
    ObjectReader r(t, false);
    TunnelInfo info;
    r.String("name", info.Name);
    r.Bool("active", info.Active);
    r.Bool("autoconnect", info.Autoconnect);
    if (auto ok = finish(r, "tunnels"); !ok) return base::Fail(ok.error());
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<Status> DecodeStatus(const Json& j) {
  // Starts at the outer level, where "active" is read; the prefix is added here because status
  // also runs for the nested records.
  auto s = status(j, false);
  if (!s) return base::Fail(base::Errorf("status: %w", s.error()));
  return s;
}

base::Result<engine::Stats> DecodeStats(const Json& j) {
  ObjectReader r(j, false);
  engine::Stats s;
  // Starts as an empty object, not null: when "drops" is absent, the second reader below then
  // finds no fields and the counters keep their defaults. A null value would make that reader
  // fail.
  Json drops = Json::object();
  r.Uint64("rx_bytes", s.RxBytes);
  r.Uint64("rx_packets", s.RxPackets);
  r.Uint64("tx_bytes", s.TxBytes);
  r.Uint64("tx_packets", s.TxPackets);
  r.Uint64("dropped", s.Dropped);
  r.Object("drops", drops);
  r.Uint64("direct_packets", s.DirectPackets);
  if (auto ok = finish(r, "stats"); !ok) return base::Fail(ok.error());
  ObjectReader d(drops, false);
  d.Uint64("not_ours", s.Drops.NotOurs);
  d.Uint64("disconnected", s.Drops.Disconnected);
  d.Uint64("session_ending", s.Drops.SessionEnding);
  d.Uint64("malformed", s.Drops.Malformed);
  d.Uint64("device_write", s.Drops.DeviceWrite);
  // The second reader keeps its own error, so it needs its own Finish; the longer prefix tells a
  // bad drop counter from a bad top-level one.
  if (auto ok = finish(d, "stats: drops"); !ok) return base::Fail(ok.error());
  return s;
}

}  // namespace ipc
