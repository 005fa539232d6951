// A store on a fresh temporary directory, sealing under a fixed test key so
// that the store's logic runs the same on every platform.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "confstore/confstore.h"

namespace confstore {

namespace fs = std::filesystem;

// All bytes of the key are equal, so the same fill gives the same key again and a test can reopen
// a store whose files were sealed earlier.
inline SealingKey TestKey(std::uint8_t fill) {
  SealingKey k;
  k.fill(fill);
  return k;
}

// Goes through Parse so that the values have passed the format's own checks. The client is pasted
// into the text and must therefore fit on one line.
inline conf::Config SampleConfig(const std::string& name, const std::string& client = "alice") {
  auto c = conf::Parse("[Server]\nURL = https://vpn.example.com\nClient = " + client +
                       "\nPassword = s3cret\n");
  EXPECT_TRUE(c) << c.error().Message();
  // Set afterwards, since the text has no key for the name.
  c->Name = name;
  return *c;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two random numbers keep test processes that run at the same time apart. The store gets a
    // subdirectory, which leaves room beside it for files such as the sealing key.
    root_ = fs::temp_directory_path() / ("confstore-" + std::to_string(std::random_device{}()) +
                                         std::to_string(std::random_device{}()));
    dir_ = root_ / "configurations";
    auto s = Open(dir_.string(), KeySealer(TestKey(7)));
    ASSERT_TRUE(s) << s.error().Message();
    store_.emplace(std::move(*s));
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const Store& store() const { return *store_; }
  fs::path at(const std::string& leaf) const { return dir_ / leaf; }
  // Goes past the store and its sealing, so a test can plant content of its own.
  void write(const std::string& leaf, const std::string& content) const {
    std::ofstream(at(leaf), std::ios::binary) << content;
  }
  std::string read(const std::string& leaf) const {
    std::ifstream in(at(leaf), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks at the entry itself and not at a link's target, so a dangling symbolic link counts as
  // present.
  bool has(const std::string& leaf) const { return fs::exists(fs::symlink_status(at(leaf))); }
  void save(const std::string& name) const {
    auto r = store().Save(SampleConfig(name));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The directory's entry names, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Tells whether an unfinished write has left its temporary file in the store's directory.
  bool anyTemp() const {
    for (const auto& n : entries()) {
      if (n.starts_with(".tmp-")) return true;
    }
    return false;
  }

  fs::path root_, dir_;
  // Optional because a Store comes out of Open, which runs only in SetUp, after the fixture has
  // been constructed.
  std::optional<Store> store_;
};

}  // namespace confstore
