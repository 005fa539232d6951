// Finds the texts a C++ source looks up through i18n::T and i18n::N: the
// string literal (or adjacent literals) that is T's first argument, and the
// plural literal of N (its third argument), which is what a catalog keys.
// Calls whose text is not a literal are reported, so that no lookup escapes
// the check.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace keyscan {

struct Lookup {
  int Line = 0;
  std::string Key;
};

struct Found {
  std::vector<Lookup> Keys;
  std::vector<int> NotLiteral;  // lines of calls without a literal text
};

namespace detail {

struct Token {
  enum Kind { kIdent, kString, kPunct } K;
  std::string Text;  // identifier, decoded literal, or one punctuation char
  int Line;
};

inline std::string decode(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    char c = body[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        int v = 0, n = 0;
        while (i + 1 < body.size() && n < 2 && std::isxdigit((unsigned char)body[i + 1])) {
          v = v * 16 + std::stoi(std::string(1, body[++i]), nullptr, 16);
          ++n;
        }
        out += char(v);
        break;
      }
      default:
        out += c;  // \\ \" \' and anything else as itself
    }
  }
  return out;
}

inline std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  auto count = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < s.size(); ++k) line += s[k] == '\n';
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace((unsigned char)c)) {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      i = s.find('\n', i);
      if (i == std::string_view::npos) i = s.size();
    } else if (s.substr(i, 2) == "/*") {
      std::size_t e = s.find("*/", i + 2);
      e = e == std::string_view::npos ? s.size() : e + 2;
      count(i, e);
      i = e;
    } else if (s.substr(i, 2) == "R\"") {
      std::size_t open = s.find('(', i);
      if (open == std::string_view::npos) break;
      std::string end = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
      std::size_t e = s.find(end, open);
      if (e == std::string_view::npos) e = s.size();
      out.push_back({Token::kString, std::string(s.substr(open + 1, e - open - 1)), line});
      count(i, e);
      i = std::min(s.size(), e + end.size());
    } else if (c == '"' || c == '\'') {
      std::size_t e = i + 1;
      while (e < s.size() && s[e] != c && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
      if (c == '"') out.push_back({Token::kString, decode(s.substr(i + 1, e - i - 1)), line});
      i = e + 1;
    } else if (std::isalnum((unsigned char)c) || c == '_') {
      std::size_t e = i;
      while (e < s.size() && (std::isalnum((unsigned char)s[e]) || s[e] == '_')) ++e;
      out.push_back({Token::kIdent, std::string(s.substr(i, e - i)), line});
      i = e;
    } else {
      out.push_back({Token::kPunct, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

// Adjacent literals from t[i] on, joined; i ends after them. False when
// t[i] is not a literal.
inline bool literal(const std::vector<Token>& t, std::size_t& i, std::string& out) {
  if (i >= t.size() || t[i].K != Token::kString) return false;
  out.clear();
  while (i < t.size() && t[i].K == Token::kString) out += t[i++].Text;
  return true;
}

inline bool punct(const std::vector<Token>& t, std::size_t i, char c) {
  return i < t.size() && t[i].K == Token::kPunct && t[i].Text[0] == c;
}

}  // namespace detail

inline Found Scan(std::string_view source) {
  using namespace detail;
  Found f;
  auto t = tokenize(source);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].K != Token::kIdent || (t[i].Text != "T" && t[i].Text != "N")) continue;
    if (!punct(t, i + 1, '(')) continue;
    // A member (x.T(...), p->T(...)) or a declaration (string T(...)) is no lookup.
    bool declared = i > 0 && t[i - 1].K == Token::kIdent && t[i - 1].Text != "return";
    if (declared || (i > 0 && (punct(t, i - 1, '.') || punct(t, i - 1, '>')))) continue;
    std::size_t j = i + 2;
    std::string key;
    if (t[i].Text == "N") {
      // Skip the count, then the singular text; the plural is the key.
      int depth = 0;
      while (j < t.size() && !(depth == 0 && punct(t, j, ','))) {
        if (punct(t, j, '(') || punct(t, j, '{') || punct(t, j, '[')) ++depth;
        if (punct(t, j, ')') || punct(t, j, '}') || punct(t, j, ']')) --depth;
        ++j;
      }
      ++j;
      std::string one;
      if (!literal(t, j, one) || !punct(t, j, ',')) {
        f.NotLiteral.push_back(t[i].Line);
        continue;
      }
      ++j;
    }
    if (!literal(t, j, key) || !(punct(t, j, ',') || punct(t, j, ')'))) {
      f.NotLiteral.push_back(t[i].Line);
      continue;
    }
    f.Keys.push_back({t[i].Line, key});
  }
  return f;
}

}  // namespace keyscan
