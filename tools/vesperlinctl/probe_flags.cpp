// The probe's command line: "-name value", "-name=value" (one or two
// dashes), boolean flags alone or as "-name=true|false", then the tunnel file.
#include <charconv>
#include <cmath>

#include "base/fmt.h"
#include "vesperlinctl/probe.h"

namespace vesperlinctl {

const char* const kProbeUsage =
    "usage: vesperlinctl probe [-transport auto|h1|h2|h3] [-ping ADDRESS] [-count N]\n"
    "                          [-timeout DURATION] [-json] [-follow] FILE\n"
    "\n"
    "Dials one session to the tunnel file's server, as the tunnel would, and prints\n"
    "the server address, the transport, the time until the session was ready and\n"
    "what the server assigned. Changes nothing on this machine.\n"
    "\n"
    "  -transport T   auto, h1, h2 or h3 (default: the file's Transport)\n"
    "  -ping ADDRESS  send echo requests through the session, one per second\n"
    "  -count N       echo requests to send (default 3)\n"
    "  -timeout D     time for resolving and dialing, as 10s or 1m30s (default 30s)\n"
    "  -json          print one JSON object\n"
    "  -follow        follow a moved network instead of reporting it\n";

namespace {

// A positive duration such as "300ms", "1.5s" or "1m30s" (units ns, us, µs,
// ms, s, m, h).
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto bad = [&] { return base::Fail(base::Errorf("invalid duration %q", text)); };
  if (text.empty()) return bad();
  double total = 0;
  std::string_view rest = text;
  // Each pass takes one number and its unit and adds them up in nanoseconds: "1m30s" gives 1 *
  // 60e9 + 30 * 1e9 = 90e9.
  while (!rest.empty()) {
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // from_chars also reads a minus sign, "inf" and "nan", so these have to be turned away here.
    if (ec != std::errc() || v < 0 || !std::isfinite(v)) return bad();
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"ns", 1},  {"us", 1e3}, {"\u00b5s", 1e3}, {"ms", 1e6},
        {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
    std::optional<double> scale;
    std::size_t used = 0;
    // The longest matching unit wins. "300ms" matches both "m" and "ms"; taking "m" would mean 300
    // minutes with a stray "s" left over.
    for (const auto& [name, s] : kUnits) {
      if (rest.starts_with(name) && name.size() > used) {
        scale = s;
        used = name.size();
      }
    }
    // A number without a unit, such as "10", ends up here and is rejected.
    if (!scale) return bad();
    rest.remove_prefix(used);
    total += v * *scale;
  }
  // The lower bound refuses "0s" and anything below one nanosecond. The upper one keeps the cast
  // to a 64-bit integer in range.
  if (total < 1 || total > 1e18) return bad();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

base::Result<bool> parseBool(std::string_view v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return base::Fail(base::Errorf("invalid boolean value %q", v));
}

}  // namespace

// Flags are read up to the first argument that is not one, and a repeated flag keeps its last
// value. Flags placed after FILE are not parsed: they count as extra arguments and fail the final
// check.
base::Result<ProbeOptions> ParseProbeArgs(const std::vector<std::string>& args) {
  ProbeOptions o;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Skipping "--" lets the file name that follows begin with a dash.
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view name = a;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so a value may contain more of them.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // Boolean flags never take the next argument. In "-json true FILE" the word "true" ends the
    // flags, and two arguments are left where one is wanted.
    if (name == "json" || name == "follow") {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return base::Fail(base::Errorf("-%s: %w", name, b.error()));
        on = *b;
      }
      (name == "json" ? o.JSON : o.Follow) = on;
      continue;
    }
    if (name != "transport" && name != "ping" && name != "count" && name != "timeout") {
      return base::Fail(base::Errorf("unknown flag -%s", name));
    }
    // The next argument is taken as the value even if it starts with a dash: "-count -1" reads -1,
    // which the range check then refuses.
    if (!value) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("flag -%s needs a value", name));
      value = args[++i];
    }
    if (name == "transport") {
      auto t = client::ParseTransport(*value);
      if (!t) return base::Fail(base::Errorf("-transport: %w", t.error()));
      o.Transport = *t;
    } else if (name == "ping") {
      auto addr = netip::Addr::Parse(*value);
      if (!addr) return base::Fail(base::Errorf("-ping: %w", addr.error()));
      o.Ping = *addr;
    } else if (name == "count") {
      int n = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      // The whole value must be used up, so "3x" fails, as does a number too large for int.
      if (ec != std::errc() || end != value->data() + value->size() || n < 1) {
        return base::Fail(base::Errorf("-count: want a number from 1, got %q", *value));
      }
      o.Count = n;
    } else {
      auto d = parseDuration(*value);
      if (!d) return base::Fail(base::Errorf("-timeout: %w", d.error()));
      o.Timeout = *d;
    }
  }
  // i is never past args.size(), so the unsigned subtraction cannot wrap; a missing file gives 0
  // here.
  if (args.size() - i != 1) return base::Fail(base::Error("want one tunnel file"));
  o.File = args[i];
  return o;
}

}  // namespace vesperlinctl
