// The app's logic run headless against a real service process: the model
// and the controller on one side of the control socket, `vesperlin -service`
// with a scratch store on the other. The store's operations (import, edit,
// rename, rules, export, delete) run on any Linux machine where the test is
// root (the service admits root); killing the service shows the model start
// it again and read its state anew. Connecting a tunnel needs the network
// namespaces of tests/e2e/app.sh, which runs the last test with the lab's
// names in the environment; without them it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/file.h"
#include "conf/conf.h"
#include "controller/controller.h"
#include "ipc/client.h"
#include "support/fake_ui.h"
#include "support/wait.h"
#include "testca/testca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testui::fakeUI;

// The service as a child process, started again on demand (the model's
// Start seam) and killed or stopped by the test. Its output goes to a file.
class serviceProcess {
 public:
  serviceProcess(std::vector<std::string> argv, std::string log)
      : argv_(std::move(argv)), log_(std::move(log)) {}
  ~serviceProcess() { Stop(); }

  // Starts the service unless it is running.
  void Start() {
    std::lock_guard lock(mu_);
    if (pid_ > 0 && !reapLocked()) return;
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    ++starts_;
  }

  // Kills the service at once, as a crash would.
  void Kill() {
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);  // SIGKILL cannot be caught: this returns
    pid_ = -1;
  }

  // Waits at most `limit` for the service to end by itself; its exit status.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    std::optional<int> status;
    testwait::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          int st = 0;
          if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status.has_value();
        },
        limit);
    return status;
  }

  // SIGTERM, then SIGKILL when it has not ended within 15 seconds.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (pid_ <= 0) return;
      ::kill(pid_, SIGTERM);
    }
    if (!WaitExit(15s)) Kill();
  }

  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  // Whether the child has ended (and is reaped); under mu_.
  bool reapLocked() {
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  std::vector<std::string> argv_;
  std::string log_;
  std::mutex mu_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service admits root (or its group) only";
    char tmpl[] = "/tmp/vl-headless-XXXXXX";  // short: socket paths are limited
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    socket_ = tmp_ + "/ctl.sock";

    // The service must never tell the machine's own resolver of a tunnel.
    std::vector<std::string> argv = {
        "env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vesperlin-lab"};
    if (const char* ns = env("VESPERLIN_LAB_NETNS"))
      argv.insert(argv.end(), {"ip", "netns", "exec", ns});
    for (const char* a : {VESPERLIN_BIN, "-service", "-dir"}) argv.emplace_back(a);
    argv.insert(argv.end(), {tmp_ + "/conf", "-socket", socket_, "-v"});
    svc_.emplace(argv, tmp_ + "/service.log");

    m_.Addr = socket_;
    m_.MinRetry = 20ms;
    m_.MaxRetry = 200ms;
    m_.StartEvery = 100ms;
    m_.CallTimeout = 30s;  // the machine may be loaded
    m_.HelloTimeout = 20s;
    // The model finds the service stopped and starts it, as the app does.
    m_.Start = [this]() -> base::Result<void> {
      if (mayStart_) svc_->Start();
      return base::Ok();
    };
    m_.OnChange = [this](model::Change c) {
      std::lock_guard lock(mu_);
      changes_.push_back(c);
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx] { m_.Run(ctx); });
    c_.emplace(&m_, &ui_, "service", false);
    ASSERT_TRUE(online()) << log();
  }

  void TearDown() override {
    c_.reset();
    if (loop_.joinable()) {
      cancel_();
      loop_.join();
    }
    if (svc_) svc_->Stop();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  bool online() {
    return testwait::Eventually([&] { return m_.State().Conn == model::Conn::kOnline; }, 60s);
  }
  // Waits until the model's tunnel list reads `want` (name, active,
  // autoconnect as "name", "name+", "name*" or "name+*").
  bool tunnelsAre(const std::vector<std::string>& want) {
    return testwait::Eventually([&] { return tunnels() == want; }, 30s);
  }
  std::vector<std::string> tunnels() {
    std::vector<std::string> out;
    for (const auto& t : m_.State().Tunnels) {
      out.push_back(t.Name + (t.Active ? "+" : "") + (t.Autoconnect ? "*" : ""));
    }
    return out;
  }
  std::string log() {
    auto text = base::ReadFile(tmp_ + "/service.log", 1 << 20);
    return text ? "service log:\n" + *text : "";
  }
  std::string write(const std::string& leaf, const std::string& text) {
    std::ofstream(tmp_ + "/" + leaf, std::ios::binary) << text;
    return tmp_ + "/" + leaf;
  }
  // Every change mask since the last call.
  std::vector<model::Change> takeChanges() {
    std::lock_guard lock(mu_);
    return std::exchange(changes_, {});
  }

  std::string tmp_, socket_;
  std::optional<serviceProcess> svc_;
  model::Model m_;
  fakeUI ui_;
  std::optional<controller::Controller> c_;
  std::mutex mu_;
  std::vector<model::Change> changes_;
  std::atomic<bool> mayStart_{true};  // false once the test quits
  std::function<void()> cancel_;
  std::thread loop_;
};

