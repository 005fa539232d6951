/*
 * Joins several errors into one that keeps them as causes, and searches causes depth first for a
 * shared node, not equal text.
 */
#include "base/error.h"

namespace base {

Error Error::Join(std::vector<Error> errors) {
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return Error(std::move(message), std::move(errors), {});
}

bool Error::Is(const Error& target) const {
  if (SameAs(target)) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace base
