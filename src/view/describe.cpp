/*
 * Puts the connection state and the service's record into words: icon, line and tooltip for the
 * notification area, and the text of a banner. Describe settles a connection that is not online
 * first and returns early, without setting the icon. Online, it picks the icon before the line,
 * because the line's wording depends on it.
 */
#include "i18n/i18n.h"
#include "view/view.h"

namespace view {

using i18n::T;

namespace {

// The notification area holds tooltips of at most 127 characters.
constexpr std::size_t kTooltipMax = 127;

bool busy(const engine::Status& s) {
  return s.State == engine::State::kConnecting || s.State == engine::State::kReconnecting ||
         s.State == engine::State::kConnected;
}

}  // namespace

Description Describe(std::string_view daemon, const model::State& st) {
  Description d;
  const i18n::Args dm = {{"daemon", daemon}};
  switch (st.Conn) {
    case model::Conn::kOnline:
      break;
    case model::Conn::kUnavailable:
      d.Tooltip = T("Vesperlin: the {daemon} is not running", dm);
      d.Line = T("The Vesperlin {daemon} is not running", dm);
      return d;
    case model::Conn::kDenied:
      d.Tooltip = T("Vesperlin: access denied");
      d.Line = T("You may not use the Vesperlin {daemon}", dm);
      return d;
    case model::Conn::kIncompatible:
      d.Tooltip = T("Vesperlin: {daemon} version mismatch", dm);
      d.Line = T("The Vesperlin {daemon} is a different version", dm);
      return d;
    default:
      d.Tooltip = T("Vesperlin: looking for the {daemon}", dm);
      d.Line = T("Looking for the Vesperlin {daemon}…", dm);
      return d;
  }

  const engine::Status& s = st.Status.Engine;
  switch (s.State) {
    case engine::State::kConnecting:
    case engine::State::kReconnecting:
      d.Icon = Icon::kConnecting;
      break;
    case engine::State::kConnected:
      d.Icon = Icon::kConnected;
      break;
    case engine::State::kRefused:
      d.Icon = Icon::kError;
      break;
    case engine::State::kStopped:
      // A stop counts as an error only when it left an error text; otherwise it looks idle.
      d.Icon = s.LastError.empty() ? Icon::kIdle : Icon::kError;
      break;
    default:
      d.Icon = Icon::kIdle;
  }
  if (busy(s)) d.Tunnel = st.Status.Tunnel;
  d.Line = stateLine(s);
  // An idle line names no tunnel and reads just "Disconnected", while a busy one reads like
  // "office: reconnecting…".
  if (d.Icon != Icon::kIdle) {
    d.Line = T("{tunnel}: {state}", {{"tunnel", shown(st.Status.Tunnel)}, {"state", d.Line}});
  }
  // With three entries in Active the line ends in "(and 2 more)".
  if (st.Status.Active.size() > 1) {
    d.Line = T("{status} (and {n} more)", {{"status", d.Line}, {"n", st.Status.Active.size() - 1}});
  }
  // Cut only once it is put together, as name, state and translation all add length; Line keeps
  // its full text.
  d.Tooltip = cut(T("Vesperlin: {status}", {{"status", d.Line}}), kTooltipMax);
  return d;
}

// The second value is true when the service is not running or has another version, and false while
// it is being looked for or denies access. Online gives an empty banner.
BannerView Banner(std::string_view daemon, std::string_view notRunning, std::string_view denied,
                  std::string_view hint, const model::State& st) {
  switch (st.Conn) {
    case model::Conn::kConnecting:
      return {T("Looking for the Vesperlin {daemon}…", {{"daemon", daemon}}), false};
    case model::Conn::kUnavailable:
      return {std::string(notRunning), true};
    case model::Conn::kDenied:
      return {std::string(denied), false};
    case model::Conn::kIncompatible:
      return {T("This app and the Vesperlin {daemon} are different versions: {error}. {hint}",
                {{"daemon", daemon}, {"error", shown(st.Err)}, {"hint", hint}}),
              true};
    default:
      return {};
  }
}

}  // namespace view
