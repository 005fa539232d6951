/*
 * Turns a command line into requests on the service's control socket and prints the answers.
 * ServiceCommand reads the global options, opens one session and hands the command to run, which
 * makes the request itself or leaves it to status, stats, logs or rules. Apart from the log,
 * results pass through Show or Done, which choose between JSON and readable text and give the exit
 * code. An empty optional from Call or readInput means the error is already printed, so the caller
 * just returns 1.
 */
#include "vesperlinctl/service.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/context.h"
#include "base/file.h"
#include "base/fmt.h"
#include "base/stop_signal.h"
#include "base/strings.h"
#include "conf/conf.h"
#include "ipc/client.h"
#include "ipc/records.h"
#include "ipc/transport.h"

namespace vesperlinctl {

const char* const kServiceUsage =
    "service commands (vesperlinctl [-socket PATH] [-json] COMMAND ...):\n"
    "  list                     the stored tunnels\n"
    "  status [NAME]            the running tunnels (or one of them)\n"
    "  stats [NAME]             packet counters of the most recently connected tunnel\n"
    "  logs [-f]                the service's recent log; -f keeps following it\n"
    "  get NAME                 a stored tunnel file (never with its password)\n"
    "  put NAME FILE            store a tunnel file (FILE - reads standard input); a stored\n"
    "                           password is kept when the file has none\n"
    "  delete NAME | rename OLD NEW\n"
    "  connect NAME | disconnect [NAME]   (no NAME: every tunnel)\n"
    "  autoconnect NAME [off]   connect NAME when the service starts (or not)\n"
    "  rules get|enable|disable NAME | rules put NAME FILE\n"
    "  rules load NAME (-url URL | -file FILE) [-action proxy|direct] [-rules]\n"
    "  rules mode [native|userspace]\n"
    "  shutdown                 stop every tunnel and the service\n";

namespace {

using ipc::Json;
constexpr auto kDialLimit = std::chrono::seconds(5);
// Long enough for a disconnect, which waits until the tunnels have stopped.
constexpr auto kCallLimit = std::chrono::seconds(60);

// The verbs that rules() handles. A verb added there must be added here too, or IsServiceCommand
// will not recognise it.
const std::set<std::string> kRulesVerbs = {"get", "put", "enable", "disable", "load", "mode"};
// Has to match the commands in run(); "rules" is left out because its verb decides.
const std::set<std::string> kCommands = {"list",    "status",     "stats",       "logs",
                                         "get",     "put",        "delete",      "rename",
                                         "connect", "disconnect", "autoconnect", "shutdown"};

// A value as it appears in key=value output: quoted when empty, when it has
// blanks, quotes, equals signs or anything that does not print.
std::string shown(std::string_view v) {
  // Quoting adds two characters, so a longer result means something was escaped. abc has 3
  // characters and 5 when quoted, so it stays bare; an empty value or one with a blank is quoted
  // whatever the lengths.
  bool plain = !v.empty() && v.find_first_of(" \t\"=\\") == std::string_view::npos &&
               base::Quote(v).size() == v.size() + 2;
  return plain ? std::string(v) : base::Quote(v);
}

// Strings come back without their JSON quotes, and arrays are flattened recursively and joined
// with commas, so ["a",2] gives a,2. Other values, objects included, stay in JSON form.
std::string scalar(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& e : v) items.push_back(scalar(e));
    return base::Join(items, ",");
  }
  return ipc::Encode(v);
}

// " key=value" for every member but the skipped ones.
std::string fields(const Json& obj, const std::set<std::string>& skip) {
  std::string out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (skip.contains(it.key())) continue;
    out += " " + it.key() + "=" + shown(scalar(*it));
  }
  return out;
}

// One connection and the output settings that the commands share. Open has to succeed before Call
// or Client is used, since both dereference c_.
class session {
 public:
  session(std::FILE* out, std::FILE* err, bool json) : out_(out), err_(err), json_(json) {}

