/*
 * Writes configuration files into a per-test temporary directory, hands their paths to Load and
 * compares the result or the full error text. Failures of content, size, file kind and file name
 * are each provoked on their own. The last test turns bare path strings into tunnel names without
 * creating any file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "conf/conf.h"
#include "support/temp_dir.h"

namespace conf {
namespace {

namespace fs = std::filesystem;

class LoadTest : public testing::Test {
 protected:
  // The stream is a temporary that dies at the end of its statement, so the text is flushed and
  // the file closed before the caller gets the path.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  testsupport::TempDir dir_{"conf-load"};
};

const std::string kGood = "[Server]\nURL = https://vpn.example.com\nClient = alice\n";

TEST_F(LoadTest, NameFromFileName) {
  auto c = Load(write("office.conf", kGood));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Name, "office");
  EXPECT_EQ(c->Client, "alice");

  // Just the last extension is dropped: a.b.conf becomes a.b.
  auto dotted = Load(write("a.b.conf", kGood));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->Name, "a.b");
}

TEST_F(LoadTest, Errors) {
  std::string bad = write("bad.conf", kGood + "Transport = H3\n");
  auto parse = Load(bad);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Message(),
            bad + ":4: Transport: unknown transport \"H3\": use auto, h3, h2 or h1");
  // The lineError stays reachable through As although Load has put the path in front of the
  // message.
  EXPECT_NE(parse.error().As<lineError>(), nullptr);

  std::string big = write("big.conf", std::string(70000, '#'));
  auto tooBig = Load(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), big + ": larger than 65536 bytes");

  std::string missing = (dir_ / "missing.conf").string();
  auto notThere = Load(missing);
  ASSERT_FALSE(notThere);
  EXPECT_EQ(notThere.error().Message(), "open " + missing + ": no such file or directory");

  fs::create_directories(dir_ / "dir.conf");
  auto directory = Load((dir_ / "dir.conf").string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), (dir_ / "dir.conf").string() + ": not a regular file");

  // The content is valid, so the name alone can fail: 23 characters against a limit of 15.
  std::string longName = write("a-name-that-is-too-long.conf", kGood);
  auto named = Load(longName);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(),
            longName +
                ": the file name \"a-name-that-is-too-long\" is not a valid tunnel name (1 to 15 "
                "of a-z A-Z 0-9 _ = + . -)");
}

TEST(NameFromPath, Elements) {
  EXPECT_EQ(*NameFromPath("/etc/vesperlin/home.conf"), "home");
  EXPECT_EQ(*NameFromPath("C:\\tunnels\\work.conf"), "work");
  EXPECT_EQ(*NameFromPath("plain"), "plain");
  // Taking the extension off leaves an empty name, which is an error rather than an empty result.
  EXPECT_FALSE(NameFromPath("/etc/.conf"));
  EXPECT_FALSE(NameFromPath(""));
}

}  // namespace
}  // namespace conf
