// The two presentation operations the controller needs before the view
// package provides them: the check of an edited configuration before it is
// saved, and the log as text lines. Same behaviour as the view's; the
// controller switches to view::Prepare and view::LogLines when those exist
// and this file goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ringlog/ringlog.h"
#include "view/entry.h"

namespace controller::pending {

// The trimmed, valid name and the configuration printed again with the
// typed password (if any) in it; a new tunnel must end up with a password.
base::Result<view::Edit> Prepare(std::string_view name, std::string_view text,
                                 std::string_view password, bool create);

// One line per record: local date and time, level, message and attributes.
std::string LogLines(const std::vector<ringlog::Record>& records);

}  // namespace controller::pending
