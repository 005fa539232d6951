/*
 * Checks parseFlags on argument lists alone: one combined call covers the accepted spellings, and
 * a table pairs each rejected list with its exact error message.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(ParseFlags, FormsAndErrors) {
  // One and two dashes are mixed, as are values after = and in the next argument; the bare
  // -service must not take --dir as its value.
  auto o = parseFlags({"-service", "--dir", "/d", "-v=true", "-pprof=127.0.0.1:6060", "-socket",
                       "/tmp/s", "-quiet=false"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->service);
  EXPECT_EQ(o->dir, "/d");
  EXPECT_TRUE(o->verbose);
  EXPECT_EQ(o->pprof, "127.0.0.1:6060");
  EXPECT_EQ(o->socket, "/tmp/s");
  EXPECT_FALSE(o->quiet);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v"},
      {{"-service", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace app
