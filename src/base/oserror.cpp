#include "base/oserror.h"

#include <cctype>

#include "base/fmt.h"

namespace base {
namespace {

// The category's text as a phrase: Windows ends its texts with ".\r\n".
std::string phrase(const std::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string ErrnoText(int code) {
  // The generic category's text is strerror's, obtained in a thread-safe way
  // on every platform.
  return phrase(std::error_code(code, std::generic_category()));
}

Error ErrnoError(int code) {
  return Error::WithDetail(ErrnoText(code), OSError{code});
}

Error ErrnoError(std::string_view op, int code) {
  return SystemError(op, std::error_code(code, std::generic_category()));
}

Error SystemError(std::error_code ec) {
  return Error::WithDetail(phrase(ec), OSError{ec.value()});
}

Error SystemError(std::string_view op, std::error_code ec) {
  return Error::WithDetail(Sprintf("%s: %s", op, phrase(ec)), OSError{ec.value()});
}

}  // namespace base
