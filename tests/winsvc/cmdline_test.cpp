/*
 * Checks both directions between a Windows command line and its words, and between the service's
 * options and its arguments. SplitCommandLine is tested against fixed tables and limits, then
 * against the output of base::JoinCommandLine, which it must undo. Args turns options into the
 * words that start the service, and keptOptions reads options back out of such words. The tables
 * print the failing line where the row alone would not identify it.
 */
#include "winsvc/cmdline.h"

#include <gtest/gtest.h>

#include "base/cmdline.h"
#include "confstore/confstore.h"
#include "winsvc/winsvc.h"

namespace winsvc {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string line;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t", {}},
      {R"(C:\x\vesperlin.exe -service)", {R"(C:\x\vesperlin.exe)", "-service"}},
      // The program: quotes without escapes, backslashes kept.
      {R"("C:\Program Files\vesperlin\vesperlin.exe" -service -dir "D:\my dir")",
       {R"(C:\Program Files\vesperlin\vesperlin.exe)", "-service", "-dir", R"(D:\my dir)"}},
      {R"("C:\dir\\" a)", {R"(C:\dir\\)", "a"}},
      {R"("unterminated program)", {"unterminated program"}},
      // Backslashes: literal unless before a quote.
      {R"(p a\\b a\\\"b "a\\" "a\\\"")", {"p", R"(a\\b)", R"(a\"b)", R"(a\)", R"(a\")"}},
      {R"(p "" "a""b" x"y z"w)", {"p", "", R"(a"b)", "xy zw"}},
      {"p\t a  \t b ", {"p", "a", "b"}},
      {R"(p "open quote to the end)", {"p", "open quote to the end"}},
  };
  for (const Case& c : cases) {
    auto got = SplitCommandLine(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(SplitCommandLine, Bounds) {
  // A single long word, so the length limit is what rejects it and not the word count.
  EXPECT_FALSE(SplitCommandLine(std::string(kMaxCommandLine + 1, 'a')));
  std::string many = "p";
  // Makes kMaxWords + 1 words counting the leading p. Cutting the last two characters removes one
  // " w" and lands exactly on the limit.
  for (std::size_t i = 0; i < kMaxWords; ++i) many += " w";
  auto got = SplitCommandLine(many);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "more than 256 words");
  many.resize(many.size() - 2);
  ASSERT_TRUE(SplitCommandLine(many));
  EXPECT_EQ(SplitCommandLine(many)->size(), kMaxWords);
}

TEST(QuoteArg, RoundTripsThroughSplit) {
  // The words are those that quoting can easily damage: empty, with spaces or tabs, with quotes,
  // or ending in backslashes. The path comes first because the first word is split by the
  // program's own rule.
  const Words words = {R"(C:\Program Files\vesperlin\vesperlin.exe)",
                       "-service",
                       "",
                       "two words",
                       R"(say "hi")",
                       R"(trailing\)",
                       R"(trailing space\ )",
                       R"(\\server\share\)",
                       R"(a\\"b)",
                       "tab\there"};
  const std::string line = base::JoinCommandLine(words);
  EXPECT_EQ(base::QuoteArg("plain"), "plain");
  EXPECT_EQ(base::QuoteArg(""), R"("")");
  // The final backslash is doubled, or it would escape the closing quote.
  EXPECT_EQ(base::QuoteArg(R"(a b\)"), R"("a b\\")");
  EXPECT_EQ(base::QuoteArg(R"(a"b)"), R"("a\"b")");
  auto back = SplitCommandLine(line);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, words) << line;
}

TEST(Args, ServiceCommandLine) {
  struct Case {
    Options o;
    Words want;
  };
  const std::string def = confstore::DefaultDir();
  // A directory equal to the default is left out just like an unset one. Pipe adds no words, and
  // the Role words go in front of -service.
  const Case cases[] = {
      {{}, {"-service"}},
      {{.Dir = def}, {"-service"}},
      {{.Dir = R"(D:\conf)", .Verbose = true}, {"-service", "-dir", R"(D:\conf)", "-v"}},
      {{.Pipe = R"(\\.\pipe\other)", .Pprof = "127.0.0.1:6060"},
       {"-service", "-pprof", "127.0.0.1:6060"}},
      {{.Dir = "d", .Verbose = true, .Pprof = "[::1]:1", .Role = {"-role", "x"}},
       {"-role", "x", "-service", "-dir", "d", "-v", "-pprof", "[::1]:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Args(c.o), c.want);
}

TEST(KeptOptions, KeepsDirVerbosePprofAndPipe) {
  struct Case {
    Words words;
    std::string dir, pipe, pprof;
    bool verbose;
  };
  // One or two dashes are accepted, and -socket fills Pipe. Names must match exactly, so
  // -dir=ignored and -verbose are passed over. A flag that needs a value takes the next word
  // whatever it is: in "-dir -v" the directory is "-v" and verbose stays false.
  const Case cases[] = {
      {{}, "", "", "", false},
      {{"-service", "-dir", "D", "-v", "-pprof", "127.0.0.1:1"}, "D", "", "127.0.0.1:1", true},
      {{"--dir", "D", "--v", "--socket", "P", "--pprof", "A"}, "D", "P", "A", true},
      {{"-role", "x", "-service", "-tray", "stray", "-dir=ignored", "-verbose"}, "", "", "", false},
      {{"-v", "-dir"}, "", "", "", true},  // a flag without its value at the end
      {{"-dir", "-v"}, "-v", "", "", false},
  };
  for (const Case& c : cases) {
    const Options o = keptOptions(c.words);
    EXPECT_EQ(o.Dir, c.dir);
    EXPECT_EQ(o.Pipe, c.pipe);
    EXPECT_EQ(o.Pprof, c.pprof);
    EXPECT_EQ(o.Verbose, c.verbose);
    EXPECT_TRUE(o.Role.empty());
  }
}

}  // namespace
}  // namespace winsvc
