// The app's texts in the user's language.
//
// The program writes its texts in English and the English text is the key:
// T("Connect {tunnel}", {{"tunnel", name}}) looks the text up in the current
// catalog, fills its {placeholders} and returns it. The catalogs of the
// translations are compiled into the program; the language is chosen once
// at start (Init) and read from any thread afterwards.
//
// The pseudo language "pseudo" shows every text in English between the marks
// "[!! " and " !!]", so that a text shown without passing through T stands
// out.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace i18n {

// One placeholder's value: the name without braces, and the value's text
// (integers in plain decimal, errors by their message).
struct Arg {
  Arg(std::string_view name, std::string_view value) : Name(name), Value(value) {}
  Arg(std::string_view name, const char* value) : Name(name), Value(value) {}
  Arg(std::string_view name, const std::string& value) : Name(name), Value(value) {}
  Arg(std::string_view name, const base::Error& err) : Name(name), Value(err.Message()) {}
  template <std::integral I>
  Arg(std::string_view name, I n) : Name(name), Value(std::to_string(n)) {}

  std::string_view Name;
  std::string Value;
};

using Args = std::initializer_list<Arg>;

// A catalog: English text to translation.
using Map = std::map<std::string, std::string, std::less<>>;

// Chooses the language from the preferred UI languages (most preferred
// first), with the environment variable VESPERLIN_LANG in front when it is
// set; returns the language in force.
std::string Init(std::vector<std::string> preferred);

// "zh-Hans", "zh-Hant", "pseudo" or "en" for a list of language names such
// as "en-GB", "zh_TW.UTF-8" or "zh-Hant-TW". An English entry ahead of any
// Chinese one wins; other languages are skipped.
std::string Match(const std::vector<std::string>& languages);

// Makes `name` the current language and returns the language in force:
// "en" for "en", the empty text, and a language without a catalog.
std::string Set(std::string_view name);

// The current language's name ("en" at start).
std::string Current();

// The catalog compiled in as "catalog/NAME.json". A missing one fails with
// "open catalog/NAME.json: file does not exist", a damaged one with
// "catalog NAME: ...".
base::Result<Map> Catalog(std::string_view name);

// The user's languages from the environment of a Unix process, most
// preferred first: the LANGUAGE list, then the locale that sets messages
// (LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> EnvironmentLanguages();

// The names of the compiled-in catalogs ("zh-Hans", "zh-Hant").
std::vector<std::string> Languages();

// The text in the current language with its placeholders filled.
std::string T(std::string_view text, Args args = {});

// `one` when count is 1, else `other`, translated and filled like T with
// {n} = count ahead of the other values. A catalog holds the plural form
// only, keyed by `other`, and uses it for every count.
std::string N(std::int64_t count, std::string_view one, std::string_view other, Args args = {});

// Replaces each "{name}" of `args` in one left-to-right pass; where two
// names match at one place the earlier one wins. Values are not searched
// again, and a placeholder without a value stays as written.
std::string Fill(std::string_view text, Args args);
std::string Fill(std::string_view text, const std::vector<Arg>& args);

}  // namespace i18n
