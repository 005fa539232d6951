/*
 * Carries a log call from Logger to a Handler and holds the value types passed between them.
 * LogAttrs asks whether the level is enabled, builds a Record and hands it on, dropping the
 * handler's result. WithAttrs and WithGroup return loggers around derived handlers; a handler
 * without groups of its own gets them by wrapping, which nests attributes on the way in. A Logger
 * made without a handler uses a shared one that discards everything. The process-wide default sits
 * behind a mutex and is handed out as a copy.
 */
#include "slog/slog.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/timefmt.h"
#include "slog/text_handler.h"

namespace slog {

// Names the nearest level at or below l and adds the distance; anything under kDebug counts down
// from it, so two below gives "DEBUG-2". to_string brings the minus sign itself.
std::string LevelString(Level level) {
  const int l = static_cast<int>(level);
  auto named = [](const char* name, int offset) {
    std::string s = name;
    if (offset > 0) s += "+";
    if (offset != 0) s += std::to_string(offset);
    return s;
  };
  if (l < static_cast<int>(Level::kInfo))
    return named("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return named("WARN", l - static_cast<int>(Level::kWarn));
  return named("ERROR", l - static_cast<int>(Level::kError));
}

namespace {

// The shortest text that reads back as `v`, chosen like Go's %v: plain
// notation for decimal exponents from -4 to 5, otherwise d.ddde±XX.
std::string FormatFloat(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as v. Digits and exponent
  // are then taken apart: 1234.5 comes as "1.2345e+03", giving "12345" and 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  const int nd = static_cast<int>(digits.size());
  // 1500000 has exponent 6 and becomes "1.5e+06"; the exponent gets at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    return out + std::to_string(a);
  }
  // 0.0025 has digits "25" and exponent -3, so two zeros follow the point.
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const int dp = exp + 1;  // digits before the point
  // 1500 has digits "15" and four places before the point, so two zeros are added; 1234.5 goes to
  // the split below.
  if (nd <= dp) return out + digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  return out + digits.substr(0, dp) + "." + digits.substr(dp);
}

// A zero value that outlives the call, for the getters that return references.
template <class T>
const T& ZeroOf() {
  static const T zero{};
  return zero;
}

}  // namespace

Value Value::OfGroup(std::vector<Attr> attrs) {
  return Value(std::make_shared<const std::vector<Attr>>(std::move(attrs)));
}

// Like the getters below, answers a value of another kind with a zero value instead of failing.
const std::string& Value::Str() const {
  const auto* p = std::get_if<std::string>(&v_);
  return p ? *p : ZeroOf<std::string>();
}
std::int64_t Value::Int64() const {
  const auto* p = std::get_if<std::int64_t>(&v_);
  return p ? *p : 0;
}
std::uint64_t Value::Uint64() const {
  const auto* p = std::get_if<std::uint64_t>(&v_);
  return p ? *p : 0;
}
bool Value::Bool() const {
  const auto* p = std::get_if<bool>(&v_);
  return p && *p;
}
double Value::Float64() const {
  const auto* p = std::get_if<double>(&v_);
  return p ? *p : 0;
}
std::chrono::nanoseconds Value::Duration() const {
  const auto* p = std::get_if<std::chrono::nanoseconds>(&v_);
  return p ? *p : std::chrono::nanoseconds(0);
}
Value::Time Value::TimeValue() const {
  const auto* p = std::get_if<Time>(&v_);
  return p ? *p : Time();
}
const std::vector<Attr>& Value::Group() const {
  const auto* p = std::get_if<GroupPtr>(&v_);
  return p ? **p : ZeroOf<std::vector<Attr>>();
}

std::string Value::String() const {
  switch (Kind()) {
    case ValueKind::kString:
      return Str();
    case ValueKind::kInt64:
      return std::to_string(Int64());
    case ValueKind::kUint64:
      return std::to_string(Uint64());
    case ValueKind::kBool:
      return Bool() ? "true" : "false";
    case ValueKind::kFloat64:
      return FormatFloat(Float64());
    case ValueKind::kDuration:
      return base::FormatDuration(Duration());
    case ValueKind::kTime:
      return base::FormatRFC3339(TimeValue(), base::TimeFraction::kNanos);
    case ValueKind::kGroup: {
      std::string out = "[";
      for (const Attr& a : Group()) {
        if (out.size() > 1) out += ' ';
        out += a.String();
      }
      return out + "]";
    }
  }
  return {};
}

// A group without attributes does not count as empty here; only an empty string does.
bool Value::IsEmpty() const {
  return Kind() == ValueKind::kString && Str().empty();
}

bool operator==(const Value& a, const Value& b) {
  if (a.Kind() != b.Kind()) return false;
  // Comparing v_ would compare the pointers, so two separate groups with equal attributes would
  // differ.
  if (a.Kind() == ValueKind::kGroup) return a.Group() == b.Group();
  return a.v_ == b.v_;
}

std::optional<Value> Record::Find(std::string_view key) const {
  // Searches `list` from the end, descending into groups whose key and a dot
  // start `k`.
  auto find = [](auto& self, const std::vector<Attr>& list,
                 std::string_view k) -> std::optional<Value> {
    // From the end, so the last of several equal keys wins.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->key == k) return it->value;
      if (it->value.Kind() == ValueKind::kGroup && k.size() > it->key.size() &&
          k.starts_with(it->key) && k[it->key.size()] == '.') {
        // For "tunnel.name" the group "tunnel" is searched for "name"; a miss goes on to earlier
        // attributes, where a group of the same name may hold it.
        if (auto v = self(self, it->value.Group(), k.substr(it->key.size() + 1))) return v;
      }
    }
    return std::nullopt;
  };
  return find(find, attrs, key);
}

