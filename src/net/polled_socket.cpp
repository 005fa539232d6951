/*
 * Turns non-blocking socket calls into blocking ones with deadlines. Connect, Accept, Read and
 * Write each hand an attempt to loop, which repeats it, checking the closed flag and the deadline
 * before each try and sleeping in sys::Wait between tries. Moving a deadline or closing signals a
 * waker to end that sleep. A count of running calls delays closing the handles until the last call
 * has left.
 */
#include "net/polled_socket.h"

#include <chrono>

#include "net/sys.h"

namespace net {
namespace {

Deadline fromRep(Deadline::rep r) {
  return Deadline(Deadline::duration(r));
}

// Milliseconds to wait for `until`, rounded up so that a wake-up never comes
// before the deadline; -1 without a deadline.
std::chrono::microseconds waitTime(Deadline until, Deadline now) {
  if (until == kNoDeadline) return std::chrono::microseconds(-1);
  return std::chrono::ceil<std::chrono::microseconds>(until - now);
}

}  // namespace

base::Result<std::shared_ptr<PolledSocket>> PolledSocket::Adopt(RawSocket s) {
  auto rw = sys::OpenWaker();
  if (!rw) {
    sys::CloseSocket(s);
    return base::Fail(rw.error());
  }
  // Each direction has its own waker: Wait drains the one that fired, so with a shared one a
  // reader could swallow a writer's signal.
  auto ww = sys::OpenWaker();
  if (!ww) {
    sys::CloseWaker(*rw);
    sys::CloseSocket(s);
    return base::Fail(ww.error());
  }
  return std::shared_ptr<PolledSocket>(new PolledSocket(s, *rw, *ww));
}

PolledSocket::PolledSocket(RawSocket s, RawSocket rwaker, RawSocket wwaker) : raw_(s) {
  read_.waker = rwaker;
  write_.waker = wwaker;
}

PolledSocket::~PolledSocket() {
  (void)Close();
}

// Counts the caller as a user, which keeps the handles open until its release. After Close it
// fails, and the caller must neither touch the handles nor call release.
bool PolledSocket::acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void PolledSocket::release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && !released_) {
    // Tells setDeadline that the wakers are gone; the system may already have given their numbers
    // to other handles.
    released_ = true;
    sys::CloseSocket(raw_);
    sys::CloseWaker(read_.waker);
    sys::CloseWaker(write_.waker);
  }
}

base::Result<void> PolledSocket::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (users_ > 0) {
    // Blocked callers wake up, see the flag and leave; the last one closes.
    sys::SignalWaker(read_.waker);
    sys::SignalWaker(write_.waker);
    return base::Ok();
  }
  released_ = true;
  sys::CloseSocket(raw_);
  sys::CloseWaker(read_.waker);
  sys::CloseWaker(write_.waker);
  return base::Ok();
}

base::Result<void> PolledSocket::ShutdownWrite() {
  // Does not take the direction's turn, so it goes through even while a Write is blocked.
  if (!acquire()) return base::Fail(kClosed);
  auto r = sys::ShutdownWrite(raw_);
  release();
  return r;
}

void PolledSocket::setDeadline(Direction& d, Deadline when) {
  // Stored before the signal, so that a woken caller finds the new value. A signal sent just
  // before the caller starts to wait is not lost, as the waker stays ready until drained.
  d.deadline.store(when.time_since_epoch().count());
  std::lock_guard lock(mu_);
  if (!released_) sys::SignalWaker(d.waker);
}

void PolledSocket::SetReadDeadline(Deadline d) {
  setDeadline(read_, d);
}
void PolledSocket::SetWriteDeadline(Deadline d) {
  setDeadline(write_, d);
}

template <class T, class Attempt>
base::Result<T> PolledSocket::loop(Direction& d, bool writable, Attempt attempt) {
  // A caller queued here is not yet counted as a user; if the socket is closed meanwhile, acquire
  // turns it away when its turn comes.
  std::lock_guard turn(d.turn);
  if (!acquire()) return base::Fail(kClosed);
  struct Release {
    PolledSocket* s;
    ~Release() { s->release(); }
  } guard{this};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(kClosed);
    }
    Deadline until = fromRep(d.deadline.load());
    Deadline now = Clock::now();
    // Checked before the attempt, so a passed deadline fails even when data is ready. It also
    // keeps Deadline::min() out of waitTime, where the subtraction would overflow.
    if (until <= now) return base::Fail(kTimeout);
    base::Result<std::optional<T>> r = attempt();
    if (!r) return base::Fail(r.error());
    if (*r) return std::move(**r);
    // Readiness, a signal and a timeout all just start another round, whose checks find out what
    // happened.
    if (auto w = sys::Wait(raw_, writable, d.waker, waitTime(until, now)); !w) {
      return base::Fail(w.error());
    }
  }
}

base::Result<void> PolledSocket::Connect(const netip::AddrPort& to) {
  bool started = false;
  auto r = loop<bool>(write_, true, [&]() -> base::Result<std::optional<bool>> {
    if (!started) {
      started = true;
      auto done = sys::StartConnect(raw_, to);
      if (!done) return base::Fail(done.error());
      if (*done) return std::optional<bool>(true);
      return std::optional<bool>();
    }
    // Woken after the connect was started: writable means it has finished.
    if (auto res = sys::ConnectResult(raw_); !res) return base::Fail(res.error());
    // No error but no peer either means the connect is still under way, for instance after a
    // wake-up for a moved deadline, so wait again.
    if (auto peer = sys::PeerAddr(raw_); !peer) return std::optional<bool>();
    return std::optional<bool>(true);
  });
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<RawSocket> PolledSocket::Accept() {
  return loop<RawSocket>(read_, false, [&] { return sys::Accept(raw_); });
}

base::Result<std::size_t> PolledSocket::Read(std::span<std::uint8_t> buf) {
  // Receiving into an empty buffer would give 0 bytes, which is taken for the end of the stream
  // below.
  if (buf.empty()) return std::size_t{0};
  auto r = loop<std::size_t>(read_, false, [&] { return sys::Recv(raw_, buf); });
  if (r && *r == 0) return base::Fail(kEOF);
  return r;
}

base::Result<void> PolledSocket::Write(std::span<const std::uint8_t> buf) {
  // Lives outside the attempt so that a retry resumes: if 6 of 10 bytes went out before the socket
  // was full, the next try starts at byte 6.
  std::size_t sent = 0;
  auto r = loop<bool>(write_, true, [&]() -> base::Result<std::optional<bool>> {
    while (sent < buf.size()) {
      auto n = sys::Send(raw_, buf.subspan(sent));
      if (!n) return base::Fail(n.error());
      if (!*n) return std::optional<bool>();
      sent += **n;
    }
    return std::optional<bool>(true);
  });
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace net
