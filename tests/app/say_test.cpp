/*
 * Runs say() with recording callbacks and checks which single output it picks and the exact text
 * that output gets.
 */
#include "app/say.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

TEST(Say, ConsoleOrMessageBox) {
  // Console text ends in exactly one newline, so "usage\n\n" becomes "usage\n" and an empty text
  // becomes "\n"; a message box gets the text with its trailing newlines removed.
  struct Case {
    bool console;
    std::string text;
    bool isError;
    std::string shown;
  } cases[] = {
      {true, "usage\n\n", false, "out: usage\n"},
      {true, "bad flag\n\nusage\n", true, "err: bad flag\n\nusage\n"},
      {true, "", false, "out: \n"},
      {false, "usage\n\n", false, "box info: usage"},
      {false, "failed\n", true, "box error: failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> shown;
    sayOps ops{
        [&] { return c.console; },
        [&](std::string_view t, bool e) {
          shown.push_back(std::string(e ? "box error: " : "box info: ") + std::string(t));
        },
        [&](std::string_view t, bool e) {
          shown.push_back(std::string(e ? "err: " : "out: ") + std::string(t));
        },
    };
    say(ops, c.text, c.isError);
    EXPECT_EQ(shown, std::vector<std::string>{c.shown}) << c.text;
  }
}

}  // namespace
}  // namespace app
