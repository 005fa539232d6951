// The control server and client over real Unix sockets: admission, strict
// requests, coded errors, events beside responses, concurrency and ends.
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

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/slot.h"
#include "ipc/access.h"
#include "ipc/client.h"
#include "ipc/framing.h"
#include "ipc/server.h"
#include "slog/recorder.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // bound for things that must happen

// A handler whose methods show each path of the server.
class fakeHandler final : public Handler {
 public:
  base::Slot<Json> emitNow;  // Subscribe emits each value put here as "tick"
  std::atomic<int> subscriptions{0};
  base::Slot<bool> release;  // "wait" returns when this is filled

  base::Result<std::optional<Json>> Handle(const base::Context& ctx, const Peer& peer,
                                           std::string_view method, const Json& params) override {
    if (method == "echo") return std::optional<Json>(params);
    if (method == "peer") return std::optional<Json>(Json(peer));
    if (method == "none") return std::optional<Json>();
    if (method == "busy") return base::Fail(Errorf(code::kBusy, "%s is connected", "a"));
    if (method == "plain") return base::Fail(base::Error("disk on fire"));
    if (method == "crash") throw std::runtime_error("boom");
    if (method == "wait") {
      (void)release.Take(ctx);
      return std::optional<Json>(Json("waited"));
    }
    return base::Fail(Errorf(code::kMethod, "unknown method %q", method));
  }

  void Subscribe(const base::Context& ctx, const EmitFunc& emit) override {
    ++subscriptions;
    while (auto v = emitNow.Take(ctx)) {
      if (!emit("tick", *v)) return;
    }
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vl-ipc-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    path_ = (dir_ / "ctl.sock").string();
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::function<bool(const Peer&)> allow = nullptr, ListenOptions opts = {}) {
    auto l = Listen(path_, opts);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    server_.Handler = handler_;
    server_.Allow = std::move(allow);
    server_.Logger = slog::Logger(log_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { served_ = server_.Serve(ctx, *listener_); });
  }
  void Stop() {
    if (!serving_.joinable()) return;
    cancel_();
    serving_.join();
  }

  std::unique_ptr<Client> Connect() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto c = Dial(ctx, path_);
    cancel();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // A raw connection for line-level checks; every read is bounded.
  std::unique_ptr<net::Conn> Raw() {
    auto c = DialPath(base::Context::Background(), path_);
    EXPECT_TRUE(c);
    (*c)->SetDeadline(net::Clock::now() + kWait);
    return std::move(*c);
  }

