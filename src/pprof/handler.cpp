/*
 * Answers the HTTP requests of the profiling endpoint. Handler strips the root path and picks a
 * page by exact name; profile and symbol check their input here and leave the work to the platform
 * functions, whose errors failure turns into a status. Nothing is kept between requests, but a
 * profile request holds its caller until the profile ends.
 */
#include <charconv>

#include "base/fmt.h"
#include "base/strings.h"
#include "pprof/platform.h"
#include "pprof/pprof.h"

namespace pprof {

const base::Error ErrNotAvailable("not available in this build");
const base::Error ErrProfileBusy("cpu profiling already in use");

namespace {

constexpr std::string_view kRoot = "/debug/pprof/";
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 600;
// At most this many addresses are looked up per symbol request.
constexpr std::size_t kMaxSymbols = 4096;

constexpr std::string_view kIndex =
    "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this program<br>\n"
    "<a href=\"profile\">profile</a>: a CPU profile; ?seconds=N sets its length (default 30)<br>\n"
    "<a href=\"symbol\">symbol</a>: program addresses to symbol names<br>\n"
    "<a href=\"trace\">trace</a>: not available in this build<br>\n"
    "</body>\n</html>\n";

Response text(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body)};
}

// The value of one query parameter, undecoded; empty when absent.
std::string_view queryValue(std::string_view query, std::string_view key) {
  // The first match wins: "seconds=5&seconds=9" gives 5. A key without "=" gives an empty value,
  // which profile treats like an absent one.
  for (std::string_view pair : base::Split(query, '&')) {
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
  }
  return {};
}

// The two sentinel errors get statuses of their own, 501 and 409, so that a client can tell them
// from a real failure, which is 500.
Response failure(const base::Error& e) {
  if (e.Is(ErrNotAvailable)) return text(501, e.Message() + "\n");
  if (e.Is(ErrProfileBusy)) return text(409, e.Message() + "\n");
  return text(500, e.Message() + "\n");
}

Response profile(const base::Context& ctx, const Request& r) {
  int seconds = kDefaultSeconds;
  std::string_view given = queryValue(r.Query, "seconds");
  if (!given.empty()) {
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), seconds);
    // from_chars stops at the first character that does not fit, so the end check is what rejects
    // "30s"; a number too large for int is reported through ec, and 0 or "-5" by the last test.
    if (ec != std::errc() || end != given.data() + given.size() || seconds <= 0) {
      return text(400, base::Sprintf("seconds %q: a whole number of seconds\n", given));
    }
    if (seconds > kMaxSeconds)
      return text(400, base::Sprintf("seconds: at most %d\n", kMaxSeconds));
  }
  auto p = cpuProfile(ctx, seconds);
  if (!p) return failure(p.error());
  return Response{200, "application/octet-stream", std::move(*p)};
}

// GET answers whether lookups work; POST (or a query) carries addresses
// joined by "+".
Response symbol(const Request& r) {
  // A GET takes the whole query as the list, not one parameter of it.
  std::string_view list = r.Method == "POST" ? std::string_view(r.Body) : std::string_view(r.Query);
  if (list.empty()) return text(200, "num_symbols: 1\n");
  std::vector<std::uintptr_t> addrs;
  for (std::string_view word : base::Split(base::TrimSpace(list), '+')) {
    // Addresses past the limit are dropped without an error, which bounds the work one request can
    // cause.
    if (addrs.size() == kMaxSymbols) break;
    // from_chars with base 16 does not accept a "0x" prefix itself.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uintptr_t a = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), a, 16);
    // A word that is not entirely hexadecimal is skipped, and the others are still looked up.
    if (ec == std::errc() && end == word.data() + word.size()) addrs.push_back(a);
  }
  auto lines = symbolize(addrs);
  if (!lines) return failure(lines.error());
  return text(200, "num_symbols: 1\n" + *lines);
}

}  // namespace

Response Handler(const base::Context& ctx, const Request& r) {
  if (!r.Path.starts_with(kRoot)) return text(404, "404 page not found\n");
  const std::string_view name = std::string_view(r.Path).substr(kRoot.size());
  if (name.empty()) return Response{200, "text/html; charset=utf-8", std::string(kIndex)};
  // The length is given explicitly because a string_view made from the bare literal would end at
  // the NUL and be empty.
  if (name == "cmdline") return text(200, base::Join(commandLine(), std::string_view("\0", 1)));
  if (name == "profile") return profile(ctx, r);
  if (name == "symbol") return symbol(r);
  // Wrapping with %w keeps the sentinel recognisable to failure, so this answers 501 instead of
  // 500.
  if (name == "trace") return failure(base::Errorf("trace: %w", ErrNotAvailable));
  return text(404, "Unknown profile\n");
}

}  // namespace pprof