  bool Open(const std::string& path) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialLimit);
    auto c = ipc::Dial(ctx, path);
    cancel();
    if (!c) {
      std::fprintf(err_, "vesperlinctl: %s\n", c.error().Message().c_str());
      return false;
    }
    c_ = std::move(*c);
    return true;
  }

  // Each call gets its own deadline, so a command that makes several requests does not have them
  // share one limit. On failure the message is printed here and nothing is returned.
  std::optional<Json> Call(std::string_view method, const Json& params = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
    auto r = c_->Call(ctx, method, params);
    cancel();
    if (!r) {
      std::fprintf(err_, "vesperlinctl: %s\n", r.error().Message().c_str());
      return std::nullopt;
    }
    return *r;
  }

  // Prints a result as JSON with -json; otherwise `human` prints it.
  template <class F>
  int Show(const std::optional<Json>& r, F human) {
    if (!r) return 1;
    if (json_) {
      std::fprintf(out_, "%s\n", ipc::Encode(*r).c_str());
    } else {
      human(*r);
    }
    return 0;
  }
  // For methods that answer {}: nothing to print but with -json.
  int Done(const std::optional<Json>& r) {
    return Show(r, [](const Json&) {});
  }

  ipc::Client& Client() { return *c_; }
  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }
  bool json() const { return json_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
  bool json_;
  // Null until Open succeeds.
  std::unique_ptr<ipc::Client> c_;
};

int usage(std::FILE* err) {
  std::fputs(kServiceUsage, err);
  return 2;
}

std::optional<std::string> readInput(const std::string& file, std::size_t limit, std::FILE* err) {
  if (file == "-") {
    std::string text;
    char buf[16384];
    // Stops after the chunk that passes the limit, so the text can exceed it by at most one
    // buffer. Oversized input is returned longer than the limit, not cut to fit, and so cannot
    // pass for a complete text of allowed size.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) {
      text.append(buf, n);
      if (text.size() > limit) break;
    }
    return text;
  }
  auto text = base::ReadFile(file, limit + 1);
  if (!text) {
    std::fprintf(err, "vesperlinctl: %s\n", text.error().Message().c_str());
    return std::nullopt;
  }
  return *text;
}

void printStatus(std::FILE* out, const Json& s) {
  std::string name = s.value("tunnel", "");
  // The temporary made by name + " " lives until fprintf returns, so its c_str() is valid for the
  // call. Of the skipped members, tunnel and state lead the line, active is walked by status(),
  // and conflicts get lines of their own below.
  std::fprintf(out, "%s%s%s\n", name.empty() ? "" : (name + " ").c_str(),
               s.value("state", "disconnected").c_str(),
               fields(s, {"tunnel", "state", "active", "conflicts"}).c_str());
  if (s.contains("conflicts")) {
    for (const auto& c : s["conflicts"]) {
      std::fprintf(out, "  conflict:%s\n", fields(c, {}).c_str());
    }
  }
}

std::string logLine(const Json& r) {
  return base::Sprintf("%s %s %s%s", r.value("time", ""), r.value("level", ""),
                       shown(r.value("msg", "")), fields(r.value("attrs", Json::object()), {}));
}

int status(session& s, const std::vector<std::string>& a) {
  if (a.size() > 1) return usage(s.err());
  auto r = s.Call("status");
  if (r && a.size() == 1) {
    // One tunnel: from the running ones, else the last one that stopped.
    std::optional<Json> one;
    for (const auto& t : r->value("active", Json::array())) {
      if (t.value("tunnel", "") == a[0]) one = t;
    }
    if (!one && r->value("tunnel", "") == a[0]) one = *r;
    if (!one) {
      std::fprintf(s.err(), "vesperlinctl: %s is not running\n", a[0].c_str());
      return 1;
    }
    // Replacing the whole result makes -json print this one tunnel as well, not the full answer.
    r = one;
  }
  return s.Show(r, [&](const Json& st) {
    if (st.contains("active")) {
      for (const auto& t : st["active"]) printStatus(s.out(), t);
    } else {
      printStatus(s.out(), st);
    }
  });
}

int stats(session& s, const std::vector<std::string>& a) {
  if (a.size() > 1) return usage(s.err());
  if (a.size() == 1) {
    auto st = s.Call("status");
    if (!st) return 1;
    // The stats request carries no name, so a given name can only be compared with the tunnel that
    // status reports at its top level. The active member is required too, because that tunnel may
    // be one that has already stopped.
    if (st->value("tunnel", "") != a[0] || !st->contains("active")) {
      std::fprintf(s.err(),
                   "vesperlinctl: the service counts packets of the most recently connected "
                   "running tunnel, which is not %s\n",
                   a[0].c_str());
      return 1;
    }
  }
  return s.Show(s.Call("stats"), [&](const Json& r) {
    std::fprintf(s.out(), "%s\n", fields(r, {}).substr(1).c_str());
  });
}

