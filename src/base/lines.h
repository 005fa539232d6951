// Splitting a text into lines the way a line reader does: LF ends a line, a
// CR right before it is dropped, and a last line without LF still counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace base {

// "line too long": a line is longer than the reader accepts.
extern const Error kLineTooLong;

class LineReader {
 public:
  // Lines of up to maxLen bytes (not counting the LF) are accepted.
  LineReader(std::string_view text, std::size_t maxLen) : rest_(text), maxLen_(maxLen) {}

  // The next line, without its line end. False at the end of the text, or
  // when the next line is too long (err is then kLineTooLong).
  bool Next(std::string_view& line, std::optional<Error>& err);

 private:
  std::string_view rest_;
  std::size_t maxLen_;
};

}  // namespace base
