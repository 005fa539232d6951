// The named pipe itself: the flags and descriptor every instance gets (seen
// through the creation call's seam, as Wine enforces neither the access list
// nor the first-instance claim), how a taken name is reported, the busy
// retry of Dial, deadlines and Close on overlapped reads, and the peer
// record made from the client's token.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/oserror.h"
#include "ipc/pipe_windows.h"
#include "ipc/sid.h"
#include "server_fixture.h"

namespace ipc {
namespace {

// Records every instance creation and passes it on, or fails it with a
// chosen error.
struct recordedCall {
  DWORD openMode, pipeMode, maxInstances, outBuffer, inBuffer, timeout;
  BOOL inherit;
  std::string sddl;
  HANDLE handle;
};
std::mutex recordMu;
std::vector<recordedCall> recorded;
DWORD failWith = 0;

std::string descriptorText(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION what) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text,
                                                              nullptr)) {
    return "(conversion failed)";
  }
  std::string out = base::FsText(std::filesystem::path(text));
  ::LocalFree(text);
  return out;
}

// The system's own rendering of a descriptor text (it may order rights
// differently: GRGW reads back as GWGR).
std::string rendered(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = base::FsPath(sddl).wstring();
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return "(unparsable)";
  }
  std::string out = descriptorText(sd, DACL_SECURITY_INFORMATION);
  ::LocalFree(sd);
  return out;
}

HANDLE WINAPI recordingCreate(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                              DWORD outBuffer, DWORD inBuffer, DWORD timeout,
                              LPSECURITY_ATTRIBUTES sa) {
  std::lock_guard lock(recordMu);
  if (failWith) {
    ::SetLastError(failWith);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h =
      ::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBuffer, inBuffer, timeout, sa);
  recorded.push_back({openMode, pipeMode, maxInstances, outBuffer, inBuffer, timeout,
                      sa ? sa->bInheritHandle : TRUE,
                      sa ? descriptorText(sa->lpSecurityDescriptor, DACL_SECURITY_INFORMATION) : "",
                      h});
  return h;
}

class PipeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::lock_guard lock(recordMu);
    recorded.clear();
    failWith = 0;
    pipecalls::CreateNamedPipe = recordingCreate;
  }
  void TearDown() override {
    ServerTest::TearDown();
    pipecalls::CreateNamedPipe = ::CreateNamedPipeW;
  }
  std::vector<recordedCall> calls() {
    std::lock_guard lock(recordMu);
    return recorded;
  }
  std::unique_ptr<Listener> listen(const ListenOptions& o = {}) {
    auto l = Listen(path_, o);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  std::unique_ptr<net::Conn> dial() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto c = DialPath(ctx, path_);
    cancel();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Conn> accept(Listener& l) {
    auto c = l.Accept();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

std::string readSome(net::Conn& c) {
  std::uint8_t buf[64];
  c.SetReadDeadline(net::Clock::now() + kWait);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}
void write(net::Conn& c, std::string_view s) {
  ASSERT_TRUE(c.Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

TEST_F(PipeTest, EveryInstanceGetsTheFlagsAndTheAccessList) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  auto l = listen(ListenOptions{std::nullopt, {user}});
  ASSERT_TRUE(l);
  auto c = dial();
  auto a = accept(*l);
  ASSERT_TRUE(c && a);
  auto got = calls();
  ASSERT_EQ(got.size(), 2u);  // the first instance and the one after it
  const std::string want = rendered(*PipeSDDL({user}));
  EXPECT_NE(want.find("(A;;GA;;;SY)(A;;GA;;;BA)"), std::string::npos) << want;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& k = got[i];
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    EXPECT_EQ(k.openMode, i == 0 ? open | FILE_FLAG_FIRST_PIPE_INSTANCE : open) << i;
    EXPECT_EQ(k.pipeMode,
              DWORD(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS))
        << i;
    EXPECT_EQ(k.maxInstances, DWORD(PIPE_UNLIMITED_INSTANCES));
    EXPECT_EQ(k.outBuffer, 65536u);
    EXPECT_EQ(k.inBuffer, 65536u);
    EXPECT_EQ(k.timeout, 0u);
    EXPECT_EQ(k.inherit, FALSE);
    EXPECT_EQ(k.sddl, want) << i;
  }
  // The access list the system keeps on the pipe reads back the same.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(got[0].handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(descriptorText(sd, DACL_SECURITY_INFORMATION), want);
  ::LocalFree(sd);
}

TEST_F(PipeTest, CreationFailuresAreReported) {
  // A SID that does not parse stops before any pipe is made.
  auto bad = Listen(path_, ListenOptions{std::nullopt, {"S-1-5-18)(A;;GA;;;WD"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalidSID)) << bad.error().Message();
  EXPECT_TRUE(calls().empty());

  // Windows refuses the first instance of a taken name with one of the
  // first two codes (Wine does not, so the call is made to fail here).
  struct Case {
    DWORD code;
    bool taken;
  } cases[] = {{ERROR_ACCESS_DENIED, true}, {ERROR_PIPE_BUSY, true}, {ERROR_INVALID_NAME, false}};
  for (const auto& k : cases) {
    {
      std::lock_guard lock(recordMu);
      failWith = k.code;
    }
    auto l = Listen(path_);
    ASSERT_FALSE(l) << k.code;
    if (k.taken) {
      EXPECT_EQ(l.error().Message(), path_ + ": another program has the pipe");
    } else {
      EXPECT_TRUE(l.error().Message().starts_with(path_ + ": CreateNamedPipe: "))
          << l.error().Message();
      const base::OSError* os = l.error().As<base::OSError>();
      ASSERT_NE(os, nullptr);
      EXPECT_EQ(os->code, int(k.code));
    }
  }
}

TEST_F(PipeTest, DialWaitsWhileEveryInstanceIsTaken) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto first = dial();  // takes the only instance before any Accept
  ASSERT_TRUE(first);
  // The second client finds no free instance until the server accepts and
  // makes the next one.
  base::Result<std::unique_ptr<net::Conn>> second = base::Fail(base::Error("not dialled"));
  std::thread dialler([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    second = DialPath(ctx, path_);
    cancel();
  });
  auto a1 = accept(*l);
  auto a2 = accept(*l);
  dialler.join();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(a1 && a2);
  write(**second, "to the second");
  EXPECT_EQ(readSome(*a2), "to the second");
  write(*a1, "to the first");
  EXPECT_EQ(readSome(*first), "to the first");

  // One more client takes the instance that waits now; the next finds none
  // and gives up when its context ends.
  auto third = dial();
  ASSERT_TRUE(third);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto fourth = DialPath(ctx, path_);
  cancel();
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().Is(base::kDeadlineExceeded)) << fourth.error().Message();
}

TEST_F(PipeTest, DeadlinesAndCloseEndOverlappedCalls) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto c = dial();
  auto a = accept(*l);
  ASSERT_TRUE(c && a);

  std::uint8_t buf[16];
  a->SetReadDeadline(net::Clock::now() + 20ms);
  auto timedOut = a->Read(buf);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(net::kTimeout)) << timedOut.error().Message();
  // A read that timed out lost nothing: later bytes arrive whole.
  write(*c, "after");
  EXPECT_EQ(readSome(*a), "after");

  // A deadline moved into the past ends a read already waiting.
  a->SetReadDeadline(net::kNoDeadline);
  base::Result<std::size_t> blocked = 0;
  std::thread reader([&] { blocked = a->Read(buf); });
  a->SetReadDeadline(net::Clock::now());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(net::kTimeout)) << blocked.error().Message();

  // Close ends a read that waits with no deadline.
  a->SetReadDeadline(net::kNoDeadline);
  std::thread closedReader([&] { blocked = a->Read(buf); });
  (void)a->Close();
  closedReader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(net::kClosed)) << blocked.error().Message();

  // The client sees the end of the stream.
  c->SetReadDeadline(net::Clock::now() + kWait);
  auto end = c->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(net::kEOF)) << end.error().Message();

  // Closing the listener ends a waiting Accept.
  base::Result<std::unique_ptr<Conn>> accepted = base::Fail(base::Error("not accepted"));
  std::thread acceptor([&] { accepted = l->Accept(); });
  (void)l->Close();
  acceptor.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(net::kClosed)) << accepted.error().Message();
}

TEST_F(PipeTest, PeerComesFromTheClientsToken) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto me = Call(*c, "peer");
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ((*me)["pid"], ::GetCurrentProcessId());
  EXPECT_EQ((*me)["uid"], 0);
  EXPECT_FALSE(me->contains("gids"));
  const std::string sid = (*me)["sid"].get<std::string>();
  auto parsed = ParseSID(sid);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, sid);
  ASSERT_TRUE(me->contains("groups"));
  const auto groups = (*me)["groups"].get<std::vector<std::string>>();
  EXPECT_FALSE(groups.empty());
  for (const auto& g : groups) EXPECT_TRUE(ParseSID(g)) << g;
  const bool admin =
      sid == kLocalSystemSID || std::ranges::find(groups, kAdministratorsSID) != groups.end();
  EXPECT_EQ(me->value("admin", false), admin);

  // The client's end cannot tell who the server is.
  auto raw = DialPath(base::Context::Background(), path_);
  ASSERT_TRUE(raw);
  auto* clientEnd = dynamic_cast<Conn*>(raw->get());
  ASSERT_NE(clientEnd, nullptr);
  auto none = clientEnd->Identify();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "not a named pipe");
}

}  // namespace
}  // namespace ipc

#endif  // _WIN32
