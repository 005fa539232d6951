// The HTTPS client of Download on Linux: libcurl. Only https is spoken, also
// after a redirect; the body is cut off at the size asked for; the caller's
// context bounds the whole exchange.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/fmt.h"
#include "base/http_status.h"
#include "rules/download.h"

namespace rules {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxReason = 64;

// State of one request, living on Get's stack. libcurl passes its address to the three callbacks,
// which run inside curl_easy_perform on the calling thread, so no lock is needed.
struct transfer {
  const base::Context* ctx = nullptr;
  std::size_t maxBody = 0;
  bool cut = false;  // the body went on past maxBody
  std::string reason;
  std::vector<std::uint8_t> body;
};

// Keeps the reason phrase of the latest status line ("HTTP/1.1 404 Not
// Found"; HTTP/2 has none), printable ASCII only and bounded, as it ends up
// in an error.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // Every response of a redirect chain brings its own status line; clearing here leaves the
    // phrase of the last one.
    t->reason.clear();
    std::size_t sp = line.find(' ');
    // The phrase starts after the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8
    // and 12, so it is read from 13. The filter below also drops the CR and LF that libcurl leaves
    // on the line.
    if (sp != std::string_view::npos) sp = line.find(' ', sp + 1);
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1)) {
        if (t->reason.size() >= kMaxReason) break;
        if (c >= 0x20 && c <= 0x7e) t->reason += c;
      }
      while (!t->reason.empty() && t->reason.back() == ' ') t->reason.pop_back();
    }
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t len = size * n;
  // Cannot wrap around, as take never lets the body grow past maxBody. With maxBody 10 and 8 bytes
  // held, a chunk of 5 adds 2 and sets cut.
  const std::size_t room = t->maxBody - t->body.size();
  const std::size_t take = std::min(len, room);
  t->body.insert(t->body.end(), data, data + take);
  if (take < len) {
    t->cut = true;
    return 0;  // ends the transfer
  }
  return len;
}

// A nonzero result makes libcurl abort the transfer; Get then reports the context's error in place
// of libcurl's.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

class curlClient final : public HTTPClient {
 public:
  explicit curlClient(std::string caFile) : caFile_(std::move(caFile)) {}

  base::Result<Response> Get(const base::Context& ctx, std::string_view url,
                             std::size_t maxBody) override {
    static std::once_flag once;
    // libcurl's global setup has to run before the first handle is made, and not from two threads
    // at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (auto err = base::ErrOrPastDeadline(ctx)) return base::Fail(*err);

    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return base::Fail(base::Error("cannot start an HTTPS request"));
    CURL* c = h.get();
    transfer t;
    t.ctx = &ctx;
    t.maxBody = maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    // The view need not end in a NUL, which CURLOPT_URL requires.
    const std::string target(url);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (!caFile_.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
      // Clears libcurl's default CA directory, which could otherwise be consulted beside caFile_.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (auto d = ctx.Deadline()) {
      using namespace std::chrono;
      const auto left = duration_cast<milliseconds>(*d - base::Context::Clock::now()).count();
      // To libcurl 0 means no time limit, so a deadline less than a millisecond away, or just
      // past, becomes 1.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }

    const CURLcode rc = curl_easy_perform(c);
    // A write error counts as success when onBody caused it on purpose: the caller gets the first
    // maxBody bytes and the real status.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
      if (auto err = base::ErrOrPastDeadline(ctx)) return base::Fail(*err);
      return base::Fail(base::Error(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    Response resp;
    resp.StatusCode = static_cast<int>(code);
    std::string_view reason = t.reason.empty() ? base::StatusText(int(code)) : t.reason;
    resp.Status = reason.empty() ? base::Sprintf("%d", code) : base::Sprintf("%d %s", code, reason);
    resp.Body = std::move(t.body);
    return resp;
  }

 private:
  std::string caFile_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(std::string caFile) {
  return std::make_shared<curlClient>(std::move(caFile));
}

}  // namespace rules
