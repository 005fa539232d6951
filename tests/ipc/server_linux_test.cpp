// The control server over Unix sockets: what only that transport does
// (stale socket files, the kernel's peer credentials).
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ipc/access.h"
#include "server_fixture.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerTest, SecondListenerIsRefusedAndStaleSocketReplaced) {
  Start();
  auto second = Listen(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), path_ + ": another program has the pipe");
  Stop();

  // A socket file whose listener died without removing it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path_.data(), path_.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(path_));
  auto replaced = Listen(path_);
  ASSERT_TRUE(replaced) << replaced.error().Message();
}

// The peer's real credentials as the kernel reports them, for root and for
// an unprivileged process in an admitted group.
TEST_F(ServerTest, PeerCredentialsDecideAdmission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr std::uint32_t kUser = 65534, kGroup = 65533;
  Access access{std::to_string(kGroup), {}};
  Start([&](const Peer& p) { return access.Allow(p); }, ListenOptions{kGroup, {}});
  auto root = Connect();
  auto me = Call(*root, "peer");
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ((*me)["uid"], 0);
  EXPECT_EQ((*me)["admin"], true);
  EXPECT_EQ((*me)["pid"], getpid());

  // A child that drops to an unprivileged user, with and without the group,
  // and runs PeerChild.Dial of this test program (a fresh process: forking
  // a process with threads and going on in the copy could deadlock).
  auto asUser = [&](bool inGroup, const char* expect) -> int {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string env1 = "VL_PEER_SOCKET=" + path_, env2 = std::string("VL_PEER_EXPECT=") + expect;
    std::string filter = "--gtest_filter=PeerChild.Dial";
    char* argv[] = {self.data(), filter.data(), nullptr};
    char* envp[] = {env1.data(), env2.data(), nullptr};
    gid_t groups[] = {kGroup};
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(inGroup ? 1 : 0, groups) != 0 || setgid(inGroup ? kGroup : kUser) != 0 ||
          setuid(kUser) != 0) {
        _exit(10);
      }
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execve(self.c_str(), argv, envp);
      _exit(11);
    }
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(asUser(true, "admitted"), 0);
  EXPECT_EQ(asUser(false, "unreachable"), 0);  // the socket's mode keeps it out
  chmod(path_.c_str(), 0666);
  EXPECT_EQ(asUser(false, "denied"), 0);  // past the mode, admission refuses it
}

// Run by PeerCredentialsDecideAdmission in a child process only.
TEST(PeerChild, Dial) {
  const char* path = std::getenv("VL_PEER_SOCKET");
  const char* expect = std::getenv("VL_PEER_EXPECT");
  if (!path || !expect) GTEST_SKIP() << "run by PeerCredentialsDecideAdmission";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  auto c = Dial(ctx, path);
  if (std::string(expect) == "unreachable") {
    ASSERT_FALSE(c);
    return;
  }
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->Call(ctx, "peer");
  cancel();
  if (std::string(expect) == "denied") {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCode(r.error(), code::kDenied)) << r.error().Message();
    return;
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["uid"], 65534);
  EXPECT_EQ((*r)["admin"], nullptr);
}

}  // namespace
}  // namespace ipc

#endif  // __linux__
