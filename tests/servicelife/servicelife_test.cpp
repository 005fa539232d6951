// The service under Wine's service manager, from installation to removal.
// Every wait has a deadline, and the service is stopped and deleted on every
// way out (and before starting, should an earlier run have died).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kService = L"vesperlin";
constexpr auto kProcessLimit = 60s;
constexpr auto kServiceLimit = 20s;  // the service must reach RUNNING or STOPPED by then
const std::string kPassword = "s3cret#pass word";

// The build's programs, as Wine sees the Unix paths.
fs::path program(const char* unixPath) {
  return fs::path(std::string("Z:") + unixPath);
}

std::string quote(const std::wstring& w) {
  return "\"" + fs::path(w).string() + "\"";
}

struct result {
  DWORD code = 0xffffffff;
  std::string output;  // stdout and stderr
};

// Runs `exe args` within kProcessLimit.
result run(const fs::path& exe, const std::string& args, const fs::path& scratch) {
  result r;
  // A file of its own for each run: Wine's own daemons, started by the first
  // program that needs them, keep that program's output handles open.
  static int runs = 0;
  const fs::path out = scratch / ("output-" + std::to_string(++runs) + ".txt");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << out << ": " << ::GetLastError();
    return r;
  }
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + fs::path(args).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = file;
  si.hStdError = file;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  ::CloseHandle(file);
  if (!started) {
    ADD_FAILURE() << "cannot start " << exe << ": " << ::GetLastError();
    return r;
  }
  const DWORD limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProcessLimit).count();
  if (::WaitForSingleObject(pi.hProcess, limit) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 99);
    ::WaitForSingleObject(pi.hProcess, 5000);
    ADD_FAILURE() << exe << " " << args << " did not end within 60 s";
  }
  ::GetExitCodeProcess(pi.hProcess, &r.code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  std::ifstream in(out, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  r.output = text.str();
  return r;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct scHandle {
  SC_HANDLE h = nullptr;
  explicit scHandle(SC_HANDLE v) : h(v) {}
  ~scHandle() {
    if (h) ::CloseServiceHandle(h);
  }
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
};

// The service's state; 0 when it cannot be opened (error in *err).
DWORD serviceState(DWORD* err = nullptr) {
  scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  scHandle s(m.h ? ::OpenServiceW(m.h, kService, SERVICE_QUERY_STATUS) : nullptr);
  if (err) *err = ::GetLastError();
  if (!s.h) return 0;
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(s.h, &st)) return 0;
  return st.dwCurrentState;
}

// Polls until `done` holds, at most `limit`.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string serviceCommandLine() {
  scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  scHandle s(m.h ? ::OpenServiceW(m.h, kService, SERVICE_QUERY_CONFIG) : nullptr);
  if (!s.h) return {};
  std::vector<std::uint8_t> buf(8192);
  DWORD need = 0;
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(s.h, qc, static_cast<DWORD>(buf.size()), &need)) return {};
  return fs::path(qc->lpBinaryPathName).string();
}

// Stops and deletes the service if it is there; waits until it is gone.
void removeService() {
  {
    scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    scHandle s(m.h ? ::OpenServiceW(m.h, kService, SERVICE_ALL_ACCESS) : nullptr);
    if (!s.h) return;
    SERVICE_STATUS st{};
    ::ControlService(s.h, SERVICE_CONTROL_STOP, &st);
    waitFor([] { return serviceState() == SERVICE_STOPPED; }, kServiceLimit);
    ::DeleteService(s.h);
  }
  DWORD err = 0;
  waitFor([&] { return serviceState(&err) == 0 && err == ERROR_SERVICE_DOES_NOT_EXIST; }, 10s);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                  L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vesperlin");
}

