// The probe's report as text lines and as one JSON object.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "dnsoffer/dnsoffer.h"
#include "engine/dns.h"
#include "engine/routes.h"
#include "vesperlinctl/probe.h"

namespace vesperlinctl {

namespace {

using Json = nlohmann::ordered_json;

// Milliseconds with at most three decimals, by rounding to whole microseconds first: 12345678 ns
// becomes 12346 us and then 12.346.
double millis(std::chrono::nanoseconds d) {
  return std::round(static_cast<double>(d.count()) / 1e3) / 1e3;
}

// An empty list reads "none", so that a labelled line is never left without a value.
template <class T>
std::string joined(const std::vector<T>& list) {
  return list.empty() ? "none" : base::Join(list, " ");
}

// Starts from an explicit array because a default Json value is null; an empty list thus comes out
// as [].
template <class T>
Json textList(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(v.String());
  return out;
}

std::string rangeText(const capsule::RouteRange& r) {
  return r.Start.String() + "-" + r.End.String();
}

// The three times mean something only when received is above zero; both users test that before
// showing them.
struct pingSummary {
  int sent = 0, received = 0, tooBig = 0;
  double lossPercent = 0;
  std::chrono::nanoseconds min{}, max{}, avg{};
};

pingSummary summarize(const PingReport& p) {
  pingSummary s;
  s.sent = static_cast<int>(p.Echoes.size());
  std::chrono::nanoseconds total{};
  for (const auto& e : p.Echoes) {
    if (e.Result == EchoResult::kTooBig) s.tooBig++;
    if (e.Result != EchoResult::kReply) continue;
    // The first reply sets the minimum, since the initial zero would otherwise stay the smallest.
    // This reads received before it is incremented below.
    s.min = s.received == 0 ? e.RTT : std::min(s.min, e.RTT);
    s.max = std::max(s.max, e.RTT);
    total += e.RTT;
    s.received++;
  }
  if (s.received > 0) s.avg = total / s.received;
  if (s.sent > 0) {
    // The percentage is rounded to one decimal: 3 sent and 2 received give 333.33, then 333, then
    // 33.3. A "too big" answer counts as lost, because only replies add to received.
    s.lossPercent = std::round(1000.0 * (s.sent - s.received) / s.sent) / 10;
  }
  return s;
}

std::string resultText(EchoResult r) {
  switch (r) {
    case EchoResult::kReply:
      return "reply";
    case EchoResult::kTooBig:
      return "too big";
    case EchoResult::kTimeout:
      break;
  }
  return "timeout";
}

Json pingJSON(const PingReport& p) {
  Json j = Json::object();
  // The source is not valid when no assigned address had the target's family. The key is then left
  // out, and the error further down tells why.
  if (p.Source.IsValid()) j["source"] = p.Source.String();
  j["target"] = p.Target.String();
  Json echoes = Json::array();
  for (const auto& e : p.Echoes) {
    Json x = Json::object();
    x["seq"] = e.Seq;
    x["result"] = resultText(e.Result);
    // A time goes with a reply and an MTU with "too big"; a timeout carries neither key.
    if (e.Result == EchoResult::kReply) x["time_ms"] = millis(e.RTT);
    if (e.Result == EchoResult::kTooBig) x["mtu"] = e.MTU;
    echoes.push_back(std::move(x));
  }
  j["echoes"] = std::move(echoes);
  const auto s = summarize(p);
  j["sent"] = s.sent;
  j["received"] = s.received;
  j["loss_percent"] = s.lossPercent;
  if (s.received > 0) {
    j["min_ms"] = millis(s.min);
    j["avg_ms"] = millis(s.avg);
    j["max_ms"] = millis(s.max);
  }
  if (p.Err) j["error"] = p.Err->Message();
  return j;
}

}  // namespace

std::string SessionText(const ProbeReport& r) {
  std::string out;
  // What the server sent is shown with its unprintable characters escaped.
  for (const auto& url : r.Moves) out += "moved to:   " + base::EscapeUnprintable(url) + "\n";
  if (r.Server.IsValid()) out += "server:     " + r.Server.String() + "\n";
  // Without an open session the text ends after the moves and the last address dialled; RunProbe
  // prints the error itself on stderr.
  if (!r.Session) return out;
  out += "transport:  " + r.Transport + "\n";
  out += "ready in:   " +
         base::FormatDuration(std::chrono::round<std::chrono::microseconds>(r.Ready)) + "\n";
  out += "addresses:  " + joined(r.Assignment.Addresses) + "\n";
  for (const auto& range : r.Assignment.Routes) {
    out += "route:      " + rangeText(range);
    // A range limited to one protocol is shown without prefixes, while the others are expanded to
    // the prefixes that cover them.
    if (range.Protocol != 0) {
      out += base::Sprintf(" protocol %d only, not routed\n", static_cast<int>(range.Protocol));
    } else {
      out += " = " + joined(engine::rangePrefixes(range.Start, range.End)) + "\n";
    }
  }
  out += "installs:   " + joined(r.Installed) + "\n";
  for (const auto& assignment : r.Assignment.DNS) {
    for (const auto& ns : assignment.Nameservers) {
      const std::string protocol = engine::dnsProtocol(ns.Params);
      out += base::Sprintf("dns server: priority %d, %s", static_cast<int>(ns.Priority), protocol);
      if (protocol == "https")
        out += ", path " + base::Quote(dnsoffer::DecodeServiceParams(ns.Params).Path);
      if (!ns.AuthDomain.empty()) out += ", name " + base::EscapeUnprintable(ns.AuthDomain);
      // Both families are merged into one list for the line, IPv4 first; the JSON form keeps them
      // apart.
      std::vector<netip::Addr> addrs = ns.IPv4;
      addrs.insert(addrs.end(), ns.IPv6.begin(), ns.IPv6.end());
      out += ", addresses " + joined(addrs) + "\n";
    }
  }
  return out;
}

std::string PingHeader(const PingReport& p) {
  // The 56 repeats kPayload in ping.cpp, so the two have to be changed together.
  return base::Sprintf("PING %s from %s: %d data bytes\n", p.Target.String(), p.Source.String(),
                       56);
}

std::string EchoText(const PingReport& p, const Echo& e) {
  switch (e.Result) {
    case EchoResult::kReply:
      return base::Sprintf(
          "reply from %s: seq=%d time=%s\n", p.Target.String(), e.Seq,
          base::FormatDuration(std::chrono::round<std::chrono::microseconds>(e.RTT)));
    case EchoResult::kTooBig:
      return base::Sprintf("seq=%d: packet too big (mtu %d)\n", e.Seq, e.MTU);
    case EchoResult::kTimeout:
      break;
  }
  return base::Sprintf("seq=%d: timeout\n", e.Seq);
}

std::string PingSummary(const PingReport& p) {
  const auto s = summarize(p);
  std::string out = base::Sprintf("--- %s ping statistics ---\n", p.Target.String());
  out += base::Sprintf("%d packets transmitted, %d received", s.sent, s.received);
  if (s.tooBig > 0) out += base::Sprintf(", %d too big", s.tooBig);
  char loss[32];
  // %g drops needless zeros, so the loss reads 0, 33.3 or 100 rather than a fixed number of
  // decimals.
  std::snprintf(loss, sizeof loss, "%g", s.lossPercent);
  out += base::Sprintf(", %s%% packet loss\n", std::string(loss));
  if (s.received > 0) {
    out +=
        base::Sprintf("round-trip min/avg/max = %s/%s/%s\n",
                      base::FormatDuration(std::chrono::round<std::chrono::microseconds>(s.min)),
                      base::FormatDuration(std::chrono::round<std::chrono::microseconds>(s.avg)),
                      base::FormatDuration(std::chrono::round<std::chrono::microseconds>(s.max)));
  }
  return out;
}

// Builds the report as one object whose keys depend on how far the probe got: a failure to resolve
// the first address leaves only the error, while a ping adds its own nested object.
std::string ReportJSON(const ProbeReport& r) {
  Json j = Json::object();
  if (!r.Moves.empty()) j["moved"] = r.Moves;
  if (r.Server.IsValid()) j["server"] = r.Server.String();
  // The second test covers a session that came up but whose routes could not be worked out.
  // Connect has dropped it by then, yet the assignment is still worth showing, which the text form
  // does not do.
  if (r.Session || !r.Transport.empty()) {
    j["transport"] = r.Transport;
    j["ready_ms"] = millis(r.Ready);
    j["addresses"] = textList(r.Assignment.Addresses);
    Json routes = Json::array();
    for (const auto& range : r.Assignment.Routes) {
      Json x = Json::object();
      x["start"] = range.Start.String();
      x["end"] = range.End.String();
      x["protocol"] = range.Protocol;
      // The key is present for protocol-limited ranges too, with an empty array, so readers need
      // not test for it.
      x["prefixes"] = range.Protocol == 0 ? textList(engine::rangePrefixes(range.Start, range.End))
                                          : Json::array();
      routes.push_back(std::move(x));
    }
    j["routes"] = std::move(routes);
    // This is an empty array as well when working out the routes failed, so it has to be read
    // together with the error key.
    j["installed"] = textList(r.Installed);
    Json dns = Json::array();
    for (const auto& assignment : r.Assignment.DNS) {
      for (const auto& ns : assignment.Nameservers) {
        Json x = Json::object();
        x["priority"] = ns.Priority;
        x["ipv4"] = textList(ns.IPv4);
        x["ipv6"] = textList(ns.IPv6);
        // An empty name is kept here as an empty string, whereas the text form leaves it out.
        x["name"] = ns.AuthDomain;
        x["protocol"] = engine::dnsProtocol(ns.Params);
        if (x["protocol"] == "https") x["path"] = dnsoffer::DecodeServiceParams(ns.Params).Path;
        dns.push_back(std::move(x));
      }
    }
    j["dns"] = std::move(dns);
  }
  // Present only if a ping was tried. Its own error sits inside that object, apart from the
  // session error below.
  if (r.Ping) j["ping"] = pingJSON(*r.Ping);
  if (r.Err) j["error"] = r.Err->Message();
  return base::WriteJSON(j);
}

}  // namespace vesperlinctl
