/*
 * Turns a tunnel's stored rule text into editable rows and back, and sends the result to the
 * service. LoadRules splits parsed text into prefix rows plus one Fallback action; Text checks
 * each row again and joins them, with the fallback as the closing "all" rule. Requests that change
 * something go through Do in closures that own copies of their strings, so they don't depend on
 * the tab or the caller's arguments, and they reach the interface through UI->Main.
 */
#include "rules/rules.h"

#include <algorithm>

#include "base/file.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "controller/controller.h"

namespace controller {

namespace {

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

}  // namespace

base::Result<std::string> RulesTab::Text() const {
  std::vector<rules::Rule> list;
  for (const auto& row : Rows) {
    // A row still without a prefix is left out rather than refused, so a freshly inserted row does
    // not block saving.
    if (blank(row.Prefix)) continue;
    auto prefix = rules::ParsePrefix(base::TrimSpace(row.Prefix));
    if (!prefix) return base::Fail(prefix.error());
    auto action = rules::ParseAction(row.Action);
    if (!action) return base::Fail(action.error());
    list.push_back(rules::Rule{.Prefix = *prefix, .Action = *action});
  }
  auto fallback = rules::ParseAction(Fallback);
  if (!fallback) return base::Fail(fallback.error());
  // Last in the list, matching LoadRules, which takes the "all" rule out of the rows and keeps it
  // as Fallback.
  list.push_back(rules::Rule{.Prefix = {}, .All = true, .Action = *fallback});
  return rules::Format(list);
}

base::Result<void> RulesTab::SetPrefix(int i, std::string_view text) {
  if (i < 0 || static_cast<std::size_t>(i) >= Rows.size()) {
    // Rows count from 0 but the message from 1: index 2 in a table of two rows gives "no rule 3".
    // Widening before the addition keeps it from overflowing.
    return base::Fail(base::Errorf("no rule %d", static_cast<std::int64_t>(i) + 1));
  }
  auto prefix = rules::ParsePrefix(base::TrimSpace(text));
  if (!prefix) return base::Fail(prefix.error());
  // Reached only with a valid prefix, so a refused edit leaves the row as it was. The row then
  // shows the parser's own spelling, not the typed one.
  Rows[static_cast<std::size_t>(i)].Prefix = prefix->String();
  return base::Ok();
}

// Adds a blank "direct" row below row i and returns its index. With three rows, i = 1 gives 2, i =
// -1 gives 0 (the top) and i = 9 gives 3 (the end).
int RulesTab::Insert(int i) {
  const int at = std::clamp(i + 1, 0, static_cast<int>(Rows.size()));
  Rows.insert(Rows.begin() + at, RuleRow{"", "direct"});
  return at;
}

void RulesTab::DropEmpty() {
  std::erase_if(Rows, [](const RuleRow& r) { return blank(r.Prefix); });
}

// Three outcomes: no tab and an error when the service call fails, a tab with an error when the
// text does not parse, and a tab alone otherwise.
LoadedRules Controller::LoadRules(const std::string& name) {
  auto got = M->Rules(name);
  if (!got) return {std::nullopt, got.error()};
  RulesTab tab;
  tab.Name = name;
  tab.Enabled = got->Enabled;
  tab.Native = got->Mode == "native";
  if (blank(got->Text)) return {std::move(tab), std::nullopt};
  tab.Exists = true;
  auto parsed = rules::Parse(got->Text);
  // Name, Enabled, Native and Exists are already set here, but no row has been added yet.
  if (!parsed) return {std::move(tab), parsed.error()};
  tab.Fallback = std::string(rules::String(parsed->Set->Fallback()));
  for (const auto& r : parsed->Set->Rules()) {
    if (r.All) continue;
    tab.Rows.push_back(RuleRow{r.Prefix.String(), std::string(rules::String(r.Action))});
  }
  return {std::move(tab), std::nullopt};
}

void Controller::SaveRules(RulesTab& tab) {
  auto text = tab.Text();
  if (!text) {
    UI->Alert("Rules", text.error().Message());
    return;
  }
  tab.Exists = true;
  Do("Rules", [m = M, ui = UI, name = tab.Name, text = std::move(*text)]() -> base::Result<void> {
    auto warnings = m->PutRules(name, text);
    if (!warnings) return base::Fail(warnings.error());
    // Warnings accompany a successful save, so they are shown and the operation still ends in Ok.
    if (!warnings->empty()) {
      ui->Main([ui, joined = base::Join(*warnings, "\n")] { ui->Alert("Rules", joined); });
    }
    return base::Ok();
  });
}

void Controller::EnableRules(const std::string& name, bool on) {
  Do("Rules", [m = M, name, on] { return m->EnableRules(name, on); });
}

void Controller::SetNativeMode(bool native) {
  Do("Rules", [m = M, native] { return m->SetRulesMode(native ? "native" : "userspace"); });
}

void Controller::LoadList(const std::string& name, const std::string& source,
                          const std::string& action, std::function<void(std::int64_t)> done) {
  load(
      "Load IP List", source,
      [m = M, name, action](const std::string& url, const std::string& text) {
        return m->LoadRules(name, url, text, action);
      },
      std::move(done));
}

void Controller::LoadRuleFile(const std::string& name, const std::string& source,
                              std::function<void(std::int64_t)> done) {
  load(
      "Load Rules", source,
      [m = M, name](const std::string& url, const std::string& text) {
        return m->LoadRuleFile(name, url, text);
      },
      std::move(done));
}

// Shared by both loaders. An https source goes to send as the URL with empty text; a file goes as
// its text with an empty URL.
void Controller::load(std::string title, const std::string& source, request send,
                      std::function<void(std::int64_t)> done) {
  Do(std::move(title),
     [ui = UI, src = std::string(base::TrimSpace(source)), send = std::move(send),
      done = std::move(done)]() -> base::Result<void> {
       base::Result<std::int64_t> added = 0;
       if (src.starts_with("https://")) {
         added = send(src, "");
       } else if (src.find("://") != std::string::npos) {
         return base::Fail(base::Errorf("%s: only https URLs", src));
       } else {
         // The service refuses larger rule texts; reading one byte more tells
         // such a file apart without reading all of it.
         auto text = base::ReadFile(src, rules::kMaxText + 1);
         if (!text) return base::Fail(text.error());
         // A file of exactly kMaxText bytes passes; one byte more is refused.
         if (text->size() > rules::kMaxText) {
           return base::Fail(base::Errorf("%s: larger than %d bytes", src, rules::kMaxText));
         }
         added = send("", *text);
       }
       if (!added) return base::Fail(added.error());
       if (done) ui->Main([done, n = *added] { done(n); });
       return base::Ok();
     });
}

}  // namespace controller
