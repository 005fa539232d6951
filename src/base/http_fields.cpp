/*
 * Judges header fields one at a time, keeping only a running size and whether a regular field was
 * seen, so the block need not be stored. Both carry on after a refusal, so Reset must run before
 * the next block.
 */
#include "base/http_fields.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace base {
namespace {

// Per-field overhead in the size of a header list.
constexpr std::size_t kFieldOverhead = 32;

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Field names travel in lower case.
    if ((c >= 'A' && c <= 'Z') || !IsTokenChar(c)) return false;
  }
  return true;
}

bool validValue(std::string_view value) {
  for (unsigned char c : value) {
    // Bytes from 0x80 up pass because c is unsigned; as a negative char they would fall below
    // 0x20.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> FieldChecker::Add(std::string_view name, std::string_view value) {
  // For example, :status with 200 counts 7 + 3 + 32 = 42 bytes.
  listSize_ += name.size() + value.size() + kFieldOverhead;
  if (listSize_ > maxListSize_) {
    return Sprintf("header list larger than the limit of %d bytes", maxListSize_);
  }
  if (!name.empty() && name[0] == ':') {
    if (sawRegular_) return Sprintf("pseudo-header field %q after regular fields", name);
  } else {
    sawRegular_ = true;
    if (!validName(name)) return Sprintf("invalid header field name %q", name);
  }
  if (!validValue(value)) return Sprintf("invalid header field value for %q", name);
  return std::nullopt;
}

void FieldChecker::Reset() {
  listSize_ = 0;
  sawRegular_ = false;
}

}  // namespace base
