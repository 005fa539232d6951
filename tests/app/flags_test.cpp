/*
 * Pins down the app's command line: the usage text, the accepted spellings of flags, the failure
 * messages and the help request. parseFlags takes the words, an optional string for its output and
 * an optional flag table. Tests that pass windowsFlags() check the Windows set on whatever system
 * they are built for, while those that pass no table get the build's own. Parsed options and
 * errors come back in the result, so the tests share no state beyond the constant usage text.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// Compared byte for byte, including the tabs. Flags stand in order of name, text flags show
// "string" after the name, and the one-letter -v has its help on the same line.
const char kWindowsUsage[] =
    "Usage: Vesperlin.exe [-install-service | -uninstall-service] [flags]\n"
    "\n"
    "Without flags, starts the Vesperlin app. Flags:\n"
    "  -dir string\n"
    "    \tconfiguration directory (default %ProgramFiles%\\vesperlin\\Data\\Configurations)\n"
    "  -install-service\n"
    "    \tinstall and start the service, with -dir and -v (as Administrator)\n"
    "  -pprof string\n"
    "    \tserve the runtime profiling endpoints on this loopback address for debugging "
    "(host:port, for example 127.0.0.1:6060); with -install-service the service does so\n"
    "  -quiet\n"
    "    \tno message when -install-service, -update-service or -uninstall-service succeeds\n"
    "  -service\n"
    "    \trun as the service (the service manager does this)\n"
    "  -tray\n"
    "    \tstart the app in the notification area, without its window (at sign-in)\n"
    "  -uninstall-service\n"
    "    \tstop and remove the service and its copy of the program (as Administrator); "
    "configurations stay\n"
    "  -update-service\n"
    "    \thave the service run a copy of this program, keeping its settings (as "
    "Administrator)\n"
    "  -user string\n"
    "    \tSID of the user to admit when installing (default: the current user)\n"
    "  -v\tdebug logging (service)\n";

// The text and the table have different orders, so both are checked: -dir is listed first in the
// usage but stands fifth in the table.
TEST(Usage, WindowsTextWordForWord) {
  EXPECT_EQ(usageText(windowsFlags()), kWindowsUsage);
  std::vector<std::string_view> names;
  for (const auto& f : windowsFlags()) names.push_back(f.name);
  // Registration order, which is also the order of the options record.
  EXPECT_EQ(names, (std::vector<std::string_view>{"service", "install-service", "update-service",
                                                  "uninstall-service", "dir", "v", "pprof", "user",
                                                  "tray", "quiet"}));
}

// Uses the build's default table. On Windows parsing stops at the unknown -socket and never
// reaches "/s"; elsewhere the flag is listed and takes "/s" as its value.
TEST(Usage, SocketFlagOnlyOnLinux) {
  const std::string usage = usageText();
#ifdef _WIN32
  EXPECT_EQ(usage, kWindowsUsage);
  auto o = parseFlags({"-socket", "/s"}, nullptr);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "flag provided but not defined: -socket");
#else
  EXPECT_NE(usage.find("\n  -socket string\n    \tcontrol socket of the service"),
            std::string::npos);
  auto o = parseFlags({"-service", "-socket", "/s"}, nullptr);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->socket, "/s");
#endif
}

// Mixes one and two dashes, and values given as the next word or after "=". A boolean flag takes a
// value only after "=", so the bare -v leaves the word behind it alone.
TEST(ParseFlags, Forms) {
  auto o = parseFlags({"--dir", "D", "-v", "-pprof=localhost:6060", "--user=S-1-5-21-1", "-tray=T",
                       "-quiet=0", "-install-service=true"},
                      nullptr, windowsFlags());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->dir, "D");
  EXPECT_TRUE(o->verbose);
  EXPECT_EQ(o->pprof, "localhost:6060");
  EXPECT_EQ(o->user, "S-1-5-21-1");
  EXPECT_TRUE(o->tray);
  EXPECT_FALSE(o->quiet);
  EXPECT_TRUE(o->install);
  EXPECT_FALSE(o->service || o->update || o->uninstall);

  // A text flag takes the next argument whatever it looks like; "=" may give
  // an empty value; a later flag wins.
  o = parseFlags({"-dir", "-v", "-user=", "-dir=x", "-dir", "y"}, nullptr, windowsFlags());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->dir, "y");
  // The first -dir took "-v" as its value, so debug logging was never switched on; dir went from
  // "-v" to "x" to "y".
  EXPECT_FALSE(o->verbose);
  EXPECT_EQ(o->user, "");

  // Other words are refused: "yes" is among the failures below.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto b = parseFlags({std::string("-v=") + yes}, nullptr);
    ASSERT_TRUE(b) << yes;
    EXPECT_TRUE(b->verbose) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The leading -v sets the flag first, so a false result proves that the second one cleared it
    // and is not just the default.
    auto b = parseFlags({"-v", std::string("-v=") + no}, nullptr);
    ASSERT_TRUE(b) << no;
    EXPECT_FALSE(b->verbose) << no;
  }
}

// Each failure: its message, and what the parser wrote (its complaint line
// and the usage, or nothing for the checks after parsing).
TEST(ParseFlags, Failures) {
  const std::string usage = usageText(windowsFlags());
  // Messages name a flag with one dash even when two were typed, as with --socket=x. The first
  // word that is not a flag ends parsing: in "-v a -b c" the unknown -b is a leftover, not a
  // complaint. A lone "-" ends it too and stays among the leftovers, while "--" ends it and is
  // dropped.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool complaint;  // the parser wrote the message and the usage
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus", true},
      {{"-v", "--socket=x"}, "flag provided but not defined: -socket", true},
      {{"-dir"}, "flag needs an argument: -dir", true},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v", true},
      {{"-quiet="}, "invalid boolean value \"\" for -quiet", true},
      {{"---v"}, "bad flag syntax: ---v", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
      {{"-install-service", "extra"}, "unexpected arguments: [extra]", false},
      {{"-v", "a", "-b", "c"}, "unexpected arguments: [a -b c]", false},
      {{"--", "-v"}, "unexpected arguments: [-v]", false},
      {{"-", "-v"}, "unexpected arguments: [- -v]", false},
      {{"-pprof", "192.0.2.1:6060"},
       "-pprof: pprof address \"192.0.2.1:6060\": not a loopback address",
       false},
      {{"-pprof", "6060"},
       "-pprof: pprof address \"6060\": address 6060: missing port in address",
       false},
      {{"-install-service", "-uninstall-service"},
       "-service, -install-service, -update-service and -uninstall-service exclude each other",
       false},
      {{"-service", "-update-service=1"},
       "-service, -install-service, -update-service and -uninstall-service exclude each other",
       false},
      // The checks run in order: leftovers, then the address, then exclusion.
      {{"-install-service", "-uninstall-service", "-pprof=192.0.2.1:1", "x"},
       "unexpected arguments: [x]",
       false},
      {{"-install-service", "-uninstall-service", "-pprof=192.0.2.1:1"},
       "-pprof: pprof address \"192.0.2.1:1\": not a loopback address",
       false},
  };
  for (const auto& c : cases) {
    std::string out;
    auto r = parseFlags(c.args, &out, windowsFlags());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    // A caller tells a request for help from a real failure by this error, so no failure here may
    // match it.
    EXPECT_FALSE(r.error().Is(kHelpRequested));
    // Exact match: either the message, a newline and the whole usage, or nothing at all.
    EXPECT_EQ(out, c.complaint ? c.message + "\n" + usage : "") << c.message;
    // Without a writer the same failure, nothing written anywhere.
    auto quiet = parseFlags(c.args, nullptr, windowsFlags());
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().Message(), c.message);
  }
}

// Covers the host name, bracketed IPv6, a loopback address other than the usual one, and port 0.
// The text is kept as typed, not normalised.
TEST(ParseFlags, LoopbackProfilingAddressesPass) {
  for (const char* addr : {"localhost:6060", "127.0.0.1:6060", "[::1]:6060", "127.9.9.9:0"}) {
    auto o = parseFlags({"-pprof", addr}, nullptr);
    ASSERT_TRUE(o) << addr << ": " << o.error().Message();
    EXPECT_EQ(o->pprof, addr);
  }
}

TEST(ParseFlags, HelpWritesTheUsageAlone) {
  // Help is recognised in either dash form and even with a value. It stops the parser at once, so
  // the -bogus behind it is never reported.
  for (const char* h : {"-h", "-help", "--help", "--h", "-h=1"}) {
    std::string out;
    auto r = parseFlags({"-v", h, "-bogus"}, &out, windowsFlags());
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(r.error().Is(kHelpRequested)) << h;
    // Unlike a failure, help puts no complaint line before the usage.
    EXPECT_EQ(out, kWindowsUsage) << h;
  }
}

}  // namespace
}  // namespace app
