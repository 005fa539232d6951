// Printf-style formatting with the verbs the system's messages use:
//   %s %v  a value's ordinary text (an error's message; a list as [a b c])
//   %d     decimal integer
//   %x     lower-case hexadecimal (of an integer, or of the bytes of a text)
//   %#x    the same with 0x in front
//   %q     a text in double quotes with backslash escapes
//   %w     an error's message; Errorf keeps that error as a cause
//   %%     a percent sign
// Values with a String() member print that text.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// The text in double quotes, with \" \\ \a \b \f \n \r \t \v escapes, \xHH for
// invalid UTF-8 bytes and ASCII controls, \uHHHH or \UHHHHHHHH for other
// characters that do not print.
std::string Quote(std::string_view s);
// The text with every character that does not print (controls, bytes that
// are not UTF-8, format characters) escaped as Quote escapes it, and the rest,
// quotes and backslashes included, as it is: a peer's text shown on a
// terminal without its controls taking effect.
std::string EscapeUnprintable(std::string_view s);
// The same for a text of several lines (joined error messages): line breaks
// are kept, everything else that does not print is escaped.
std::string EscapeUnprintableLines(std::string_view s);

// Appends an integer in base 10 or 16 (lower case); `prefix` adds 0x.
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
void AppendHex(std::string& out, std::uint64_t v, bool prefix, bool negative = false);

namespace fmt_detail {

struct Verb {
  char c = 'v';
  bool sharp = false;
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept Sequence = !StringLike<T> && !HasString<T> && requires(const T& v) {
  std::begin(v);
  std::end(v);
};

void RenderString(std::string& out, std::string_view s, Verb v);
void RenderBytesHex(std::string& out, std::span<const std::uint8_t> b, Verb v);
void RenderBad(std::string& out, Verb v);

template <class T>
void Render(std::string& out, const T& value, Verb v);

template <class T>
void RenderSequence(std::string& out, const T& seq, Verb v) {
  using E = std::remove_cvref_t<decltype(*std::begin(seq))>;
  if constexpr (std::is_same_v<E, std::uint8_t>) {
    if (v.c == 'x') {
      RenderBytesHex(out, std::span<const std::uint8_t>(std::data(seq), std::size(seq)), v);
      return;
    }
  }
  out += '[';
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ' ';
    first = false;
    Render(out, e, v);
  }
  out += ']';
}

template <class T>
void Render(std::string& out, const T& value, Verb v) {
  if constexpr (std::is_same_v<T, Error>) {
    RenderString(out, value.Message(), v.c == 'w' ? Verb{'s', false} : v);
  } else if constexpr (std::is_same_v<T, bool>) {
    RenderString(out, value ? "true" : "false", v);
  } else if constexpr (std::is_integral_v<T>) {
    if (v.c == 'x') {
      if constexpr (std::is_signed_v<T>) {
        bool neg = value < 0;
        std::uint64_t mag = neg ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
        AppendHex(out, mag, v.sharp, neg);
      } else {
        AppendHex(out, value, v.sharp);
      }
    } else if (v.c == 'd' || v.c == 'v') {
      if constexpr (std::is_signed_v<T>) {
        AppendInt(out, value);
      } else {
        AppendUint(out, value);
      }
    } else {
      RenderBad(out, v);
    }
  } else if constexpr (StringLike<T>) {
    RenderString(out, std::string_view(value), v);
  } else if constexpr (HasString<T>) {
    RenderString(out, value.String(), v);
  } else if constexpr (Sequence<T>) {
    RenderSequence(out, value, v);
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

struct Arg {
  const void* value;
  void (*render)(std::string& out, const void* value, Verb v);
  const Error* error;  // set when the value is an Error, for %w
};

template <class T>
Arg MakeArg(const T& value) {
  const Error* err = nullptr;
  if constexpr (std::is_same_v<T, Error>) err = &value;
  return Arg{
      &value,
      [](std::string& out, const void* p, Verb v) { Render(out, *static_cast<const T*>(p), v); },
      err};
}

std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped);

}  // namespace fmt_detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  return fmt_detail::Format(format, std::span(list, sizeof...(A)), nullptr);
}

// An error with the formatted message; every %w argument becomes a cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  std::vector<Error> wrapped;
  std::string message = fmt_detail::Format(format, std::span(list, sizeof...(A)), &wrapped);
  return Error::Wrapping(std::move(message), std::move(wrapped));
}

}  // namespace base
