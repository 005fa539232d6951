// The automatic choice of transport: QUIC raced against TLS over TCP, then
// HTTP/3, HTTP/2 and HTTP/1.1 in turn until one opens the tunnel or an
// outcome is final.
//
// The logic is written over two connection handle types, so that tests can
// drive it with fakes: Q (a QUIC connection) and T (a TLS connection over
// TCP). A handle closes its connection when it is destroyed; a connection
// nobody takes is closed by dropping its handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "client/session.h"

namespace client {

using sessionResult = base::Result<std::shared_ptr<Session>>;

// True when an outcome must not be tried on another transport: a session, a
// refusal, a moved network, or a dial whose context has ended.
bool done(const base::Context& ctx, const sessionResult& r);

template <class Q, class T>
struct autoDial {
  // Makes a QUIC connection; ends when the context does.
  std::function<base::Result<Q>(const base::Context&)> connectQUIC;
  // Makes a TLS connection offering the ALPN protocols; ends when the context does.
  std::function<base::Result<T>(const base::Context&, std::vector<std::string>)> connectTLS;
  // The ALPN protocol a TLS connection agreed on ("" for none).
  std::function<std::string(const T&)> negotiated;
  // Open the tunnel on a connection, which they own from then on.
  std::function<sessionResult(const base::Context&, Q)> requestH3;
  std::function<sessionResult(const base::Context&, T)> requestH2;
  std::function<sessionResult(const base::Context&, T)> requestH1;
  // The time the QUIC attempt may take, and its head start over TCP.
  std::chrono::milliseconds h3Timeout{3000};
  std::chrono::milliseconds tcpDelay{300};

  // What the race made: at most one connection, and the attempts that failed.
  struct raced {
    std::optional<Q> quic;
    std::optional<T> tcp;
    std::vector<base::Error> errs;
  };

  sessionResult dial(const base::Context& ctx) const;

  // Runs the attempts on tasks added to `tasks`; whoever owns `tasks` joins
  // them, by which time every connection not returned has been closed.
  raced race(const base::Context& ctx, std::vector<std::jthread>& tasks) const;

  // HTTP/2 when the connection agreed on "h2", then HTTP/1.1 on a new one
  // (or on this one when it did not).
  sessionResult requestTCP(const base::Context& ctx, T conn, std::vector<base::Error> errs) const;
};

namespace dial_detail {

// The outcome of one attempt of the race.
template <class Q, class T>
struct result {
  std::optional<Q> quic;
  std::optional<T> tcp;
  std::optional<base::Error> err;
  std::string_view what;  // "h3" or "tcp"
};

// Results of the attempts in arrival order. There are never more than two.
template <class R>
class results {
 public:
  void post(R r) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // The next result; nullopt when `until` passes first.
  std::optional<R> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return !queue_.empty(); })) return std::nullopt;
    R r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<R> queue_;
};

}  // namespace dial_detail

template <class Q, class T>
sessionResult autoDial<Q, T>::dial(const base::Context& ctx) const {
  // Declared first, so the attempts still running are joined last.
  std::vector<std::jthread> tasks;
  raced r = race(ctx, tasks);
  if (r.tcp) return requestTCP(ctx, std::move(*r.tcp), std::move(r.errs));
  if (!r.quic) return base::Fail(base::Error::Join(std::move(r.errs)));

  sessionResult s = requestH3(ctx, std::move(*r.quic));
  if (done(ctx, s)) return s;
  r.errs.push_back(base::Errorf("h3: %w", s.error()));
  auto conn = connectTLS(ctx, {"h2", "http/1.1"});
  if (!conn) {
    r.errs.push_back(base::Errorf("tcp: %w", conn.error()));
    return base::Fail(base::Error::Join(std::move(r.errs)));
  }
  return requestTCP(ctx, std::move(*conn), std::move(r.errs));
}

template <class Q, class T>
sessionResult autoDial<Q, T>::requestTCP(const base::Context& ctx, T conn,
                                         std::vector<base::Error> errs) const {
  if (negotiated(conn) == "h2") {
    sessionResult s = requestH2(ctx, std::move(conn));
    if (done(ctx, s)) return s;
    errs.push_back(base::Errorf("h2: %w", s.error()));
    auto next = connectTLS(ctx, {"http/1.1"});
    if (!next) {
      errs.push_back(base::Errorf("tcp: %w", next.error()));
      return base::Fail(base::Error::Join(std::move(errs)));
    }
    conn = std::move(*next);
  }
  sessionResult s = requestH1(ctx, std::move(conn));
  if (done(ctx, s)) return s;
  errs.push_back(base::Errorf("h1: %w", s.error()));
  return base::Fail(base::Error::Join(std::move(errs)));
}

template <class Q, class T>
typename autoDial<Q, T>::raced autoDial<Q, T>::race(const base::Context& ctx,
                                                    std::vector<std::jthread>& tasks) const {
  using result = dial_detail::result<Q, T>;
  const auto [rctx, cancel] = base::WithCancel(ctx);
  auto results = std::make_shared<dial_detail::results<result>>();
  int outstanding = 0;
  bool tcpStarted = false;

  ++outstanding;
  tasks.emplace_back([this, rctx, results] {
    auto [qctx, qcancel] = base::WithTimeout(rctx, h3Timeout);
    base::Result<Q> c = connectQUIC(qctx);
    qcancel();
    result r;
    r.what = "h3";
    if (c) {
      r.quic.emplace(std::move(*c));
    } else {
      r.err = c.error();
    }
    results->post(std::move(r));
  });

  auto startTCP = [&, rctx = rctx] {
    if (tcpStarted) return;
    tcpStarted = true;
    ++outstanding;
    tasks.emplace_back([this, rctx, results] {
      base::Result<T> c = connectTLS(rctx, {"h2", "http/1.1"});
      result r;
      r.what = "tcp";
      if (c) {
        r.tcp.emplace(std::move(*c));
      } else {
        r.err = c.error();
      }
      results->post(std::move(r));
    });
  };

  const auto tcpAt = base::TimeAfter(tcpDelay);
  raced out;
  while (outstanding > 0) {
    std::optional<result> r =
        results->next(tcpStarted ? std::chrono::steady_clock::time_point::max() : tcpAt);
    if (!r) {
      startTCP();
      continue;
    }
    --outstanding;
    if (!r->err) {
      cancel();
      // The other attempt ends soon, the context being canceled; whatever it
      // made is closed as its result is dropped.
      if (outstanding > 0) {
        tasks.emplace_back([results, outstanding] {
          for (int i = 0; i < outstanding; ++i) {
            (void)results->next(std::chrono::steady_clock::time_point::max());
          }
        });
      }
      out.quic = std::move(r->quic);
      out.tcp = std::move(r->tcp);
      return out;
    }
    out.errs.push_back(base::Errorf("%s: %w", r->what, *r->err));
    startTCP();
  }
  cancel();
  return out;
}

}  // namespace client
