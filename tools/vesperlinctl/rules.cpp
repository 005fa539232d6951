/*
 * Answers questions about a rule file without contacting the service. Rules takes the verb from
 * the first argument and passes the remaining ones to the handler for that verb, which checks them
 * before it opens the file and then gets the parsed set through LoadRules. Results go to out and
 * diagnostics to errs, so the output can be redirected on its own.
 */
#include "vesperlinctl/rules.h"

#include <optional>

#include "base/file.h"
#include "base/fmt.h"
#include "rules/rules.h"

namespace vesperlinctl {

const char* const kRulesUsage =
    "usage: vesperlinctl rules check FILE\n"
    "       vesperlinctl rules lookup FILE ADDRESS...\n"
    "       vesperlinctl rules exceptions FILE [-6]\n";

namespace {

int usage(std::FILE* errs) {
  std::fputs(kRulesUsage, errs);
  return 2;
}

// The parsed rule file, or nothing after printing why not.
std::optional<rules::Parsed> load(const std::string& path, std::FILE* errs) {
  auto parsed = LoadRules(path);
  if (!parsed) {
    std::fprintf(errs, "%s\n", parsed.error().Message().c_str());
    return std::nullopt;
  }
  return std::move(*parsed);
}

int check(const std::vector<std::string>& args, std::FILE* out, std::FILE* errs) {
  if (args.size() != 1) return usage(errs);
  auto p = load(args[0], errs);
  if (!p) return 1;
  for (const std::string& w : p->Warnings) std::fprintf(errs, "%s\n", w.c_str());
  std::fputs(rules::Format(p->Set->Rules()).c_str(), out);
  return 0;
}

int lookup(const std::vector<std::string>& args, std::FILE* out, std::FILE* errs) {
  if (args.size() < 2) return usage(errs);
  auto p = load(args[0], errs);
  if (!p) return 1;
  // All addresses are parsed before the first lookup, so a bad one anywhere in the list gives 1
  // with nothing written to out.
  std::vector<netip::Addr> addrs;
  for (std::size_t i = 1; i < args.size(); i++) {
    auto a = netip::Addr::Parse(args[i]);
    if (!a) {
      std::fprintf(errs, "%s\n", a.error().Message().c_str());
      return 1;
    }
    addrs.push_back(*a);
  }
  for (std::size_t i = 0; i < addrs.size(); i++) {
    // addrs[0] comes from args[1], hence the shift by one. The address is echoed as it was typed,
    // not as the parser would write it.
    std::fprintf(out, "%s %s\n", args[i + 1].c_str(),
                 std::string(rules::String(p->Set->Lookup(addrs[i]))).c_str());
  }
  return 0;
}

int exceptions(const std::vector<std::string>& args, std::FILE* out, std::FILE* errs) {
  bool v6 = false;
  std::string file;
  // -6 may stand before or after the file; a second file name or another word with a dash is bad
  // usage.
  for (const std::string& a : args) {
    if (a == "-6") {
      v6 = true;
    } else if (a.starts_with("-") || !file.empty()) {
      return usage(errs);
    } else {
      file = a;
    }
  }
  if (file.empty()) return usage(errs);
  auto p = load(file, errs);
  if (!p) return 1;
  for (const netip::Prefix& x : p->Set->Exceptions(v6)) {
    std::fprintf(out, "%s\n", x.String().c_str());
  }
  return 0;
}

}  // namespace

base::Result<rules::Parsed> LoadRules(const std::string& path) {
  // Asking for one byte past the limit lets a file of exactly kMaxText bytes pass, while a longer
  // one gives itself away by its size without being read whole.
  auto text = base::ReadFile(path, rules::kMaxText + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > rules::kMaxText) {
    return base::Fail(
        base::Errorf("%s: the rules are larger than %d bytes", path, rules::kMaxText));
  }
  auto parsed = rules::Parse(*text);
  if (!parsed) return base::Fail(base::Errorf("%s: %w", path, parsed.error()));
  return std::move(*parsed);
}

int Rules(const std::vector<std::string>& args, std::FILE* out, std::FILE* errs) {
  if (args.empty()) return usage(errs);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "check") return check(rest, out, errs);
  if (args[0] == "lookup") return lookup(rest, out, errs);
  if (args[0] == "exceptions") return exceptions(rest, out, errs);
  return usage(errs);
}

}  // namespace vesperlinctl
