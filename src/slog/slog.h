// Structured logging: a level, a fixed message and named attributes, passed
// to a Handler that decides what to keep and how to write it.
//
//   slog::Logger log = slog::Logger(handler).With(slog::String("tunnel", name));
//   log.Info("connected", slog::Int("mtu", 1280), slog::Any("peer", addr));
//
// Values: strings, signed and unsigned integers, booleans, doubles, durations,
// wall-clock times and groups of attributes. slog::Any also takes errors (their
// message), types with a LogValue() member returning a Value (resolved when the
// attribute is made), types with a String() member and lists of such values.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace slog {

enum class Level : int {
  kDebug = -4,
  kInfo = 0,
  kWarn = 4,
  kError = 8,
};

// "DEBUG", "INFO", "WARN", "ERROR"; other levels as the name of the level
// below with a signed offset ("INFO+2", "DEBUG-4").
std::string LevelString(Level level);

struct Attr;

enum class ValueKind { kString, kInt64, kUint64, kBool, kFloat64, kDuration, kTime, kGroup };

class Value {
 public:
  using Time = std::chrono::system_clock::time_point;

  Value() = default;  // the empty string

  static Value OfString(std::string v) { return Value(std::move(v)); }
  static Value OfInt64(std::int64_t v) { return Value(v); }
  static Value OfUint64(std::uint64_t v) { return Value(v); }
  static Value OfBool(bool v) { return Value(v); }
  static Value OfFloat64(double v) { return Value(v); }
  static Value OfDuration(std::chrono::nanoseconds v) { return Value(v); }
  static Value OfTime(Time v) { return Value(v); }
  static Value OfGroup(std::vector<Attr> attrs);

  ValueKind Kind() const { return static_cast<ValueKind>(v_.index()); }

  // Accessors for the value's own kind; calling one for another kind is a
  // programming error (it returns the zero value of the asked-for kind).
  const std::string& Str() const;
  std::int64_t Int64() const;
  std::uint64_t Uint64() const;
  bool Bool() const;
  double Float64() const;
  std::chrono::nanoseconds Duration() const;
  Time TimeValue() const;
  const std::vector<Attr>& Group() const;

  // The ordinary text: strings as they are, integers in decimal, doubles in
  // the shortest form that reads back exactly (Go's %v: 1.5, 1e+06), booleans
  // as true/false, durations as base::FormatDuration, times as RFC 3339 with
  // up to nine fraction digits in local time, groups as [k=v k2=v2].
  std::string String() const;

  // True for the empty string, the one value that an empty key drops.
  bool IsEmpty() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  template <class T>
  requires(!std::is_same_v<T, Value>) explicit Value(T v)
      : v_(std::in_place_type<T>, std::move(v)) {}

  // In the order of ValueKind.
  std::variant<std::string, std::int64_t, std::uint64_t, bool, double, std::chrono::nanoseconds,
               Time, GroupPtr>
      v_;
};

namespace value_detail {

template <class T>
concept HasLogValue = requires(const T& v) {
  { v.LogValue() } -> std::convertible_to<Value>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace value_detail

// The Value of any supported type; see the top of this file.
template <class T>
Value AnyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  namespace d = value_detail;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, base::Error>) {
    return Value::OfString(v.Message());
  } else if constexpr (d::HasLogValue<U>) {
    return v.LogValue();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Value::OfBool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value::OfInt64(v);
  } else if constexpr (std::is_integral_v<U>) {
    return Value::OfUint64(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value::OfFloat64(v);
  } else if constexpr (d::IsDuration<U>::value) {
    return Value::OfDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<U, Value::Time>) {
    return Value::OfTime(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value::OfString(std::string(std::string_view(v)));
  } else if constexpr (d::HasString<U>) {
    return Value::OfString(v.String());
  } else if constexpr (requires { std::begin(v), std::end(v); }) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += AnyValue(e).String();
    }
    out += ']';
    return Value::OfString(std::move(out));
  } else {
    static_assert(sizeof(U) == 0, "no log value for this type");
  }
}

struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value>) Attr(std::string k, const T& v)
      : key(std::move(k)), value(AnyValue(v)) {}

  // "key=value" with the value's ordinary text.
  std::string String() const { return key + "=" + value.String(); }
  friend bool operator==(const Attr& a, const Attr& b) = default;
};

inline Attr String(std::string key, std::string_view v) {
  return {std::move(key), Value::OfString(std::string(v))};
}
inline Attr Int(std::string key, std::int64_t v) {
  return {std::move(key), Value::OfInt64(v)};
}
inline Attr Int64(std::string key, std::int64_t v) {
  return {std::move(key), Value::OfInt64(v)};
}
inline Attr Uint64(std::string key, std::uint64_t v) {
  return {std::move(key), Value::OfUint64(v)};
}
inline Attr Bool(std::string key, bool v) {
  return {std::move(key), Value::OfBool(v)};
}
inline Attr Float64(std::string key, double v) {
  return {std::move(key), Value::OfFloat64(v)};
}
template <class Rep, class Period>
Attr Duration(std::string key, std::chrono::duration<Rep, Period> v) {
  return {std::move(key), AnyValue(v)};
}
inline Attr Time(std::string key, Value::Time v) {
  return {std::move(key), Value::OfTime(v)};
}
template <class... A>
requires(std::convertible_to<A, Attr>&&...) Attr Group(std::string key, A&&... attrs) {
  return {std::move(key), Value::OfGroup(std::vector<Attr>{Attr(std::forward<A>(attrs))...})};
}
template <class T>
Attr Any(std::string key, const T& v) {
  return {std::move(key), AnyValue(v)};
}

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;

  // The value of an attribute by key; "a.b" looks for b inside group a.
  // The last attribute with the key wins.
  std::optional<Value> Find(std::string_view key) const;
};

// Receives records. Handlers are immutable once made and safe to use from
// any thread; WithAttrs and WithGroup make new handlers. Always held by
// shared_ptr.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;

  virtual bool Enabled(Level level) const = 0;
  // Only called for levels Enabled() accepted.
  virtual base::Result<void> Handle(const Record& record) const = 0;
  // A handler that adds `attrs` to every record it handles.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts the attributes added later (bound or of the record)
  // into a group named `name`. The default nests them into a group attribute
  // before passing them on to this handler.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<slog::Handler> handler);

  const std::shared_ptr<slog::Handler>& Handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  template <class... A>
  void Debug(std::string_view msg, A&&... attrs) const {
    Log(Level::kDebug, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Info(std::string_view msg, A&&... attrs) const {
    Log(Level::kInfo, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... attrs) const {
    Log(Level::kWarn, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Error(std::string_view msg, A&&... attrs) const {
    Log(Level::kError, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) void Log(Level level, std::string_view msg,
                                                       A&&... attrs) const {
    if (!Enabled(level)) return;
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(attrs)), ...);
    LogAttrs(level, msg, std::move(list));
  }
  // Logs a record stamped with the current time; the handler's error is dropped.
  void LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) Logger With(A&&... attrs)
  const {
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(attrs)), ...);
    return WithAttrs(std::move(list));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;

 private:
  std::shared_ptr<slog::Handler> handler_;
};

// A handler that accepts nothing.
std::shared_ptr<Handler> DiscardHandler();
inline Logger Discard() {
  return Logger(DiscardHandler());
}

// The process-wide logger: a TextHandler on standard error at level info
// until SetDefault replaces it.
Logger Default();
void SetDefault(Logger logger);

}  // namespace slog
