/*
 * Keeps a tunnel session going by calling runSession again after each failure, until the context
 * ends or an error makes retrying pointless. Between attempts it waits a partly random delay whose
 * base doubles up to MaxBackoff; a redial signal cuts the wait short, while a repair signal is
 * served within it. Every way out of the loop passes through finish, which tears down the device
 * state before it publishes the final one.
 */
#include <algorithm>

#include "base/fmt.h"
#include "engine/engine.h"

namespace engine {

namespace {

// Halfway cases round up, as delays are never negative.
std::chrono::milliseconds roundToMillis(std::chrono::nanoseconds d) {
  return std::chrono::floor<std::chrono::milliseconds>(d + std::chrono::microseconds(500));
}

}  // namespace

base::Result<void> Engine::Run(const base::Context& ctx) {
  defaults();
  auto backoff = MinBackoff;
  int refusals = 0;
  for (;;) {
    update([](engine::Status& s) { s.State = State::kConnecting; });
    // A redial signal left over from before this attempt would otherwise end the new session as
    // soon as it is up.
    redial_.TryTake();

    auto [established, err] = runSession(ctx);
    if (ctx.Done()) return finish(std::nullopt);

    const bool refused = err.Is(client::kRefused);
    if (refused) {
      // Only an established session resets the count; other failures between two refusals leave it
      // standing.
      if (++refusals >= MaxRefusals) return finish(err);
    } else if (established) {
      refusals = 0;
      backoff = MinBackoff;
    }
    if (err.Is(kOnlyThroughTunnel) || err.Is(kTooManyRedirects)) return finish(err);
    if (err.Is(kNetworkChanged)) {
      log_.Info("the network changed; reconnecting now");
      backoff = MinBackoff;
      continue;
    }

    if (!established && repairer_ != nullptr && !refused) repair(ctx);
    const auto delay = drawDelay(backoff);
    log_.Warn("disconnected; reconnecting", slog::Any("error", err),
              slog::Duration("in", roundToMillis(delay)));
    update([&](engine::Status& s) {
      s.State = State::kReconnecting;
      s.Transport.clear();
      s.NextRetry = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
      s.LastError = err.Message();
    });

    // The deadline is fixed once, so serving a repair does not restart the wait.
    const auto until = base::TimeAfter(delay);
    for (bool waiting = true; waiting;) {
      switch (base::SelectUntil(until, ctx, redial_, repair_).value_or(3)) {
        case 0:
          return finish(std::nullopt);
        case 1:
          redial_.TryTake();
          waiting = false;
          break;
        case 2:
          if (repair_.TryTake() && repairer_ != nullptr) repair(ctx);
          break;
        default:
          waiting = false;
      }
    }
    backoff = std::min(MaxBackoff, 2 * backoff);
  }
}

std::chrono::nanoseconds Engine::drawDelay(std::chrono::nanoseconds backoff) {
  // Half of the backoff is a guaranteed minimum and the rest is drawn: 10 s gives 5 s plus
  // random(5 s).
  const auto half = static_cast<std::uint64_t>(backoff.count() / 2);
  return std::chrono::nanoseconds(half + random(half));
}

base::Result<void> Engine::finish(std::optional<base::Error> err) {
  teardown();
  update([&](engine::Status& s) {
    s.State = err && err->Is(client::kRefused) ? State::kRefused : State::kStopped;
    if (err) s.LastError = err->Message();
  });
  if (err) return base::Fail(*err);
  return base::Ok();
}

void Engine::teardown() {
  // The direct NIC writes into the device, so it is closed before the device is.
  devDown();
  if (auto box = path_.cur.Take()) (void)box->session->Close();
  if (auto r = Host->Close(); !r) log_.Warn("removing the device", slog::Any("error", r.error()));
  // The host has closed the device; closing it once more is harmless and
  // makes sure every reader task ends before Run returns.
  if (dev_) {
    (void)dev_->Close();
    logDeviceDrops(*dev_);
  }
  readers_.clear();
  dev_.reset();
  devAddrs_.clear();
  installed_.clear();
  update([](engine::Status& s) {
    s.Transport.clear();
    s.Device.clear();
    s.Addresses.clear();
    s.Routes.clear();
    s.DNS.clear();
  });
}

}  // namespace engine
