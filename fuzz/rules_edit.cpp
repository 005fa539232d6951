// Adding rules to a text: the input is a rule text and, after the first NUL
// byte, a second text used as a prefix list (Append) and as a rule file
// (Merge). Whatever is added, the result parses, holds the added rules, and
// is the original text byte for byte with one block of whole lines
// inserted right above the fallback line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rules/rules.h"

namespace {

void checkEdit(std::string_view text, const rules::Set& before,
               const base::Result<rules::Edited>& edited) {
  if (!edited) return;
  const std::string& out = edited->Text;
  if (edited->Added == 0) {
    if (out != text) std::abort();
    return;
  }
  // The fallback line starts right after the LF that ends the line above it.
  std::size_t at = 0;
  for (int n = 1; n < before.Rules().back().Line; n++) at = text.find('\n', at) + 1;
  const std::size_t block = out.size() - text.size();
  if (out.size() <= text.size() || out.compare(0, at, text, 0, at) != 0 ||
      out.compare(at + block, std::string::npos, text, at) != 0) {
    std::abort();
  }
  const std::string_view added = std::string_view(out).substr(at, block);
  std::size_t lines = 0;
  for (char c : added) lines += c == '\n';
  if (lines != std::size_t(edited->Added) || !added.ends_with('\n')) std::abort();
  auto after = rules::Parse(out);
  if (!after || after->Set->Rules().size() != before.Rules().size() + lines) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view text = all.substr(0, nul), other = all.substr(nul + 1);
  auto parsed = rules::Parse(text);
  if (!parsed) {
    if (rules::Merge(text, other)) std::abort();
    return 0;
  }
  checkEdit(text, *parsed->Set, rules::Merge(text, other));
  if (auto list = rules::ParseList(other)) {
    const auto action = size % 2 ? rules::Action::kProxy : rules::Action::kDirect;
    auto appended = rules::Append(text, *list, action);
    if (!appended) std::abort();
    checkEdit(text, *parsed->Set, appended);
  }
  return 0;
}
