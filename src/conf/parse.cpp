/*
 * Turns the text of a tunnel file into a checked record. Parse walks the lines, tracks the open
 * section and looks up each key as "section.key" in the table from rules(), whose functions
 * convert the value and store it. Those functions return plain errors, to which Parse adds the key
 * and, through lineFail, the line number. The first problem stops the parse, so no half-filled
 * record is returned. After the last line the whole record goes through Validate.
 */
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/fmt.h"
#include "base/lines.h"
#include "base/strings.h"
#include "conf/conf.h"

namespace conf {
namespace {

using base::Errorf;

// Each pair holds the lower-case name used for lookups and the spelling shown in messages.
const std::string_view kSectionNames[][2] = {{"interface", "Interface"}, {"server", "Server"}};

base::Error lineFail(int line, std::string msg) {
  lineError e{line, std::move(msg)};
  // The text must be made before e is moved into the detail.
  std::string text = e.String();
  return base::Error::WithDetail(std::move(text), std::move(e));
}

// A decimal integer with an optional sign, as an int.
std::optional<int> parseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring end to reach the end of s refuses trailing characters, as in 1400x; a number too
  // large for int shows up in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unsigned 32-bit number: 0x, 0o and 0b select base 16, 8 and 2, a bare
// leading 0 selects base 8, anything else base 10.
std::optional<std::uint32_t> parseMark(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // A lone 0 is too short for this branch and stays in base 10. 010 gives 8, and 08 fails
    // because 8 is no octal digit.
    base = 8, s.remove_prefix(1);
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

using Rule = std::function<base::Result<void>(Config&, std::string_view)>;

base::Result<void> setRange(int& field, std::string_view v, int lo, int hi) {
  auto n = parseDecimal(v);
  // On failure field keeps its value. The lower bounds in use are above 0, so a file cannot write
  // the 0 that stands for "not set".
  if (!n || *n < lo || *n > hi) return base::Fail(Errorf("%q: want %d to %d", v, lo, hi));
  field = *n;
  return base::Ok();
}

base::Result<void> setDNS(Config& c, std::string_view v) {
  // "auto" is stored as NoDNS false with no addresses, so both are reset first.
  c.NoDNS = false;
  c.DNS.clear();
  if (base::EqualFoldASCII(v, "auto")) return base::Ok();
  if (base::EqualFoldASCII(v, "off")) {
    c.NoDNS = true;
    return base::Ok();
  }
  std::vector<netip::Addr> addrs;
  for (std::string_view piece : base::Split(v, ',')) {
    auto a = netip::Addr::Parse(base::TrimSpace(piece));
    if (!a || !a->Zone().empty()) {
      return base::Fail(Errorf("%q: want auto, off, or addresses", v));
    }
    // An IPv4-mapped IPv6 address is stored as plain IPv4, so both spellings give equal records.
    addrs.push_back(a->Unmap());
  }
  c.DNS = std::move(addrs);
  return base::Ok();
}

base::Result<void> setAllowedRoutes(Config& c, std::string_view v) {
  std::vector<netip::Prefix> routes;
  for (std::string_view raw : base::Split(v, ',')) {
    std::string_view piece = base::TrimSpace(raw);
    // Empty pieces are skipped, so a trailing comma is accepted; a list of nothing but commas
    // fails below as "empty".
    if (piece.empty()) continue;
    auto p = netip::Prefix::Parse(piece);
    if (!p) return base::Fail(p.error());
    if (p->Masked() != *p) {
      return base::Fail(Errorf("%s has host bits set; did you mean %s?", piece, p->Masked()));
    }
    routes.push_back(*p);
  }
  if (routes.empty()) return base::Fail(base::Error("empty"));
  c.AllowedRoutes = std::move(routes);
  return base::Ok();
}

base::Result<void> setCAData(Config& c, std::string_view v) {
  auto der = base::Base64Decode(v);
  if (!der) return base::Fail(Errorf("not base64: %v", der.error()));
  c.CAData.push_back(std::move(*der));
  return base::Ok();
}

// The value functions by lower-case "section.key", built on first use. A key put in the wrong
// section is not found and counts as unknown. A key added here needs a line in Config::Text too,
// or its value is lost when the record is printed.
const std::map<std::string, Rule, std::less<>>& rules() {
  static const std::map<std::string, Rule, std::less<>> table = {
      {"interface.mtu",
       [](Config& c, std::string_view v) { return setRange(c.MTU, v, 1280, 65535); }},
      {"interface.queues",
       [](Config& c, std::string_view v) { return setRange(c.Queues, v, 1, 256); }},
      {"interface.bindinterface",
       [](Config& c, std::string_view v) {
         c.BindInterface = v;
         return base::Ok();
       }},
      {"interface.mark",
       [](Config& c, std::string_view v) -> base::Result<void> {
         auto m = parseMark(v);
         if (!m) return base::Fail(Errorf("%q: want a number, as 0x1c0", v));
         c.Mark = *m;
         return base::Ok();
       }},
      {"interface.dns", setDNS},
      {"server.url",
       [](Config& c, std::string_view v) {
         c.URL = v;
         return base::Ok();
       }},
      {"server.client",
       [](Config& c, std::string_view v) {
         c.Client = v;
         return base::Ok();
       }},
      {"server.password",
       [](Config& c, std::string_view v) {
         c.Password = v;
         return base::Ok();
       }},
      {"server.transport",
       [](Config& c, std::string_view v) -> base::Result<void> {
         auto t = endpoint::ParseTransport(v);
         if (!t) return base::Fail(t.error());
         c.Transport = *t;
         return base::Ok();
       }},
      {"server.ca",
       [](Config& c, std::string_view v) {
         c.CAFiles.emplace_back(v);
         return base::Ok();
       }},
      {"server.cadata", setCAData},
      {"server.allowedroutes", setAllowedRoutes},
      {"server.serverroutes",
       [](Config& c, std::string_view v) -> base::Result<void> {
         if (base::EqualFoldASCII(v, "on")) {
           c.NoServerRoutes = false;
         } else if (base::EqualFoldASCII(v, "off")) {
           c.NoServerRoutes = true;
         } else {
           return base::Fail(base::Error("on or off"));
         }
         return base::Ok();
       }},
  };
  return table;
}

// A line as error messages quote it: whatever follows the word "password"
// (in any case) is left out, so a password written wrongly never shows.
std::string shownLine(std::string_view line) {
  // The search runs on a lower-case copy, but the position is used in the line itself; this needs
  // lowering to keep every byte in its place.
  const std::size_t at = base::ToLowerASCII(line).find("password");
  if (at == std::string::npos) return std::string(line);
  std::size_t end = at + 8;
  while (end < line.size() &&
         (line[end] == ' ' || line[end] == '\t' || line[end] == ':' || line[end] == '=')) {
    ++end;
  }
  // Nothing follows the word, so there is nothing to leave out. Otherwise "Password: abc" becomes
  // "Password: ...".
  if (end == line.size()) return std::string(line);
  return std::string(line.substr(0, end)) + "...";
}

std::string_view printedSection(std::string_view lower) {
  for (const auto& [name, printed] : kSectionNames) {
    if (name == lower) return printed;
  }
  // Empty means no such section; Parse relies on this to refuse unknown headers, [] included.
  return {};
}

}  // namespace

std::string lineError::String() const {
  if (line == 0) return " " + msg;
  return base::Sprintf("%d: %s", line, msg);
}

base::Result<Config> Parse(std::string_view text) {
  if (text.size() > kMaxTextBytes) {
    return base::Fail(lineFail(0, base::Sprintf("larger than %d bytes", kMaxTextBytes)));
  }
  // Left in place, a UTF-8 byte order mark would hide the [ of a header on the first line.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Config c;
  // Holds headers as "[server]" and keys as "server.url", so the two kinds never clash.
  std::set<std::string, std::less<>> seen;
  std::string section;  // lower-case name of the open section
  // The longest line the reader takes is one byte short of the whole text.
  base::LineReader reader(text, kMaxTextBytes - 1);
  std::string_view raw;
  std::optional<base::Error> readErr;
  int n = 0;
  while (reader.Next(raw, readErr)) {
    n++;
    // Blank and comment lines count too, so n stays the line's real number in the text.
    if (n > kMaxLines)
      return base::Fail(lineFail(n, base::Sprintf("more than %d lines", kMaxLines)));
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;

    if (line[0] == '[') {
      // A comment may follow the header: "[Server] # home" is cut to "[Server]".
      std::string_view header = line.substr(0, line.find('#'));
      header = base::TrimSpace(header);
      if (!header.ends_with(']')) {
        return base::Fail(lineFail(n, base::Sprintf("bad section header %q", shownLine(line))));
      }
      std::string_view written = base::TrimSpace(header.substr(1, header.size() - 2));
      std::string name = base::ToLowerASCII(written);
      if (printedSection(name).empty()) {
        return base::Fail(lineFail(n, base::Sprintf("unknown section %s", shownLine(line))));
      }
      if (!seen.insert("[" + name + "]").second) {
        return base::Fail(lineFail(n, base::Sprintf("section [%s] appears twice", written)));
      }
      section = name;
      continue;
    }

    // Only the first = separates, so a value may hold more of them, such as Base64 padding.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(lineFail(n, base::Sprintf("want Key = Value, got %q", shownLine(line))));
    }
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (section.empty()) {
      return base::Fail(lineFail(n, base::Sprintf("%s outside a section", key)));
    }
    std::string lowerKey = base::ToLowerASCII(key);
    // A password keeps its #: "Password = a#b" gives a#b, while "MTU = 1400 # home" gives 1400.
    if (lowerKey != "password") value = base::TrimSpace(value.substr(0, value.find('#')));
    if (value.empty()) return base::Fail(lineFail(n, base::Sprintf("%s has no value", key)));

    std::string name = section + "." + lowerKey;
    bool repeatable = name == "server.ca" || name == "server.cadata";
    // Only CA and CAData may repeat, as their rules append to a list; a second value for another
    // key would replace the first.
    if (!seen.insert(name).second && !repeatable) {
      return base::Fail(lineFail(n, base::Sprintf("%s appears twice", key)));
    }
    auto rule = rules().find(name);
    if (rule == rules().end()) {
      return base::Fail(
          lineFail(n, base::Sprintf("unknown key %s in [%s]", key, printedSection(section))));
    }
    if (auto ok = rule->second(c, value); !ok) {
      return base::Fail(lineFail(n, base::Sprintf("%s: %v", key, ok.error())));
    }
  }
  // The line that failed was not counted by the loop, hence n + 1.
  if (readErr) return base::Fail(lineFail(n + 1, readErr->Message()));

  if (auto ok = c.Validate(); !ok) return base::Fail(lineFail(0, ok.error().Message()));
  return c;
}

}  // namespace conf
