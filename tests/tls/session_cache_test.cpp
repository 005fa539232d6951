#include "tls/session_cache.h"

#include <gtest/gtest.h>

namespace tls {
namespace {

std::vector<std::uint8_t> B(std::uint8_t v) {
  return {v};
}

TEST(SessionCache, DropsTheLeastRecentlyUsedEntry) {
  SessionCache c(2);
  c.Put("a", B(1));
  c.Put("b", B(2));
  EXPECT_EQ(c.Get("a"), B(1));  // a is now the most recent
  c.Put("c", B(3));             // b goes
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("a"), B(1));
  EXPECT_EQ(c.Get("c"), B(3));
  c.Put("a", B(4));  // replacing keeps one entry per key
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Get("a"), B(4));
}

}  // namespace
}  // namespace tls