TEST_F(HeadlessTest, StoreOperationsAndARestartedService) {
  auto ca = testca::Authority::New();
  ASSERT_TRUE(ca);
  const std::string caFile = write("ca.pem", ca->CertPEM());
  const std::string server = "[Server]\nURL = https://vpn.example.com\nClient = alice\n";
  // One file with a password and a CA file, which the import makes inline;
  // one without a password, which opens the edit dialog, where the user
  // types it and saves.
  ui_.open = {write("office.conf", server + "Password = pw#secret\nCA = " + caFile + "\n"),
              write("home.conf", server)};
  ui_.onEdit = [this](const std::string& oldName, const std::string& name, const std::string& text,
                      bool) {
    if (oldName.empty()) {
      EXPECT_EQ(c_->Save(oldName, name, text, "Typed#Pw9"), std::pair(name, true));
    }
  };
  c_->Import();
  ASSERT_TRUE(tunnelsAre({"home", "office"})) << testing::PrintToString(tunnels()) << log();
  for (const auto& call : ui_.Calls()) EXPECT_FALSE(call.starts_with("Alert")) << call;

  // The stored text has the certificate inline and no password.
  ui_.onEdit = {};
  c_->EditTunnel("office");
  const std::string edit = ui_.Calls().back();
  EXPECT_TRUE(edit.starts_with("Edit|office|office|[Server]\nURL = https://vpn.example.com\n"))
      << edit;
  EXPECT_NE(edit.find("CAData = "), std::string::npos) << edit;
  EXPECT_EQ(edit.find("pw#secret"), std::string::npos) << edit;
  EXPECT_EQ(edit.find("CA = "), std::string::npos) << edit;
  EXPECT_TRUE(edit.ends_with("|pw")) << edit;

  // Renamed from the dialog, keeping the stored password.
  EXPECT_EQ(c_->Save("office", "work", server, ""), std::pair(std::string("work"), true));
  ASSERT_TRUE(tunnelsAre({"home", "work"})) << testing::PrintToString(tunnels());
  auto got = m_.Get("work");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->HasPassword);

  // Rules: saved from a tab, read back, switched off, merged from a list.
  controller::RulesTab tab;
  tab.Name = "work";
  tab.Rows = {{"10.0.0.0/8", "proxy"}, {"192.0.2.1", "direct"}};
  tab.Fallback = "direct";
  c_->SaveRules(tab);
  controller::LoadedRules loaded;
  ASSERT_TRUE(testwait::Eventually([&] {
    loaded = c_->LoadRules("work");
    return loaded.Tab && loaded.Tab->Exists;
  }));
  EXPECT_FALSE(loaded.Err);
  EXPECT_EQ(loaded.Tab->Rows, (std::vector<controller::RuleRow>{{"10.0.0.0/8", "proxy"},
                                                                {"192.0.2.1/32", "direct"}}));
  EXPECT_EQ(loaded.Tab->Fallback, "direct");
  const bool enabled = loaded.Tab->Enabled, native = loaded.Tab->Native;

  std::atomic<std::int64_t> added{-1};
  c_->LoadList("work", write("list.txt", "198.51.100.0/24\n203.0.113.7\n"), "proxy",
               [&](std::int64_t n) { added = n; });
  ASSERT_TRUE(testwait::Eventually([&] { return added == 2; }, 30s)) << ui_.Calls().back();
  c_->EnableRules("work", !enabled);
  c_->SetNativeMode(!native);
  ASSERT_TRUE(testwait::Eventually([&] {
    auto r = c_->LoadRules("work");
    return r.Tab && r.Tab->Enabled != enabled && r.Tab->Native != native && r.Tab->Rows.size() == 4;
  })) << ui_.Calls().back();

  // Exported with Windows line ends and without the password.
  c_->CRLF = true;
  ui_.saveTo = tmp_ + "/export.conf";
  c_->Export("work");
  std::string exported;
  ASSERT_TRUE(testwait::Eventually([&] {
    auto text = base::ReadFile(ui_.saveTo);
    if (text) exported = *text;
    return text.has_value();
  }));
  EXPECT_TRUE(exported.starts_with("[Server]\r\nURL = https://vpn.example.com\r\n")) << exported;
  EXPECT_EQ(exported.find("pw#secret"), std::string::npos);
  c_->CRLF = false;

  // Autoconnect from the menu entry, as the tray would, on and off again
  // (on, the restarted service below would connect the tunnel).
  view::Entry entry;
  entry.Act = view::Action::kAutoconnect;
  entry.Tunnel = "home";
  c_->Handler(entry)();
  ASSERT_TRUE(tunnelsAre({"home*", "work"})) << testing::PrintToString(tunnels());
  entry.Checked = true;
  c_->Handler(entry)();
  ASSERT_TRUE(tunnelsAre({"home", "work"})) << testing::PrintToString(tunnels());

  // The service dies: the model notices, starts it again and reads the
  // tunnel list anew; the store kept everything.
  const int starts = svc_->Starts();
  takeChanges();
  svc_->Kill();
  ASSERT_TRUE(testwait::Eventually(
      [&] { return svc_->Starts() > starts && m_.State().Conn == model::Conn::kOnline; }, 60s))
      << log();
  // The list arrives again after the connection went away (the old one
  // stays meanwhile, marked stale by Conn).
  bool wentAway = false, tunnelsAgain = false;
  std::vector<model::Change> changes;
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        for (auto c : takeChanges()) {
          changes.push_back(c);
          wentAway = wentAway || (c & model::ChangeConn);
          tunnelsAgain = tunnelsAgain || (wentAway && (c & model::ChangeTunnels));
        }
        return tunnelsAgain;
      },
      30s))
      << testing::PrintToString(changes);
  ASSERT_TRUE(tunnelsAre({"home", "work"}));

  // Deleted after the question is answered Yes.
  ui_.confirms = {true};
  c_->Delete("home");
  ASSERT_TRUE(tunnelsAre({"work"})) << testing::PrintToString(tunnels());

  // Quit stops the service, which ends cleanly and takes its socket away.
  mayStart_ = false;
  c_->Quit();
  EXPECT_EQ(ui_.Calls().back(), "Quit");
  for (const auto& call : ui_.Calls()) EXPECT_FALSE(call.starts_with("Alert")) << call;
  auto status = svc_->WaitExit(30s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0) << log();
  EXPECT_FALSE(fs::exists(socket_));
  const std::string serviceLog = log();
  EXPECT_EQ(serviceLog.find("pw#secret"), std::string::npos);
  EXPECT_EQ(serviceLog.find("Typed#Pw9"), std::string::npos);
}

