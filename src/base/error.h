// Error values: a message, the errors it wraps, and an optional typed detail.
//
// Copies of an Error share one node, so a sentinel error defined once keeps
// its identity however often it is copied; Is() looks for it through every
// wrapped cause, As<T>() finds the nearest detail of type T.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : Error(std::move(message), {}, {}) {}

  // An error with a typed detail that callers can find with As<T>().
  template <class T>
  static Error WithDetail(std::string message, T detail, std::vector<Error> causes = {}) {
    return Error(std::move(message), std::move(causes), std::any(std::move(detail)));
  }
  // An error whose message is given in full and which keeps the causes for Is/As.
  static Error Wrapping(std::string message, std::vector<Error> causes) {
    return Error(std::move(message), std::move(causes), {});
  }
  // The errors as one, their messages one per line; it wraps all of them.
  static Error Join(std::vector<Error> errors);

  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The nearest detail of type T in this error or the errors it wraps.
  template <class T>
  const T* As() const {
    if (const T* d = std::any_cast<T>(&node_->detail)) return d;
    for (const Error& c : node_->causes) {
      if (const T* d = c.As<T>()) return d;
    }
    return nullptr;
  }

  // Same node: a copy of the same error value.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any detail;
  };
  Error(std::string message, std::vector<Error> causes, std::any detail)
      : node_(std::make_shared<const Node>(
            Node{std::move(message), std::move(causes), std::move(detail)})) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// The success value of Result<void>.
inline Result<void> Ok() {
  return {};
}

}  // namespace base
