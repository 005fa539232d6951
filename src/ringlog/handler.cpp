/*
 * Turns slog records into ring records and passes the originals on to an optional next handler.
 * WithAttrs and WithGroup leave the handler unchanged and return a new one on the same ring, so
 * derived loggers share the ring but not their bound pairs or prefix. Bound attributes are
 * flattened when they are bound, so a group opened later does not rename them.
 */
#include <utility>

#include "ringlog/ringlog.h"

namespace ringlog {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends the text pairs of one attribute: groups open a dotted prefix, every
// other value is its ordinary text (times in RFC 3339 with nanoseconds).
void flatten(Pairs& out, const std::string& prefix, const slog::Attr& a) {
  if (a.key.empty() && a.value.IsEmpty()) return;
  if (a.value.Kind() == slog::ValueKind::kGroup) {
    // A group without a key adds its members at the current level. With prefix "http.", group
    // "req" and member "id" give "http.req.id".
    const std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const slog::Attr& member : a.value.Group()) flatten(out, inner, member);
    return;
  }
  out.emplace_back(prefix + a.key, a.value.String());
}

}  // namespace

class ringHandler final : public slog::Handler {
 public:
  ringHandler(std::shared_ptr<Ring> ring, std::shared_ptr<slog::Handler> next, Pairs attrs,
              std::string prefix)
      : ring_(std::move(ring)),
        next_(std::move(next)),
        attrs_(std::move(attrs)),
        prefix_(std::move(prefix)) {}

  bool Enabled(slog::Level level) const override {
    // The next handler's level also decides for the ring: if it refuses info, info records are not
    // offered to the ring either. Handle itself does not check the level.
    if (next_) return next_->Enabled(level);
    return level >= slog::Level::kInfo;
  }

  base::Result<void> Handle(const slog::Record& record) const override {
    Record kept;
    kept.Time = record.time;
    kept.Level = record.level;
    kept.Msg = record.message;
    if (!attrs_.empty() || !record.attrs.empty()) {
      Pairs pairs = attrs_;
      for (const slog::Attr& a : record.attrs) flatten(pairs, prefix_, a);
      auto map = std::make_shared<AttrMap>();
      // Bound pairs come first, so on equal dotted keys the record's own attribute replaces the
      // bound one.
      for (auto& [k, v] : pairs) (*map)[std::move(k)] = std::move(v);
      kept.Attrs = std::move(map);
    }
    // Stored before forwarding, so a failure of the next handler does not lose the record from the
    // ring.
    ring_->add(std::move(kept));
    if (next_) return next_->Handle(record);
    return base::Ok();
  }

  std::shared_ptr<slog::Handler> WithAttrs(std::vector<slog::Attr> attrs) const override {
    Pairs bound = attrs_;
    for (const slog::Attr& a : attrs) flatten(bound, prefix_, a);
    // The attributes are moved only after the loop has flattened them. The next handler receives
    // them unflattened.
    auto next = next_ ? next_->WithAttrs(std::move(attrs)) : nullptr;
    return std::make_shared<ringHandler>(ring_, std::move(next), std::move(bound), prefix_);
  }

  std::shared_ptr<slog::Handler> WithGroup(std::string name) const override {
    if (name.empty()) return std::const_pointer_cast<slog::Handler>(shared_from_this());
    auto next = next_ ? next_->WithGroup(name) : nullptr;
    return std::make_shared<ringHandler>(ring_, std::move(next), attrs_, prefix_ + name + ".");
  }

 private:
  std::shared_ptr<Ring> ring_;
  std::shared_ptr<slog::Handler> next_;
  Pairs attrs_;
  std::string prefix_;
};

std::shared_ptr<slog::Handler> Ring::Handler(std::shared_ptr<slog::Handler> next) const {
  // The handler shares ownership, so the ring lives as long as any logger writes to it.
  return std::make_shared<ringHandler>(std::const_pointer_cast<Ring>(shared_from_this()),
                                       std::move(next), Pairs{}, std::string());
}

}  // namespace ringlog
