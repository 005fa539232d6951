// What an ordinary user may do with the service: ask about it, start it,
// restart it.
#include "base/fmt.h"
#include "base/oserror.h"
#include "winsvc/files.h"
#include "winsvc/service_stop.h"
#include "winsvc/winsvc.h"

namespace winsvc {

const base::Error ErrMayNotStart(
    "this user may not start the service: update it from the app (as an administrator)");
const base::Error ErrDidNotStop("the service did not stop");

// Returns 0 when no system error is among the causes, so comparing with a kErr code is then false.
int ErrorCode(const base::Error& e) {
  const base::OSError* d = e.As<base::OSError>();
  return d ? d->code : 0;
}

namespace {

// Connects with the least right, as an ordinary user may. The service handle stays valid after the
// manager's handle is closed on return.
base::Result<std::unique_ptr<Service>> openForUser(System& sys, Rights rights) {
  auto m = sys.Connect(true);
  if (!m) return base::Fail(m.error());
  auto s = (*m)->Open(kServiceName, rights);
  if (!s && ErrorCode(s.error()) == kErrAccessDenied) return base::Fail(ErrMayNotStart);
  return s;
}

}  // namespace

// Needs a handle that may stop and query the state, which kControl and kAll both give.
base::Result<void> stopAndWait(System& sys, Service& s) {
  if (auto r = s.Stop(); !r) {
    if (ErrorCode(r.error()) == kErrServiceNotActive) return base::Ok();
    return r;
  }
  // Only the sleeps are counted: the state is read at 0, 200 and so on up to 20000 ms, 101 times
  // with 100 sleeps. It is read before the limit is tested, so a stop during the last sleep still
  // counts.
  for (int waited = 0;; waited += kStopPollMs) {
    auto state = s.State();
    if (!state) return base::Fail(state.error());
    if (*state == kStateStopped) return base::Ok();
    if (waited >= kStopLimitMs) return base::Fail(ErrDidNotStop);
    sys.Sleep(kStopPollMs);
  }
}

// NotInstalled with an error means the question failed, not that the service is known to be
// absent; Start relies on that difference.
QueryResult Query(System& sys) {
  auto m = sys.Connect(true);
  if (!m) return {State::NotInstalled, "", m.error()};
  auto s = (*m)->Open(kServiceName, Rights::kQueryConfig);
  if (!s) {
    if (ErrorCode(s.error()) == kErrServiceDoesNotExist) return {};
    return {State::NotInstalled, "", s.error()};
  }
  auto c = (*s)->Config();
  if (!c) return {State::Other, "", c.error()};
  auto words = commandWords(*c);
  if (!words) return {State::Other, "", words.error()};
  const std::string& program = (*words)[0];
  auto exe = sys.Executable();
  if (!exe) return {State::Other, program, exe.error()};
  auto same = SameFile(sys, program, *exe);
  // Current means equal content, wherever the two files lie. A program that cannot be hashed gives
  // Other without an error.
  return {same && *same ? State::Current : State::Other, program, std::nullopt};
}

base::Result<void> Start(System& sys) {
  QueryResult q = Query(sys);
  if (q.state == State::NotInstalled) {
    if (q.err) return base::Fail(*q.err);
    return base::Ok();
  }
  auto s = openForUser(sys, Rights::kStart);
  if (!s) return base::Fail(s.error());
  auto r = (*s)->Start();
  if (!r && ErrorCode(r.error()) == kErrServiceAlreadyRunning) return base::Ok();
  return r;
}

base::Result<void> Restart(System& sys) {
  auto s = openForUser(sys, Rights::kControl);
  if (!s) return base::Fail(s.error());
  // The start must wait for the full stop, since Windows refuses to start a service that has not
  // ended yet.
  if (auto r = stopAndWait(sys, **s); !r) return r;
  return (*s)->Start();
}

}  // namespace winsvc
