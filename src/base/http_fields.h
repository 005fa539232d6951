// Checks of the header fields a peer sends, the same for HTTP/2 and HTTP/3:
// the fields of one header block are given one by one, and the first that
// breaks a rule names the reason.
//   - name and value sizes add up, with 32 bytes of overhead per field, to
//     no more than the limit of the header list;
//   - pseudo-header fields (":status") come before every regular field;
//   - a regular name is a non-empty token in lower case;
//   - a value holds no control characters other than horizontal tab.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class FieldChecker {
 public:
  explicit FieldChecker(std::size_t maxListSize) : maxListSize_(maxListSize) {}

  // Nothing when the field is acceptable; otherwise why not, such as
  // "invalid header field name \"a b\"".
  std::optional<std::string> Add(std::string_view name, std::string_view value);
  // Starts a new header block.
  void Reset();

 private:
  std::size_t maxListSize_;
  std::size_t listSize_ = 0;
  bool sawRegular_ = false;
};

}  // namespace base
