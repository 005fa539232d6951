/*
 * Splits a service's command line into words and picks the options to keep out of such words.
 * SplitCommandLine reads the program by a simpler rule, then builds the other words character by
 * character, with one flag telling whether blanks separate. keptOptions walks a word list once and
 * passes over what it does not know.
 */
#include "winsvc/cmdline.h"

#include "base/fmt.h"
#include "winsvc/winsvc.h"

namespace winsvc {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  if (line.size() > kMaxCommandLine) {
    return base::Fail(base::Errorf("longer than %d bytes", kMaxCommandLine));
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && blank(line[i])) ++i;
  // An empty or blank line gives no words and no error, so words[0] may be missing.
  if (i == n) return words;

  // The program: no escapes.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program += line[i++];
    if (i < n) ++i;  // the closing quote
  }
  while (i < n && !blank(line[i])) program += line[i++];
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i == n) break;
    if (words.size() == kMaxWords) {
      return base::Fail(base::Errorf("more than %d words", kMaxWords));
    }
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        // Three backslashes and a quote give one backslash and a literal quote; after two, one
        // backslash is written and the quote is left for the next round to act on.
        if (i < n && line[i] == '"') {
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        // The quote itself is not copied, so a bare pair of quotes gives an empty word.
        quoted = !quoted;
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

Options keptOptions(const std::vector<std::string>& words) {
  Options o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("--")) {
      w.remove_prefix(2);
    } else if (w.starts_with("-")) {
      w.remove_prefix(1);
    } else {
      continue;
    }
    if (w == "v") {
      o.Verbose = true;
      continue;
    }
    std::string* target = w == "dir"      ? &o.Dir
                          : w == "socket" ? &o.Pipe
                          : w == "pprof"  ? &o.Pprof
                                          : nullptr;
    // The next word is the value even if it starts with a dash; a later repeat wins, and a name
    // without a value changes nothing.
    if (target && i + 1 < words.size()) *target = words[++i];
  }
  return o;
}

}  // namespace winsvc
