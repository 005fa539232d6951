// Errors made from the operating system's error numbers (errno, and on
// Windows the codes of Win32 and Winsock). The system's text ends the message
// with its first letter in lower case and without a final full stop, so it
// reads like the rest of the message: "open /x: no such file or directory".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace base {

// The system's error number behind an error, found with As<OSError>().
struct OSError {
  int code;
};

// The C library's text for errno value `code`, first letter in lower case.
std::string ErrnoText(int code);

// The text alone, or "op: text"; both carry OSError{code}.
Error ErrnoError(int code);
Error ErrnoError(std::string_view op, int code);

// "op: text" for an error code of any category (std::filesystem's, or
// Win32's through std::system_category()); carries OSError{ec.value()}.
Error SystemError(std::string_view op, std::error_code ec);
// The text alone, carrying OSError{ec.value()}.
Error SystemError(std::error_code ec);

// "op: text" for the calling thread's last system error: errno, or
// GetLastError() on Windows. Call it before anything else can change that.
Error LastError(std::string_view op);

}  // namespace base
