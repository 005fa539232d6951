// A directory of its own for the files one test writes: named after the test
// (and the run's seed, so parallel runs do not meet), empty at the start,
// removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    const auto* info = unit->current_test_info();
    path_ =
        std::filesystem::temp_directory_path() /
        (prefix + "-" + std::to_string(unit->random_seed()) + "-" + (info ? info->name() : "none"));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  operator const std::filesystem::path&() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& leaf) const { return path_ / leaf; }
  std::string Path(const std::string& leaf) const { return (path_ / leaf).string(); }

  // Writes the file byte for byte and returns its path.
  std::string Write(const std::string& leaf, const std::string& text) const {
    const std::string p = Path(leaf);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