  base::Result<Json> Call(Client& c, std::string_view method, const Json& params = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto r = c.Call(ctx, method, params);
    cancel();
    return r;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<fakeHandler> handler_ = std::make_shared<fakeHandler>();
  std::shared_ptr<slog::Recorder> log_ = std::make_shared<slog::Recorder>();
  std::unique_ptr<Listener> listener_;
  Server server_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Result<void> served_ = base::Ok();
};

void send(net::Conn& c, std::string_view line) {
  ASSERT_TRUE(WriteLine(c, line));
}

TEST_F(ServerTest, AnswersResultsAndCodedErrors) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto echo = Call(*c, "echo", Json{{"x", "<&>"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ((*echo)["x"], "<&>");
  EXPECT_EQ(*Call(*c, "none"), Json::object());

  struct Case {
    std::string method;
    std::string code;
    std::string message;
  } cases[] = {
      {"busy", "busy", "a is connected"},
      {"plain", "internal", "disk on fire"},
      {"crash", "internal", "panic: boom"},
      {"nosuch", "method", R"(unknown method "nosuch")"},
  };
  for (const auto& k : cases) {
    auto r = Call(*c, k.method);
    ASSERT_FALSE(r) << k.method;
    const ipc::Error* e = r.error().As<ipc::Error>();
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->Code, k.code);
    EXPECT_EQ(e->Message, k.message);
  }
  // The connection survives all of them.
  EXPECT_TRUE(Call(*c, "none"));
  EXPECT_TRUE(log_->WaitFor("request failed", kWait));
}

TEST_F(ServerTest, BadRequestsCloseWithoutReply) {
  Start();
  for (std::string line : {R"({"id":0,"method":"list"})", R"({"id":1,"method":"list","x":1})",
                           R"(not json)", R"({"id":1,"method":""})"}) {
    auto c = Raw();
    // One good request first shows the connection was admitted and working.
    send(*c, std::string(R"({"id":1,"method":"none"})") + "\r");
    LineReader rd(*c);
    auto first = rd.ReadLine();
    ASSERT_TRUE(first) << line;
    EXPECT_EQ(*first, R"({"id":1,"result":{}})");
    send(*c, line);
    auto next = rd.ReadLine();
    ASSERT_FALSE(next) << line << " answered " << *next;
    EXPECT_TRUE(next.error().Is(net::kEOF)) << next.error().Message();
  }
}

TEST_F(ServerTest, TooLongLineEndsTheConnection) {
  Start();
  auto c = Raw();
  std::string huge(kMaxLine + 10, 'a');
  std::thread writer([&] {
    (void)c->Write({reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()});
  });
  LineReader rd(*c);
  auto r = rd.ReadLine();
  ASSERT_FALSE(r);
  // The server closed; the client did not just give up waiting.
  EXPECT_FALSE(r.error().Is(net::kTimeout));
  (void)c->Close();
  writer.join();
}

TEST_F(ServerTest, RefusedPeerGetsOneLineThenTheEnd) {
  Start([](const Peer&) { return false; });
  {
    auto c = Raw();
    send(*c, R"({"id":1,"method":"none"})");
    LineReader rd(*c);
    auto line = rd.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        R"({"error":{"code":"denied","message":"not allowed to control the vesperlin daemon"}})");
    auto end = rd.ReadLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(net::kEOF));
  }
  auto client = Connect();
  auto r = Call(*client, "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCode(r.error(), code::kDenied)) << r.error().Message();
  // Later calls keep failing the same way.
  EXPECT_TRUE(IsCode(Call(*client, "none").error(), code::kDenied));
  EXPECT_TRUE(log_->WaitFor("control connection refused", kWait));
}

TEST_F(ServerTest, EventsArriveOnceBesideResponses) {
  Start();
  auto c = Connect();
  EXPECT_EQ(*Call(*c, "subscribe"), Json::object());
  EXPECT_EQ(*Call(*c, "subscribe"), Json::object());
  for (int i = 1; i <= 3; ++i) {
    handler_->emitNow.Replace(Json(i));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto ev = c->Events().Next(ctx);
    cancel();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Name, "tick");
    EXPECT_EQ(ev->Data, Json(i));
    EXPECT_TRUE(Call(*c, "echo", Json{{"i", i}}));
  }
  EXPECT_FALSE(c->Events().TryNext());
  EXPECT_EQ(handler_->subscriptions.load(), 1);
}

TEST_F(ServerTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  Start();
  auto c = Connect();
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto r = Call(*c, "echo", Json{{"n", i * 100 + k}});
        if (r && (*r)["n"] == i * 100 + k) ++right;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 160);
}

TEST_F(ServerTest, CallWhoseContextEndsLeavesTheClientWorking) {
  Start();
  auto c = Connect();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    // Ends the call while the server holds it.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = c->Call(ctx, "wait");
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  handler_->release.Replace(true);
  // The late answer to "wait" is dropped; the next call gets its own.
  auto next = Call(*c, "echo", Json{{"after", true}});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)["after"], true);
}

TEST_F(ServerTest, StoppingTheServerEndsClients) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(Call(*c, "subscribe"));
  Stop();
  EXPECT_TRUE(served_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  EXPECT_FALSE(c->Events().Next(ctx));  // closed, not timed out
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(c->Events().Closed());
  auto r = Call(*c, "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionClosed)) << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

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
  Access access{{std::to_string(kGroup)}, {}};
  Start([&](const Peer& p) { return access.Allow(p); }, ListenOptions{kGroup});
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
