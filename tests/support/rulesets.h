// Rule sets from rule texts in tests. The texts are the test's own, so one
// that does not parse fails the test (and gives no set).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rules/rules.h"

namespace testrules {

inline std::shared_ptr<const rules::Set> Set(const std::string& text) {
  auto p = rules::Parse(text);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? p->Set : nullptr;
}

}  // namespace testrules