int logs(session& s, const std::vector<std::string>& a) {
  bool follow = a.size() == 1 && a[0] == "-f";
  if (a.size() > 1 || (a.size() == 1 && !follow)) return usage(s.err());
  auto print = [&](const Json& r) {
    std::fprintf(s.out(), "%s\n", s.json() ? ipc::Encode(r).c_str() : logLine(r).c_str());
  };
  std::uint64_t last = 0;
  // Subscribing comes before fetching the stored records, so that a record logged between the two
  // requests arrives as an event. In the opposite order it would be lost.
  if (follow && !s.Call("subscribe")) return 1;
  auto r = s.Call("logs", Json(ipc::LogsParams{0}));
  if (!r) return 1;
  for (const auto& rec : r->is_array() ? *r : Json::array()) {
    print(rec);
    // Keeps the highest seq among the stored records. If they end at 7, an event with seq 7 is
    // skipped below and 8 is printed.
    last = std::max<std::uint64_t>(last, rec.value("seq", std::uint64_t{0}));
  }
  if (!follow) return 0;
  // Output to a pipe or file is buffered, so without the flush a reader would not see the records
  // while the loop waits.
  std::fflush(s.out());
  auto [ctx, cancel] = base::WithStopSignals(base::Context::Background());
  while (auto ev = s.Client().Events().Next(ctx)) {
    if (ev->Name != "log") continue;
    // Records already printed from "logs" may come again as events.
    if (ev->Data.value("seq", std::uint64_t{0}) <= last) continue;
    print(ev->Data);
    std::fflush(s.out());
  }
  // Has to be read before cancel(), which ends the context itself. It tells a stop signal, which
  // gives 0, from an event stream that ended by itself, which gives 1.
  bool stopped = ctx.Done();
  cancel();
  if (!stopped) {
    std::fputs("vesperlinctl: the service closed the connection\n", s.err());
    return 1;
  }
  return 0;
}

int rules(session& s, const std::vector<std::string>& a) {
  if (a.empty()) return usage(s.err());
  const std::string& verb = a[0];
  // Handled before the check for two arguments, because mode alone is valid and its second word is
  // a mode, not a tunnel name.
  if (verb == "mode") {
    if (a.size() == 2) return s.Done(s.Call("rules.mode", Json(ipc::RulesModeParams{a[1]})));
    if (a.size() != 1) return usage(s.err());
    // The mode comes with any tunnel's rules.
    auto list = s.Call("list");
    if (!list) return 1;
    if (list->empty()) {
      std::fputs("vesperlinctl: no tunnel is stored; the mode shows with a tunnel's rules\n",
                 s.err());
      return 1;
    }
    // Any stored tunnel would do, so the first is asked. With -json the whole rules.get answer is
    // printed, not only the mode.
    auto r = s.Call("rules.get", Json(ipc::NameParams{(*list)[0].value("name", "")}));
    return s.Show(
        r, [&](const Json& j) { std::fprintf(s.out(), "%s\n", j.value("mode", "").c_str()); });
  }
  if (a.size() < 2) return usage(s.err());
  const std::string& name = a[1];
  if (verb == "get" && a.size() == 2) {
    return s.Show(s.Call("rules.get", Json(ipc::NameParams{name})), [&](const Json& r) {
      // The rules go to out and the state line to err, so redirecting out to a file saves the
      // rules alone.
      std::fputs(r.value("text", "").c_str(), s.out());
      std::fprintf(s.err(), "# rules %s, mode %s\n", r.value("enabled", false) ? "on" : "off",
                   r.value("mode", "").c_str());
    });
  }
  if ((verb == "enable" || verb == "disable") && a.size() == 2) {
    // One request serves both verbs; its second field is true to disable and false to enable.
    return s.Done(s.Call("rules.enable", Json(ipc::RulesEnableParams{name, verb == "disable"})));
  }
  if (verb == "put" && a.size() == 3) {
    auto text = readInput(a[2], 4194304, s.err());
    if (!text) return 1;
    return s.Show(s.Call("rules.put", Json(ipc::RulesPutParams{name, *text})), [&](const Json& r) {
      for (const auto& w : r.value("warnings", Json::array())) {
        std::fprintf(s.err(), "warning: %s\n", scalar(w).c_str());
      }
    });
  }
  if (verb == "load") {
    ipc::RulesLoadParams p;
    p.Name = name;
    // An option with a value matches only when another word follows, so a trailing -url ends in
    // usage. The following word is taken as it is, even with a leading dash, and a repeated option
    // overrides the earlier one.
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "-rules") {
        p.Rules = true;
      } else if (i + 1 < a.size() && a[i] == "-url") {
        p.URL = a[++i];
      } else if (i + 1 < a.size() && a[i] == "-action") {
        p.Action = a[++i];
      } else if (i + 1 < a.size() && a[i] == "-file") {
        // Read while the options are still being parsed, so an unreadable file ends the command
        // before any request is sent.
        auto text = readInput(a[++i], 4194304, s.err());
        if (!text) return 1;
        p.Text = *text;
      } else {
        return usage(s.err());
      }
    }
    return s.Show(s.Call("rules.load", Json(p)), [&](const Json& r) {
      std::fprintf(s.out(), "%s rules added\n", scalar(r.value("added", Json(0))).c_str());
    });
  }
  return usage(s.err());
}

