/*
 * Picks the interface language and translates texts, with the English source text itself as the
 * catalog key. Init gathers the preferences, Match maps them to a supported name and Set loads
 * that catalog and publishes it; T and N then look up, fill in the arguments and pass the result
 * through finish. A null catalog means the source text is used as it is, which serves both English
 * and the pseudo language. Lookups may run on other threads during a switch, since they take their
 * own reference to the catalog.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "i18n/embedded.h"

namespace i18n {

namespace {

// Published whole and never changed afterwards, so readers need no lock.
std::atomic<std::shared_ptr<const Map>> current;
std::atomic<bool> pseudo{false};
// Guards currentName only; the catalog and the pseudo flag are atomics.
std::mutex nameMu;
std::string currentName = "en";

void setName(std::string name) {
  std::lock_guard lock(nameMu);
  currentName = std::move(name);
}

std::string finish(std::string s) {
  if (pseudo.load()) return "[!! " + s + " !!]";
  return s;
}

// Replaces {name} placeholders in a single pass, so inserted values are not scanned again: "{a} of
// {b}" with a = "{b}" and b = "2" gives "{b} of 2".
template <class Seq>
std::string fill(std::string_view text, const Seq& args) {
  if (args.size() == 0) return std::string(text);
  std::vector<std::string> keys;
  keys.reserve(args.size());
  for (const Arg& a : args) keys.push_back("{" + std::string(a.Name) + "}");
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    if (text[i] == '{') {
      std::size_t k = 0;
      for (const Arg& a : args) {
        // The key includes both braces, so {n} doesn't match the start of {name}. With duplicate
        // names the first argument wins.
        if (text.substr(i).starts_with(keys[k])) {
          out += a.Value;
          i += keys[k].size();
          matched = true;
          break;
        }
        ++k;
      }
    }
    // A brace that starts no known placeholder is copied like any other character.
    if (!matched) out += text[i++];
  }
  return out;
}

}  // namespace

std::string Fill(std::string_view text, Args args) {
  return fill(text, args);
}
std::string Fill(std::string_view text, const std::vector<Arg>& args) {
  return fill(text, args);
}

// The first entry that maps to a supported language wins. "zh_TW.UTF-8" loses its codeset, becomes
// "zh-tw" and gives "zh-Hant"; "fr" maps to nothing and the next entry is tried.
std::string Match(const std::vector<std::string>& languages) {
  for (const std::string& entry : languages) {
    std::string_view v = entry;
    v = v.substr(0, v.find('.'));
    std::string l = base::ToLowerASCII(v);
    for (char& c : l) {
      if (c == '_') c = '-';
    }
    // Skipped rather than taken as English, so {"C", "zh_CN"} still gives "zh-Hans".
    if (l.empty() || l == "c" || l == "posix") continue;
    if (l == "pseudo") return "pseudo";
    if (l == "en" || l.starts_with("en-")) return "en";
    if (l == "zh" || l == "zh-cn" || l == "zh-sg" || l.starts_with("zh-hans")) return "zh-Hans";
    if (l == "zh-tw" || l == "zh-hk" || l == "zh-mo" || l.starts_with("zh-hant")) return "zh-Hant";
  }
  return "en";
}

base::Result<Map> Catalog(std::string_view name) {
  std::string file = "catalog/" + std::string(name) + ".json";
  const auto& files = embeddedFiles();
  auto it = files.find(file);
  if (it == files.end()) return base::Fail(base::Errorf("open %s: file does not exist", file));
  // With false as the last argument the parser doesn't throw but returns a discarded value, tested
  // next.
  auto j = nlohmann::json::parse(it->second, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(
        base::Errorf("catalog %s: %w", name, base::Error("not a JSON object of texts")));
  }
  Map m;
  for (auto& [k, v] : j.items()) {
    // One value that is not a string rejects the whole catalog.
    if (!v.is_string()) {
      return base::Fail(
          base::Errorf("catalog %s: %w", name, base::Errorf("the value of %q is not a text", k)));
    }
    m.emplace(k, v.get<std::string>());
  }
  return m;
}

std::vector<std::string> EnvironmentLanguages() {
  std::vector<std::string> out;
  if (const char* list = std::getenv("LANGUAGE")) {
    for (auto part : base::Split(list, ':')) out.emplace_back(part);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) out.emplace_back(v);
  }
  return out;
}

std::vector<std::string> Languages() {
  std::vector<std::string> out;
  for (const auto& [file, _] : embeddedFiles()) {
    std::string_view f = file;
    // Relies on each key having the form "catalog/NAME.json"; cutting more than a view holds is
    // undefined.
    f.remove_prefix(std::string_view("catalog/").size());
    f.remove_suffix(std::string_view(".json").size());
    out.emplace_back(f);
  }
  return out;
}

// Returns the name that took effect, which is "en" when the catalog can't be loaded.
std::string Set(std::string_view name) {
  pseudo.store(name == "pseudo");
  if (name == "pseudo") {
    current.store(nullptr);
    setName("pseudo");
    return "pseudo";
  }
  if (!name.empty() && name != "en") {
    if (auto cat = Catalog(name)) {
      current.store(std::make_shared<const Map>(std::move(*cat)));
      setName(std::string(name));
      return std::string(name);
    }
  }
  current.store(nullptr);
  setName("en");
  return "en";
}

std::string Current() {
  std::lock_guard lock(nameMu);
  return currentName;
}

std::string Init(std::vector<std::string> preferred) {
  const char* env = std::getenv("VESPERLIN_LANG");
  // Put in front, so it outranks the caller's list, yet a value Match doesn't know falls through
  // to that list.
  if (env && *env) preferred.insert(preferred.begin(), env);
  return Set(Match(preferred));
}

std::string T(std::string_view text, Args args) {
  auto cat = current.load();  // holds the catalog while its text is used
  std::string_view s = text;
  if (cat) {
    auto it = cat->find(text);
    // An empty translation counts as missing and leaves the source text.
    if (it != cat->end() && !it->second.empty()) s = it->second;
  }
  return finish(fill(s, args));
}

std::string N(std::int64_t count, std::string_view one, std::string_view other, Args args) {
  std::string_view s = count == 1 ? one : other;
  auto cat = current.load();
  if (cat) {
    // Only `other` is a key, so a translation found there serves a count of 1 too; `one` matters
    // only without a translation.
    auto it = cat->find(other);
    if (it != cat->end() && !it->second.empty()) s = it->second;
  }
  std::vector<Arg> all;
  all.reserve(args.size() + 1);
  // Placed first so that {n} is the count even if args has an "n" of its own.
  all.emplace_back("n", count);
  all.insert(all.end(), args.begin(), args.end());
  return finish(fill(s, all));
}

}  // namespace i18n
