/*
 * Keeps a tunnel's rules text under one of two file names, the name itself recording whether the
 * rules are on. Rules finds the text and its state, and the other methods build on its answer.
 * PutRules parses a text before storing it, and EnableRules parses it again before turning it on.
 */
#include "base/atomic_file.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "confstore/confstore.h"
#include "confstore/files.h"
#include "confstore/sys.h"

namespace confstore {

base::Result<RulesText> Store::Rules(std::string_view name) const {
  if (!conf::ValidName(name)) return base::Fail(ErrInvalidName);
  // The enabled name is tried first, so it wins when both files exist.
  for (bool enabled : {true, false}) {
    auto text = readRules(rulePath(name, enabled));
    if (!text) return base::Fail(text.error());
    if (*text) return RulesText{std::move(**text), enabled};
  }
  return RulesText{};
}

base::Result<rules::Parsed> Store::ParseRules(std::string_view name) const {
  auto current = Rules(name);
  if (!current) return base::Fail(current.error());
  if (!current->Enabled) return rules::Parsed{};
  auto parsed = rules::Parse(current->Text);
  if (!parsed) return base::Fail(base::Errorf("%s%s: %w", name, ".rule", parsed.error()));
  return parsed;
}

base::Result<std::vector<std::string>> Store::PutRules(std::string_view name,
                                                       std::string_view text) const {
  if (!conf::ValidName(name)) return base::Fail(ErrInvalidName);
  auto has = exists(name);
  if (!has) return base::Fail(has.error());
  if (!*has) return base::Fail(base::Errorf("%w: %s", ErrNotFound, name));
  auto current = Rules(name);
  if (!current) return base::Fail(current.error());
  if (base::TrimSpace(text).empty()) {
    // Both names are removed, so that a leftover under the other one does not reappear as the
    // tunnel's rules.
    for (bool enabled : {true, false}) {
      if (auto r = removeFile(rulePath(name, enabled)); !r) return base::Fail(r.error());
    }
    return std::vector<std::string>{};
  }
  // A larger file could be written but readRules would then refuse it.
  if (text.size() > kMaxRules) {
    return base::Fail(base::Errorf("the rules are larger than %d bytes", kMaxRules));
  }
  auto parsed = rules::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  // Without earlier rules Enabled is false, so a first text goes to the disabled name.
  if (auto w = writeAtomic(rulePath(name, current->Enabled), text); !w)
    return base::Fail(w.error());
  return std::move(parsed->Warnings);
}

base::Result<void> Store::EnableRules(std::string_view name, bool on) const {
  auto current = Rules(name);
  if (!current) return base::Fail(current.error());
  // An empty rule file counts as no rules, just like a missing one.
  if (current->Text.empty()) {
    return base::Fail(base::Errorf("%w: %s has no rules", ErrNotFound, name));
  }
  if (current->Enabled == on) return base::Ok();
  // Turning off skips the parser, so rules that no longer parse can still be disabled.
  if (on) {
    if (auto parsed = rules::Parse(current->Text); !parsed) return base::Fail(parsed.error());
  }
  // The rename alone changes the state; the text is not rewritten.
  return base::RenameReplacing(rulePath(name, current->Enabled), rulePath(name, on));
}

}  // namespace confstore
