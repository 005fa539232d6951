// The system resolver, on names that never leave the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "helpers.h"

namespace enginetest {
namespace {

TEST(LookupIP, LocalNamesAndLiterals) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto local = engine::LookupIP(ctx, "localhost");
  ASSERT_TRUE(local) << local.error().Message();
  // Either loopback address will do, because machines differ in which families they list for
  // localhost.
  EXPECT_THAT(*local,
              testing::AnyOf(testing::Contains(A("127.0.0.1")), testing::Contains(A("::1"))));
  // A literal must come back as itself and nothing else, with no second address added.
  auto literal = engine::LookupIP(ctx, "::1");
  ASSERT_TRUE(literal) << literal.error().Message();
  EXPECT_THAT(*literal, testing::ElementsAre(A("::1")));
  cancel();
}

}  // namespace
}  // namespace enginetest
