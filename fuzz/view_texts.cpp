// The app's texts and menus from whatever the service sends as a status
// record or a log record: nothing crashes, and every text that would be
// shown is valid UTF-8 without control characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/decode.h"
#include "view/view.h"

namespace {

// Walks from lead byte to lead byte. The lead byte gives the length n, and the n - 1 bytes after
// it must have the form 10xxxxxx: 0xE2 gives 3, so two must follow. A continuation byte in lead
// position (0x80 to 0xBF) gives 0 and aborts, as does a sequence that runs past the end.
void check(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) std::abort();
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) std::abort();
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) std::abort();
    }
    i += n;
  }
}

void checkMenu(const std::vector<view::Entry>& menu) {
  for (const auto& e : menu) {
    check(e.Title);
    checkMenu(e.Children);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = ipc::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  // The same JSON value is tried as a log record and as a status; failing as the first does not
  // end the run.
  if (auto r = ringlog::RecordFromJSON(*j)) check(view::LogText(*r));
  auto s = ipc::DecodeStatus(*j);
  if (!s) return 0;

  model::State st;
  st.Conn = model::Conn::kOnline;
  st.Status = *s;
  for (const auto& a : s->Active) st.Tunnels.push_back({a.Tunnel, true, false});
  st.Tunnels.push_back({s->Tunnel, false, true});

  const auto d = view::Describe("service", st);
  check(d.Line);
  check(d.Tooltip);
  checkMenu(view::Menu(st, view::DefaultMenuOptions(view::Installation::kCurrent, true)));
  const auto page = view::ManageTunnels(s->Tunnel, st);
  for (const auto& line : page.Details) check(line);
  for (const auto& row : page.Rows) check(row.Name + row.State);
  // Compares with an empty status in both directions, so the texts for what appears and for what
  // goes away are both checked.
  for (const auto& b : {view::Notify(ipc::Status{}, *s), view::Notify(*s, ipc::Status{})}) {
    check(b.Title);
    check(b.Text);
  }
  return 0;
}
