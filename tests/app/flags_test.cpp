#include "app/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace app {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Usage, HeaderThenEntriesInAlphabeticalOrder) {
  const auto got = lines(usageText());
  // Entries whose start is longer than four characters put the help on the next line.
  const std::vector<std::string> longEntries = {
      "  -dir string",     "  -install-service", "  -pprof string", "  -quiet",
      "  -service",        "  -socket string",   "  -tray",         "  -uninstall-service",
      "  -update-service", "  -user string",
  };
  ASSERT_EQ(got.size(), 3 + 2 * longEntries.size() + 1);
  EXPECT_EQ(got[0], "Usage: Vesperlin.exe [-install-service | -uninstall-service] [flags]");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], "Without flags, starts the Vesperlin app. Flags:");
  for (size_t k = 0; k < longEntries.size(); ++k) {
    EXPECT_EQ(got[3 + 2 * k], longEntries[k]);
    EXPECT_EQ(got[4 + 2 * k].rfind("    \t", 0), 0u) << got[4 + 2 * k];
  }
  EXPECT_EQ(got.back(), "  -v\tdebug logging (service)");
}

TEST(Usage, EveryFlagShowsItsHelp) {
  const std::string text = usageText();
  ASSERT_EQ(flagSpecs().size(), 11u);
  for (const auto& f : flagSpecs()) {
    EXPECT_NE(text.find("\t" + std::string(f.help) + "\n"), std::string::npos) << f.name;
  }
  EXPECT_NE(text.find("\n  -dir string\n    \tconfiguration directory (default "
                      "%ProgramFiles%\\vesperlin\\Data\\Configurations)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace app
