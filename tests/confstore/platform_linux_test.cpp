/*
 * Covers the store's behaviour on Linux: the sealing key file next to the directory, the modes of
 * what is written, and what remains when a process dies while saving. The first test opens the
 * store without a sealer and so gets the platform's own; the others use the fixture's fixed key.
 * The last test forks a child that saves without end and reports through a pipe, and the parent
 * kills it and compares the reports with what a fresh Open finds.
 */
#if defined(__linux__)

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "base/strings.h"
#include "confstore/confstore.h"
#include "fixture.h"

namespace confstore {
namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and drops the file type that st_mode also carries.
  return st.st_mode & 07777;
}

class PlatformStoreTest : public StoreTest {};

TEST_F(PlatformStoreTest, SealsUnderAKeyFileBesideTheDirectory) {
  ::chmod(dir_.c_str(), 0755);
  // The trailing slash must not move the key: it is still expected beside the directory and not
  // inside it.
  auto s = Open(dir_.string() + "/");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(modeOf(dir_), 0700u) << "Open resets the directory's mode";
  const fs::path key = root_ / "configurations.key";
  EXPECT_FALSE(fs::exists(key)) << "made on first use";

  // Several first uses at once agree on one key.
  std::vector<std::thread> threads;
  // The threads race to create the key. Every later Load has to succeed, so a thread that loses
  // the race must seal with the winner's key and not with one of its own.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&s, i] { EXPECT_TRUE(s->Save(SampleConfig("t" + std::to_string(i)))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s->Load("t" + std::to_string(i))) << i;
  // Looks in the parent directory, where the key is made, while the fixture's anyTemp looks only
  // in the store's own.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().find(".tmp-") != std::string::npos) << e.path();
  }

  // The same file in another directory meets another key.
  const fs::path elsewhere = root_ / "elsewhere";
  auto other = Open(elsewhere.string());
  ASSERT_TRUE(other);
  // This save creates the second directory's key, so the copied file meets a wrong key and not a
  // missing one.
  ASSERT_TRUE(other->Save(SampleConfig("mine")));
  fs::copy_file(dir_ / "t0.conf.dpapi", elsewhere / "t0.conf.dpapi");
  auto copied = other->Load("t0");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Message(),
            "t0: unsealing: the file is damaged or was sealed on another machine");

  // Without its key nothing opens, and the message names no key material.
  fs::remove(key);
  auto lost = s->Load("t0");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("t0: unsealing: no sealing key"))
      << lost.error().Message();

  // A directory in the key's place must be reported, not replaced or taken for a missing key.
  fs::create_directory(key);
  EXPECT_EQ(s->Save(SampleConfig("x")).error().Message(),
            "sealing key " + key.string() + ": not a regular file");
  fs::remove(key);
  // Five bytes where a key has 32.
  std::ofstream(key) << "short";
  EXPECT_TRUE(s->Load("t0").error().Message().find("damaged") != std::string::npos);
}

TEST_F(PlatformStoreTest, WrittenFilesAreOwnerOnly) {
  ::umask(0);
  // The umask is cleared just before, so it takes no bits away and the modes found below are those
  // the store asked for.
  save("a");
  ASSERT_TRUE(store().SetAutoconnect("a", true));
  ASSERT_TRUE(store().SetRulesMode("native"));
  ::umask(022);
  for (const char* leaf : {"a.conf.dpapi", ".autoconnect", "settings.json"}) {
    EXPECT_EQ(modeOf(at(leaf)), 0600u) << leaf;
  }
}

// A child process saves version after version of one tunnel and reports each
// save that returned; it is killed at a random moment. The next open must
// find the last reported version or the one after it, complete, and no
// temporary file.
TEST_F(PlatformStoreTest, KillDuringSaveLeavesOldOrNewFile) {
  constexpr int kRuns = 60;
  std::mt19937 rng(std::random_device{}());
  int sawOld = 0, sawNew = 0, leftTemp = 0;
  std::uint64_t writes = 0;
  for (int run = 0; run < kRuns; ++run) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block. It ends by _exit and not by returning, so it does not run
    // the test framework's remaining code or flush output buffers copied from the parent. The
    // codes 2, 3 and 4 tell which step failed.
    if (child == 0) {
      ::close(acks[0]);
      for (std::uint32_t v = 1;; ++v) {
        if (!store().Save(SampleConfig("t", "v" + std::to_string(v)))) ::_exit(2);
        // On for odd versions and off for even ones, so the kill can also hit a change of the
        // autoconnect list.
        if (!store().SetAutoconnect("t", v % 2 == 1)) ::_exit(3);
        // Sent only after the save has returned, so a reported version must be on disk. So small a
        // write to a pipe is atomic, and the parent never reads half a number.
        if (::write(acks[1], &v, sizeof v) != sizeof v) ::_exit(4);
      }
    }
    ::close(acks[1]);
    // Let it get going, then kill it somewhere in its loop.
    std::uint32_t last = 0, v = 0;
    pollfd pfd{acks[0], POLLIN, 0};
    // Waiting for the first report makes sure that version 1 exists, so the Load after the kill
    // has something to find.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the child never saved";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An end by _exit would mean that a save had failed, not that the kill had struck.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    while (::read(acks[0], &v, sizeof v) == sizeof v) last = v;
    ::close(acks[0]);
    // Versions count up from 1, so the last one reported is also the number of saves reported in
    // this run.
    writes += last;

    // Must be counted before the store is reopened, since Open is expected to clear such files
    // away.
    if (anyTemp()) ++leftTemp;
    auto reopened = Open(dir_.string(), KeySealer(TestKey(7)));
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(anyTemp());
    auto c = reopened->Load("t");
    ASSERT_TRUE(c) << c.error().Message();
    // The client name is "v" and the version: "v12" gives 12.
    const std::uint32_t got = static_cast<std::uint32_t>(std::stoul(c->Client.substr(1)));
    // If 12 was reported last, the kill came before 13 was reported. The file then holds 12, or 13
    // if that save had already taken effect; 14 cannot have been started.
    ASSERT_TRUE(got == last || got == last + 1) << "acknowledged " << last << ", found " << got;
    (got == last ? sawOld : sawNew)++;
    auto list = reopened->Autoconnects();
    ASSERT_TRUE(list) << list.error().Message();
    // The kill may fall on either side of a switch, so both an empty list and a single entry are
    // right; the list only has to be readable.
    EXPECT_LE(list->size(), 1u);
    // Removes the tunnel so that the next run cannot find a version saved by this one.
    ASSERT_TRUE(reopened->Delete("t"));
  }
  std::printf(
      "kill during save: %d runs, %llu saves acknowledged, last acknowledged version found %d, "
      "the one in flight found %d, temporary file left before reopening %d\n",
      kRuns, static_cast<unsigned long long>(writes), sawOld, sawNew, leftTemp);
}

}  // namespace
}  // namespace confstore

#endif