namespace {

// Nests the attributes it is given into a group before passing them on.
class GroupingHandler final : public Handler {
 public:
  GroupingHandler(std::shared_ptr<const Handler> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  base::Result<void> Handle(const Record& record) const override {
    // Without attributes the group is left out instead of passed on empty.
    if (record.attrs.empty()) return inner_->Handle(record);
    Record nested{
        record.time, record.level, record.message, {Attr(name_, Value::OfGroup(record.attrs))}};
    return inner_->Handle(nested);
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    if (attrs.empty()) return std::const_pointer_cast<Handler>(shared_from_this());
    // The bound attributes go to the inner handler already grouped, and the new wrapper keeps
    // grouping what comes later. The inner handler thus gets two groups of one name, one bound and
    // one from the record.
    return std::make_shared<GroupingHandler>(
        inner_->WithAttrs({Attr(name_, Value::OfGroup(std::move(attrs)))}), name_);
  }

 private:
  std::shared_ptr<const Handler> inner_;
  std::string name_;
};

// Binding attributes or opening a group changes nothing here, so both return the handler itself.
class NullHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Result<void> Handle(const Record&) const override { return base::Ok(); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::const_pointer_cast<Handler>(shared_from_this());
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::const_pointer_cast<Handler>(shared_from_this());
  }
};

}  // namespace

std::shared_ptr<Handler> Handler::WithGroup(std::string name) const {
  if (name.empty()) return std::const_pointer_cast<Handler>(shared_from_this());
  // The wrapper shares ownership of this handler, which must itself be held by a shared_ptr for
  // shared_from_this to work.
  return std::make_shared<GroupingHandler>(shared_from_this(), std::move(name));
}

std::shared_ptr<Handler> DiscardHandler() {
  static const std::shared_ptr<Handler> discard = std::make_shared<NullHandler>();
  return discard;
}

Logger::Logger() : handler_(DiscardHandler()) {}

Logger::Logger(std::shared_ptr<slog::Handler> handler)
    : handler_(handler ? std::move(handler) : DiscardHandler()) {}

void Logger::LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(r);
}

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

namespace {

struct DefaultLogger {
  std::mutex mu;
  Logger logger{std::make_shared<TextHandler>(stderr)};
};

DefaultLogger& TheDefault() {
  static DefaultLogger* d = new DefaultLogger();  // usable until the very end
  return *d;
}

}  // namespace

Logger Default() {
  auto& d = TheDefault();
  std::lock_guard lock(d.mu);
  // A copy made under the lock: a later SetDefault does not reach loggers already handed out.
  return d.logger;
}

void SetDefault(Logger logger) {
  auto& d = TheDefault();
  std::lock_guard lock(d.mu);
  d.logger = std::move(logger);
}

}  // namespace slog
