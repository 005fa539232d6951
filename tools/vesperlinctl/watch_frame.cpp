#include "i18n/i18n.h"
#include "vesperlinctl/watch.h"
#include "view/view.h"

namespace vesperlinctl {

namespace {

bool isInfo(const view::Entry& e) {
  return !e.Separator && e.Act == view::Action::kNone && e.Children.empty();
}

}  // namespace

std::string WatchFrame(const model::State& st, const std::vector<ringlog::Record>& logs,
                       std::size_t logLines) {
  // The menu holds the status line, each tunnel with its details, and the
  // information lines (no tunnels yet, the hint when access is denied); the
  // tunnels page holds each tunnel's state word. Actions are the app's, not
  // shown here.
  const auto menu = view::Menu(st, view::DefaultMenuOptions(view::Installation::kCurrent, false));
  const auto page = view::ManageTunnels("", st);

  std::string out;
  out += menu.front().Title + "\n";
  if (st.Conn != model::Conn::kOnline && !st.Err.empty()) {
    out += "  " + view::shown(st.Err) + "\n";
  }

  std::string tunnels;
  std::size_t row = 0;
  for (std::size_t i = 1; i < menu.size(); ++i) {
    const auto& e = menu[i];
    if (isInfo(e)) {
      tunnels += "  " + e.Title + "\n";
      continue;
    }
    if (e.Children.empty()) continue;
    std::string line = std::string("  ") + (e.Checked ? "[x] " : "[ ] ") + e.Title;
    if (row < page.Rows.size() && !page.Rows[row].State.empty()) {
      line += "  " + page.Rows[row].State;
    }
    ++row;
    tunnels += line + "\n";
    for (const auto& c : e.Children) {
      if (isInfo(c)) tunnels += "      " + c.Title + "\n";
    }
  }
  if (!tunnels.empty()) out += i18n::T("Tunnels") + "\n" + tunnels;

  const std::size_t n = std::min({logLines, logs.size(), kMaxWatchLog});
  if (n != 0) {
    const std::vector<ringlog::Record> recent(logs.end() - static_cast<std::ptrdiff_t>(n),
                                              logs.end());
    out += i18n::T("Recent log") + "\n";
    std::string text = view::LogLines(recent);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      out += "  " + text.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  return out;
}

}  // namespace vesperlinctl
