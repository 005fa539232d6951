/*
 * Parses the header of an HTTP/1.x response out of a buffered reader, one line at a time, and
 * stops just after the empty line. readResponseHeader takes the status line first, then the
 * fields, and each line it reads draws on one shared byte budget, so the limit covers the header
 * as a whole. Anything malformed ends the parse with an error, and no partial response is
 * returned. Names are brought to one spelling both on storing and on lookup, which makes header
 * access case-insensitive.
 */
#include "client/h1_response.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace client {
namespace {

// Field values: visible characters, blanks and tabs, and bytes above 0x7f.
bool isValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one line without its line end into `line`, counting against `budget`.
base::Result<void> readLine(net::BufReader& r, std::string& line, std::size_t& budget, bool first) {
  line.clear();
  for (;;) {
    auto slice = r.ReadSlice('\n');
    std::span<const std::uint8_t> part;
    if (slice) {
      part = *slice;
    } else if (slice.error().SameAs(net::kBufferFull)) {
      // A line longer than the reader's buffer arrives in pieces: taking what is buffered makes
      // room for the next ReadSlice, and the loop runs on until a piece ends in '\n'.
      part = r.Take(r.Buffered());
    } else {
      bool nothing = first && line.empty() && r.Buffered() == 0;
      if (slice.error().SameAs(net::kEOF) && !nothing) return base::Fail(net::kUnexpectedEOF);
      return base::Fail(slice.error());
    }
    // Checked before appending, so `line` cannot outgrow what is left of the budget and the
    // subtraction cannot wrap. Line ends count too.
    if (part.size() > budget) return base::Fail(base::Error("response header too large"));
    budget -= part.size();
    line.append(part.begin(), part.end());
    if (!line.empty() && line.back() == '\n') break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return base::Ok();
}

base::Result<int> parseStatusLine(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) {
    return base::Fail(base::Errorf("malformed HTTP response %q", line));
  }
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  if (proto != "HTTP/1.1" && proto != "HTTP/1.0") {
    return base::Fail(base::Errorf("malformed HTTP version %q", proto));
  }
  // substr stops at the end of the text, so a short code such as "20" fails the size check before
  // a digit is indexed. A fourth character, if present, must be a space: "200" and "200 OK" pass,
  // "2000" does not.
  std::string_view code = rest.substr(0, 3);
  bool ok = code.size() == 3 && code[0] >= '1' && code[0] <= '9' && code[1] >= '0' &&
            code[1] <= '9' && code[2] >= '0' && code[2] <= '9' &&
            (rest.size() == 3 || rest[3] == ' ');
  if (!ok) return base::Fail(base::Errorf("malformed HTTP status code %q", rest));
  for (unsigned char c : rest) {
    if (!isValueChar(c)) return base::Fail(base::Errorf("malformed HTTP response %q", line));
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Traced on "connect-ip": 'c' is raised, the '-' sets `upper` again, 'i' is raised, and the
    // result is "Connect-Ip".
    upper = c == '-';
  }
  return out;
}

void h1Header::Add(std::string_view name, std::string_view value) {
  fields_[canonicalHeaderName(name)].emplace_back(value);
}

std::string h1Header::Get(std::string_view name) const {
  auto it = fields_.find(canonicalHeaderName(name));
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string h1Header::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : fields_) {
    if (!first) out += ' ';
    first = false;
    out += base::Sprintf("%s:%v", name, values);
  }
  return out + "]";
}

base::Result<h1Response> readResponseHeader(net::BufReader& r) {
  std::size_t budget = kMaxResponseHeader;
  std::string line;
  if (auto l = readLine(r, line, budget, true); !l) return base::Fail(l.error());
  auto status = parseStatusLine(line);
  if (!status) return base::Fail(status.error());

  h1Response resp;
  resp.status = *status;
  for (;;) {
    if (auto l = readLine(r, line, budget, false); !l) return base::Fail(l.error());
    if (line.empty()) return resp;
    auto colon = line.find(':');
    // With no colon, `colon` is npos and the name becomes the whole line; `ok` is then false, so
    // colon + 1 is not evaluated below.
    std::string_view name = std::string_view(line).substr(0, colon);
    bool ok = colon != std::string::npos && !name.empty();
    for (unsigned char c : name) ok = ok && base::IsTokenChar(c);
    std::string_view value;
    if (ok) value = trimBlanks(std::string_view(line).substr(colon + 1));
    for (unsigned char c : value) ok = ok && isValueChar(c);
    if (!ok) return base::Fail(base::Errorf("malformed MIME header line: %q", line));
    resp.header.Add(name, value);
  }
}

}  // namespace client