// The argument count is part of each match, so a known command with the wrong number of words
// falls through to usage at the end. status, stats, logs and rules check their own arguments.
int run(session& s, const std::string& cmd, const std::vector<std::string>& a) {
  const std::size_t n = a.size();
  if (cmd == "list" && n == 0) {
    return s.Show(s.Call("list"), [&](const Json& r) {
      for (const auto& t : r) {
        std::string flags;
        if (t.value("active", false)) flags += " active";
        if (t.value("autoconnect", false)) flags += " autoconnect";
        std::fprintf(s.out(), "%s%s\n", t.value("name", "").c_str(), flags.c_str());
      }
    });
  }
  if (cmd == "status") return status(s, a);
  if (cmd == "stats") return stats(s, a);
  if (cmd == "logs") return logs(s, a);
  if (cmd == "get" && n == 1) {
    return s.Show(s.Call("get", Json(ipc::NameParams{a[0]})), [&](const Json& r) {
      std::fputs(r.value("text", "").c_str(), s.out());
      if (r.value("has_password", false)) {
        // Sent to err so that a redirected tunnel file holds only the stored text.
        std::fputs("# the password is set; it is not shown\n", s.err());
      }
    });
  }
  if (cmd == "put" && n == 2) {
    auto text = readInput(a[1], conf::kMaxTextBytes, s.err());
    if (!text) return 1;
    return s.Done(s.Call("put", Json(ipc::PutParams{a[0], *text, false})));
  }
  if (cmd == "delete" && n == 1) return s.Done(s.Call("delete", Json(ipc::NameParams{a[0]})));
  if (cmd == "rename" && n == 2) {
    return s.Done(s.Call("rename", Json(ipc::RenameParams{a[0], a[1]})));
  }
  if (cmd == "connect" && n == 1) return s.Done(s.Call("connect", Json(ipc::NameParams{a[0]})));
  if (cmd == "disconnect" && n <= 1) {
    return s.Done(s.Call("disconnect", Json(ipc::NameParams{n == 1 ? a[0] : ""})));
  }
  if (cmd == "autoconnect" && (n == 1 || (n == 2 && a[1] == "off"))) {
    // Two words get here only when the second is "off", so n == 2 serves as the off flag:
    // "autoconnect office" sends false, "autoconnect office off" sends true.
    return s.Done(s.Call("autoconnect", Json(ipc::AutoconnectParams{a[0], n == 2})));
  }
  if (cmd == "rules") return rules(s, a);
  if (cmd == "shutdown" && n == 0) return s.Done(s.Call("shutdown"));
  return usage(s.err());
}

}  // namespace

bool IsServiceCommand(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Skips the options that ServiceCommand accepts. For -json -socket P list, i goes 0, 1, 3 and
  // lands on list. A trailing -socket moves i past the end, which is why the next test is >= and
  // not ==.
  while (i < args.size() && (args[i] == "-json" || args[i] == "-socket")) {
    i += args[i] == "-socket" ? 2 : 1;
  }
  if (i >= args.size()) return false;
  if (args[i] == "rules") return i + 1 < args.size() && kRulesVerbs.contains(args[i + 1]);
  return kCommands.contains(args[i]);
}

int ServiceCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::string socket = ipc::DefaultPath();
  bool json = false;
  std::size_t i = 0;
  // Global options end at the first word without a dash; later ones, such as the -f of logs,
  // belong to the command.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "-json") {
      json = true;
    } else if (args[i] == "-socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else {
      return usage(err);
    }
  }
  if (i >= args.size()) return usage(err);
  session s(out, err, json);
  // The connection is made before run() looks at the command, so with no service to reach even a
  // misused command gives 1, not 2.
  if (!s.Open(socket)) return 1;
  return run(s, args[i], std::vector<std::string>(args.begin() + i + 1, args.end()));
}

}  // namespace vesperlinctl
