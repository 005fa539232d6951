/*
 * Stores finished records in a Store that a recorder shares with the handlers derived from it, so
 * a test can query the one it created while the code under test logs through others. WithAttrs and
 * WithGroup copy levels_ and leave the original as it was; Handle folds that stack into nested
 * groups. One mutex guards the records, and each new one wakes the waiters in WaitFor.
 */
#include "slog/recorder.h"

namespace slog {

// Starts with one unnamed scope, since Handle and WithAttrs use levels_.back().
Recorder::Recorder(Level level)
    : store_(std::make_shared<Store>()), level_(level), levels_{Scope{}} {}

Recorder::Recorder(std::shared_ptr<Store> store, Level level, std::vector<Scope> levels)
    : store_(std::move(store)), level_(level), levels_(std::move(levels)) {}

bool Recorder::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(level_);
}

base::Result<void> Recorder::Handle(const Record& record) const {
  // Innermost group first: its bound attributes, then the record's; each
  // enclosing scope gets them as one group after its own bound attributes.
  std::vector<Attr> attrs = levels_.back().attrs;
  attrs.insert(attrs.end(), record.attrs.begin(), record.attrs.end());
  for (std::size_t i = levels_.size() - 1; i > 0; --i) {
    std::vector<Attr> outer = levels_[i - 1].attrs;
    // An empty group is left out. With a bound, then group g opened, then b bound, a record
    // carrying c ends up as a, g=[b, c].
    if (!attrs.empty()) outer.emplace_back(levels_[i].group, Value::OfGroup(std::move(attrs)));
    attrs = std::move(outer);
  }
  {
    std::lock_guard lock(store_->mu);
    store_->records.push_back(Record{record.time, record.level, record.message, std::move(attrs)});
  }
  // Called with the mutex released, so a woken waiter can take it at once.
  store_->cv.notify_all();
  return base::Ok();
}

std::shared_ptr<Handler> Recorder::WithAttrs(std::vector<Attr> attrs) const {
  auto levels = levels_;
  auto& bound = levels.back().attrs;
  bound.insert(bound.end(), std::make_move_iterator(attrs.begin()),
               std::make_move_iterator(attrs.end()));
  return std::shared_ptr<Recorder>(new Recorder(store_, level_, std::move(levels)));
}

std::shared_ptr<Handler> Recorder::WithGroup(std::string name) const {
  auto levels = levels_;
  if (!name.empty()) levels.push_back(Scope{std::move(name), {}});
  return std::shared_ptr<Recorder>(new Recorder(store_, level_, std::move(levels)));
}

std::vector<Record> Recorder::Records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::vector<Record> Recorder::Find(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lock(store_->mu);
  for (const Record& r : store_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::optional<Record> Recorder::WaitFor(std::string_view message,
                                        std::chrono::steady_clock::duration timeout) const {
  std::optional<Record> found;
  auto seen = [&] {
    for (const Record& r : store_->records) {
      if (r.message == message) {
        // A copy, so it outlives the lock and a later Clear.
        found = r;
        return true;
      }
    }
    return false;
  };
  std::unique_lock lock(store_->mu);
  // The condition is tested before the first sleep, so a record logged earlier is found at once.
  store_->cv.wait_for(lock, timeout, seen);
  return found;
}

void Recorder::Clear() const {
  std::lock_guard lock(store_->mu);
  store_->records.clear();
}

}  // namespace slog
