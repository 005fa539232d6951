/*
 * Turns a stored configuration into text to show, and typed text into a record to store. Prepare
 * checks the name, then the text, then the password, and returns the first failure. What it hands
 * back is the parsed configuration printed anew, not the text as typed.
 */
#include "base/strings.h"
#include "conf/conf.h"
#include "i18n/i18n.h"
#include "importer/importer.h"
#include "view/view.h"

namespace view {

using i18n::T;

std::string ConfigText(const base::Result<ipc::GetResult>& got) {
  if (!got) return "(" + shown(model::Message(got.error())) + ")";
  const std::string& text = got->Text;
  if (!got->HasPassword) return text;
  // The note goes in front of the first such key; a text without it is returned as it is, with no
  // note.
  auto at = text.find("Client = ");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + "# " + T("the password is stored and not shown") + "\n" +
         text.substr(at);
}

std::string ConfigView(const std::vector<std::string>& lines, std::string_view text) {
  std::string out;
  for (const auto& l : lines) out += "# " + l + "\n";
  if (!lines.empty() && !text.empty()) out += "\n";
  out += text;
  return out;
}

base::Result<Edit> Prepare(std::string_view name, std::string_view text, std::string_view password,
                           bool create) {
  std::string trimmed(base::TrimSpace(name));
  if (!conf::ValidName(trimmed)) {
    return base::Fail(base::Error(T("the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -")));
  }
  std::string normal;
  normal.reserve(text.size());
  // Drops a CR only when an LF follows; a lone CR stays in the text that is checked.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  auto c = importer::Check(normal);
  if (!c) return base::Fail(c.error());
  if (!password.empty()) {
    if (base::TrimSpace(password) != password) {
      return base::Fail(base::Error(T("the password must not start or end with spaces")));
    }
    c->Password = std::string(password);
    // A line break inside the typed password would become lines of the
    // printed file; the record's own check refuses it.
    if (auto ok = c->Validate(); !ok) return base::Fail(ok.error());
  }
  // An edit without a password gets past this point; a new tunnel does not.
  if (create && c->Password.empty()) return base::Fail(base::Error(T("enter the password")));
  return Edit{trimmed, c->Text()};
}

}  // namespace view