class ServiceLife : public ::testing::Test {
 protected:
  void SetUp() override {
    removeService();
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, tmp), 0u);
    scratch_ = fs::path(tmp) / ("vesperlin-life-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    // Wine gives every new process its own ProgramFiles (from the prefix's
    // registry), so the service goes into the prefix's Program Files folder,
    // which belongs to this build tree alone.
    wchar_t pf[MAX_PATH + 1];
    const DWORD n = ::GetEnvironmentVariableW(L"ProgramFiles", pf, MAX_PATH + 1);
    ASSERT_TRUE(n > 0 && n <= MAX_PATH);
    programFiles_ = fs::path(pf);
    conf_ = scratch_ / "conf";  // no blank: written without quotes
  }
  void TearDown() override {
    removeService();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    if (!programFiles_.empty()) fs::remove_all(programFiles_ / "vesperlin", ec);
  }

  result vesperlin(const std::string& args) { return run(program(VESPERLIN_EXE), args, scratch_); }
  result ctl(const std::string& args) { return run(program(VESPERLINCTL_EXE), args, scratch_); }
  bool running() {
    return waitFor([] { return serviceState() == SERVICE_RUNNING; }, kServiceLimit);
  }

  fs::path scratch_, programFiles_, conf_;
};

TEST_F(ServiceLife, InstallUseUpdateUninstall) {
  const fs::path installed = programFiles_ / "vesperlin" / "vesperlin.exe";

  // Installing: the copy under Program Files, registered and running.
  result r = vesperlin("-install-service -quiet -dir " + quote(conf_.wstring()));
  ASSERT_EQ(r.code, 0u) << r.output;
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(running()) << "the service is not running 20 s after installing";
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_EQ(serviceCommandLine(), quote(installed.wstring()) + " -service -dir " + conf_.string());

  r = vesperlin("-install-service -quiet");
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.output.find("the service is installed already; update or uninstall it"),
            std::string::npos)
      << r.output;

  // Using it over the pipe.
  r = ctl("list");
  ASSERT_EQ(r.code, 0u) << r.output;
  const fs::path tunnel = scratch_ / "office.conf";
  std::ofstream(tunnel) << "[Server]\nURL = https://vpn.example.com/office\nClient = alice\n"
                           "Password = "
                        << kPassword << "\n";
  r = ctl("put office " + quote(tunnel.wstring()));
  ASSERT_EQ(r.code, 0u) << r.output;
  r = ctl("get office");
  ASSERT_EQ(r.code, 0u) << r.output;
  EXPECT_NE(r.output.find("vpn.example.com"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kPassword), std::string::npos) << r.output;
  const std::string sealed = readAll(conf_ / "office.conf.dpapi");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find(kPassword), std::string::npos);
  EXPECT_EQ(sealed.find("vpn.example.com"), std::string::npos);

  // Updating keeps the settings and the tunnels.
  r = vesperlin("-update-service -quiet");
  ASSERT_EQ(r.code, 0u) << r.output;
  ASSERT_TRUE(running()) << "the service is not running 20 s after updating";
  EXPECT_EQ(serviceCommandLine(), quote(installed.wstring()) + " -service -dir " + conf_.string());
  r = ctl("list");
  ASSERT_EQ(r.code, 0u) << r.output;
  EXPECT_NE(r.output.find("office"), std::string::npos) << r.output;

  // Uninstalling removes the service and its program, and keeps the tunnels.
  r = vesperlin("-uninstall-service -quiet");
  ASSERT_EQ(r.code, 0u) << r.output;
  DWORD err = 0;
  EXPECT_TRUE(
      waitFor([&] { return serviceState(&err) == 0 && err == ERROR_SERVICE_DOES_NOT_EXIST; }, 10s));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::exists(conf_ / "office.conf.dpapi"));

  r = vesperlin("-uninstall-service");
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.output.find("the service is not installed: "), std::string::npos) << r.output;
}

TEST_F(ServiceLife, FlagErrorsTouchNothing) {
  struct Case {
    std::string args;
    DWORD code;
    std::string says;
  };
  const Case cases[] = {
      {"-install-service -uninstall-service", 2,
       "-service, -install-service, -update-service and -uninstall-service exclude each other"},
      {"-install-service extra", 2, "unexpected arguments: [extra]"},
      {"-service", 2,
       "-service is for the service manager; install the service with -install-service"},
      {"-install-service -pprof 192.0.2.1:6060", 2, "-pprof: "},
  };
  for (const Case& c : cases) {
    result r = vesperlin(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
  DWORD err = 0;
  EXPECT_EQ(serviceState(&err), 0u);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