TEST_F(HeadlessTest, ConnectsThroughTheService) {
  const char* ns = env("VESPERLIN_LAB_NETNS");
  const char* tunnel = env("VESPERLIN_LAB_TUNNEL");
  const char* remote = env("VESPERLIN_LAB_REMOTE");
  if (!ns || !tunnel || !remote) GTEST_SKIP() << "runs in the namespaces of tests/e2e/app.sh";
  auto name = conf::NameFromPath(tunnel);
  ASSERT_TRUE(name);
  auto connected = [&] {
    auto st = m_.State().Status;
    return st.Tunnel == *name && st.Engine.State == engine::State::kConnected;
  };

  // The lab's tunnel file names its CA file; the import makes it inline.
  ui_.open = {tunnel};
  c_->Import();
  ASSERT_TRUE(tunnelsAre({*name})) << testing::PrintToString(ui_.Calls()) << log();

  c_->Toggle(*name);
  ASSERT_TRUE(testwait::Eventually(connected, 60s)) << testing::PrintToString(ui_.Calls()) << log();
  ASSERT_TRUE(tunnelsAre({*name + "+"}));
  const std::string ping = std::string("timeout 30 ip netns exec ") + ns +
                           " ping -c 3 -i 0.2 -W 2 -q " + remote + " >/dev/null";
  EXPECT_EQ(std::system(ping.c_str()), 0);
  ASSERT_TRUE(testwait::Eventually(
      [&] {
        auto s = m_.State().Stats;
        return s.RxPackets >= 3 && s.TxPackets >= 3;
      },
      30s))
      << m_.State().Stats.RxPackets << " " << m_.State().Stats.TxPackets;

  // Toggling an active tunnel disconnects it; the counters are cleared.
  c_->Toggle(*name);
  ASSERT_TRUE(tunnelsAre({*name})) << log();
  ASSERT_TRUE(testwait::Eventually([&] { return !connected(); }));
  EXPECT_EQ(m_.State().Stats, engine::Stats{});

  // The service dies while the tunnel is up: the model starts it again and
  // the state it reads shows the tunnel inactive.
  c_->Toggle(*name);
  ASSERT_TRUE(testwait::Eventually(connected, 60s)) << log();
  const int starts = svc_->Starts();
  svc_->Kill();
  ASSERT_TRUE(testwait::Eventually(
      [&] { return svc_->Starts() > starts && m_.State().Conn == model::Conn::kOnline; }, 60s))
      << log();
  ASSERT_TRUE(tunnelsAre({*name}));
  EXPECT_TRUE(testwait::Eventually([&] { return !connected(); }));

  mayStart_ = false;
  c_->Quit();
  ASSERT_TRUE(svc_->WaitExit(30s)) << log();
  for (const auto& call : ui_.Calls()) EXPECT_FALSE(call.starts_with("Alert")) << call;
}

}  // namespace
