// The engine's rule layer: refused modes, userspace rules diverting direct
// packets to a NIC of the direct stack (fake), native rules changing the
// tunnel's routes and having the host install the exceptions, switching
// between them on a running session, and the NIC's life with the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "engine/engine.h"
#include "helpers.h"
#include "running.h"
#include "slog/recorder.h"
#include "support/alloc_count.h"

namespace enginetest {
namespace {

using engine::State;
using testing::ElementsAre;

// A parse error fails the test but doesn't stop it, and the result is then null, which the engine
// takes as rules off.
std::shared_ptr<const rules::Set> ruleSet(const std::string& text) {
  auto p = rules::Parse(text);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? p->Set : nullptr;
}

// Records what is injected; counts closes.
class FakeNIC final : public direct::NIC {
 public:
  void Inject(std::span<const std::uint8_t> p) override { q.Record(p); }
  void Close() override { closes++; }
  PacketQueue q;
  std::atomic<int> closes{0};
};

// Hands out a new FakeNIC per Attach and remembers what it was given.
class FakeStack final : public direct::Stack {
 public:
  // Keeps the write function so that a test can act as the stack and send a packet to the device.
  // The NIC is shared, so its close count can still be read after the engine has let go of it.
  struct Attached {
    std::vector<netip::Addr> addrs;
    int mtu;
    std::shared_ptr<FakeNIC> nic;
    direct::WritePacket write;
  };
  base::Result<std::shared_ptr<direct::NIC>> Attach(const std::vector<netip::Addr>& addrs, int mtu,
                                                    direct::WritePacket write,
                                                    direct::Dial dial) override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(base::Error("direct: a NIC: no room"));
    // The engine has to supply a dialer even when the host offers none of its own.
    EXPECT_TRUE(dial);
    auto nic = std::make_shared<FakeNIC>();
    attached.push_back({addrs, mtu, nic, std::move(write)});
    return std::shared_ptr<direct::NIC>(nic);
  }
  // Returns a copy made under the lock. A copy doesn't see later attaches, so tests call this
  // again after a change, though the NICs in it are the live ones.
  std::vector<Attached> Attaches() {
    std::lock_guard lock(mu);
    return attached;
  }
  std::mutex mu;
  std::vector<Attached> attached;
  bool fail = false;
};

// A host that also installs native rules and dials directly; its device and
// settings are those of a FakeHost.
class RulingHost final : public engine::Host,
                         public engine::NativeRuler,
                         public engine::DirectDialer {
 public:
  struct Applied {
    std::string device;
    std::shared_ptr<const rules::Set> set;
    std::vector<netip::Addr> servers;
  };

  base::Result<void> Close() override { return inner.Close(); }
  base::Result<std::shared_ptr<tun::Device>> Configure(const base::Context& ctx,
                                                       const engine::Settings& s) override {
    return inner.Configure(ctx, s);
  }
  base::Result<engine::Protection> Protect(const base::Context& ctx,
                                           const netip::Addr& server) override {
    return inner.Protect(ctx, server);
  }
  base::Result<void> ApplyRules(std::string_view device, std::shared_ptr<const rules::Set> set,
                                std::span<const netip::Addr> servers) override {
    // This mutex guards the members of this class only. The device and the settings belong to the
    // inner FakeHost and are read under its own Lock().
    std::lock_guard lock(mu);
    // The call is recorded before the error is returned, so a refused installation also counts in
    // `applied`.
    applied.push_back({std::string(device), set, {servers.begin(), servers.end()}});
    if (applyError) return base::Fail(*applyError);
    return base::Ok();
  }
  void ClearRules(std::string_view device) override {
    std::lock_guard lock(mu);
    cleared.emplace_back(device);
  }
  // Read without the mutex, so a test has to set `supported` before it gives the host to an
  // engine.
  bool NativeSupported() override { return supported; }
  direct::Dial DirectDial(std::string_view device) override {
    std::lock_guard lock(mu);
    dialsFor.emplace_back(device);
    // No direct connection is made in these tests. They check just that a dialer was asked for and
    // for which device, so this one fails on each call.
    return [](const base::Context&, std::string_view,
              std::string_view) -> base::Result<std::unique_ptr<net::Conn>> {
      return base::Fail(base::Error("not in this test"));
    };
  }

  FakeHost inner;
  std::mutex mu;
  std::vector<Applied> applied;
  std::vector<std::string> cleared, dialsFor;
  std::optional<base::Error> applyError;
  bool supported = true;
};

class RulesTest : public testing::Test {
 protected:
  void SetUp() override {
    e.Host = host;
    e.Direct = stack;
    e.Dialer.Server = "https://192.0.2.1/net";
    e.Logger = slog::Logger(rec);
    // Backoff of a few milliseconds keeps any reconnect well inside the time the tests are willing
    // to wait.
    e.MinBackoff = 1ms;
    e.MaxBackoff = 4ms;
    // Each dial takes the next session; with none left it waits for the end.
    e.dial = [this](const base::Context& ctx, const netip::AddrPort&,
                    const net::ControlFunc&) -> base::Result<std::shared_ptr<client::Session>> {
      std::unique_lock lock(mu);
      if (sessions.empty()) {
        // The lock is given up before the wait, which lasts until the context ends. Holding it
        // would block addSession and connect for all that time.
        lock.unlock();
        ctx.Wait();
        return base::Fail(*ctx.Err());
      }
      auto s = sessions.front();
      sessions.pop_front();
      return std::make_shared<FakeSession>(s);
    };
  }
  void addSession(std::shared_ptr<FakeSessionState> s) {
    std::lock_guard lock(mu);
    sessions.push_back(std::move(s));
  }
  // Gives the engine the rules, runs it and waits until its first session is
  // connected; returns that session.
  std::shared_ptr<FakeSessionState> connect(std::shared_ptr<const rules::Set> set, bool native) {
    EXPECT_TRUE(e.SetRules(std::move(set), native));
    auto sess = NewSession();
    {
      std::lock_guard lock(mu);
      // Goes in front of sessions queued earlier with addSession, so the returned session is the
      // one dialled first and the queued ones serve later dials.
      sessions.push_front(sess);
    }
    run.emplace(e);
    EXPECT_TRUE(WaitState(e, State::kConnected));
    return sess;
  }
  // Copies the pointer under the host's lock, so the device stays valid for the test even if the
  // host replaces it meanwhile.
  std::shared_ptr<FakeDevice> deviceOf(FakeHost& h) {
    auto lock = h.Lock();
    return h.device;
  }
  // An empty result can mean that the last Configure had no routes or that there was none yet, so
  // call it only once the engine has connected.
  std::vector<netip::Prefix> lastRoutes(FakeHost& h) {
    auto lock = h.Lock();
    return h.configured.empty() ? std::vector<netip::Prefix>{} : h.configured.back().Routes;
  }

  std::shared_ptr<RulingHost> host = std::make_shared<RulingHost>();
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  std::shared_ptr<slog::Recorder> rec = std::make_shared<slog::Recorder>();
  // Guards `sessions`, which the test and the engine's dial both use. Both are declared before the
  // engine because its dial function refers to them, and members are destroyed in reverse order.
  std::mutex mu;
  std::deque<std::shared_ptr<FakeSessionState>> sessions;
  engine::Engine e;
  std::optional<Running> run;  // stopped before the engine goes
};

TEST_F(RulesTest, RefusedModesKeepThePreviousRules) {
  const auto set = ruleSet("10.0.0.0/8, direct\nall, proxy\n");
  const auto earlier = ruleSet("all, direct\n");
  struct Case {
    std::string name;
    std::shared_ptr<engine::Host> host;
    bool noServerRoutes, native;
    std::shared_ptr<const rules::Set> set;
    std::optional<base::Error> want;
  };
  auto unsupported = std::make_shared<RulingHost>();
  unsupported->supported = false;
  const std::vector<Case> cases = {
      {"native on a host without native rules", std::make_shared<FakeHost>(), false, true, set,
       engine::kNativeUnavailable},
      {"native where the host cannot", unsupported, false, true, set, engine::kNativeUnavailable},
      {"userspace without the server's routes", std::make_shared<RulingHost>(), true, false, set,
       engine::kUserspaceNeedsRoutes},
      {"native without the server's routes", std::make_shared<RulingHost>(), true, true, set,
       std::nullopt},
      {"rules off, never refused", std::make_shared<FakeHost>(), true, true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Engine eng;
    eng.Host = c.host;
    // The earlier rules are userspace rules, so they are set while the server's routes are still
    // on. Setting NoServerRoutes first would have them refused as well, and there would be no
    // previous state to keep.
    ASSERT_TRUE(eng.SetRules(earlier, false));
    eng.NoServerRoutes = c.noServerRoutes;
    auto r = eng.SetRules(c.set, c.native);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameAs(*c.want));
      EXPECT_EQ(eng.Rules().Set, earlier);
      EXPECT_FALSE(eng.Rules().Native);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(eng.Rules().Set, c.set);
      // Turning rules off always reports userspace mode, even when native was asked for, because
      // the flag means nothing without a set.
      EXPECT_EQ(eng.Rules().Native, c.native && c.set);
    }
  }
  EXPECT_EQ(engine::kUserspaceNeedsRoutes.Message(),
            "rules in userspace mode need the server's routes: turn the rules off, use native "
            "mode, or remove ServerRoutes = off");
}

TEST_F(RulesTest, UserspaceDivertsDirectPacketsToTheNIC) {
  // A host that cannot dial directly: the NIC gets a plain dialer.
  auto plain = std::make_shared<FakeHost>();
  e.Host = plain;
  // 10.0.0.0/8 holds the tunnel's DNS server 10.8.0.53 too.
  addSession(NewSession(Assignment({P("10.8.0.3/32")})));
  auto sess = connect(ruleSet("10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, proxy\n"), false);

  auto attaches = stack->Attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_THAT(attaches[0].addrs, ElementsAre(A("10.8.0.2")));
  EXPECT_EQ(attaches[0].mtu, 1280);
  EXPECT_EQ(rec->Find("rules on").size(), 1u);
  EXPECT_EQ(rec->Find("rules on")[0].Find("mode")->Str(), "userspace");
  EXPECT_EQ(
      rec->Find("rules: this platform cannot bind direct connections to the physical interface")
          .size(),
      1u);
  const auto nic = attaches[0].nic;
  auto dev = deviceOf(*plain);

  // Each packet has its own length, which tells where it ended up: 71, 72 and 74 reach the session
  // in that order, 70 reaches the NIC and 73 is dropped as NotOurs.
  dev->q.Push(IPv4("10.8.0.2", "10.2.3.4", 70));      // direct
  dev->q.Push(IPv4("10.8.0.2", "10.1.2.3", 71));      // proxy: the longer prefix
  dev->q.Push(IPv4("10.8.0.2", "10.8.0.53", 72));     // the tunnel's DNS server
  dev->q.Push(IPv4("10.9.9.9", "10.2.3.4", 73));      // not the tunnel's source
  dev->q.Push(IPv4("10.8.0.2", "198.51.100.7", 74));  // fallback proxy
  const auto sent = sess->q.WaitRecorded(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 71u);
  EXPECT_EQ(sent[1].size(), 72u);
  EXPECT_EQ(sent[2].size(), 74u);
  const auto injected = nic->q.WaitRecorded(1);
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].size(), 70u);
  ASSERT_TRUE(Eventually([&] { return e.Stats().Drops.NotOurs == 1; }));
  EXPECT_EQ(e.Stats().DirectPackets, 1u);

  // What the stack sends back reaches the device.
  ASSERT_TRUE(attaches[0].write(IPv4("10.2.3.4", "10.8.0.2", 44)));
  EXPECT_EQ(dev->q.WaitRecorded(1).size(), 1u);

  // New addresses, new device: the NIC follows.
  sess->updates.Replace(Assignment({P("10.8.0.3/32")}));
  ASSERT_TRUE(Eventually([&] { return stack->Attaches().size() == 2; }));
  // Read without waiting once the second attach is seen, so the engine must close the old NIC
  // before it attaches the new one.
  EXPECT_EQ(nic->closes, 1);
  attaches = stack->Attaches();
  EXPECT_THAT(attaches[1].addrs, ElementsAre(A("10.8.0.3")));

  // Rules off: the NIC goes at once and everything goes to the session.
  ASSERT_TRUE(e.SetRules(nullptr, false));
  // Checked right after SetRules returns: the close happens within the call and not at some later
  // step of the session. After Stop the count must still be 1, so teardown may not close the NIC a
  // second time.
  EXPECT_EQ(attaches[1].nic->closes, 1);
  ASSERT_TRUE(run->Stop());
  EXPECT_EQ(attaches[1].nic->closes, 1);
  EXPECT_EQ(stack->Attaches().size(), 2u);
}

TEST_F(RulesTest, TeardownReleasesTheNIC) {
  connect(ruleSet("10.0.0.0/8, direct\nall, proxy\n"), false);
  ASSERT_EQ(stack->Attaches().size(), 1u);
  {
    std::lock_guard lock(host->mu);
    // This host can dial directly, so it is asked for a dialer bound to the tunnel's device, and
    // the log message about a platform that can't do so must not appear.
    EXPECT_THAT(host->dialsFor, ElementsAre("tun0"));
  }
  EXPECT_TRUE(
      rec->Find("rules: this platform cannot bind direct connections to the physical interface")
          .empty());
  EXPECT_EQ(stack->Attaches()[0].nic->closes, 0);
  ASSERT_TRUE(run->Stop());
  EXPECT_EQ(stack->Attaches()[0].nic->closes, 1);
}

TEST_F(RulesTest, WithoutADirectStackNothingIsDiverted) {
  // The packet below matches the direct rule, but with no stack to take it, it goes to the session
  // as if there were no rules, and "rules on" isn't logged.
  e.Direct = nullptr;
  auto sess = connect(ruleSet("10.0.0.0/8, direct\nall, proxy\n"), false);
  deviceOf(host->inner)->q.Push(IPv4("10.8.0.2", "10.2.3.4", 70));
  EXPECT_EQ(sess->q.WaitRecorded(1).size(), 1u);
  EXPECT_EQ(e.Stats().DirectPackets, 0u);
  EXPECT_TRUE(rec->Find("rules on").empty());
}

TEST_F(RulesTest, NativeRulesShapeTheRoutesAndFollowChanges) {
  const auto proxyAll = ruleSet("10.0.0.0/8, direct\nall, proxy\n");
  // The server advertises the IPv4 default only, so the two IPv6 halves expected below come from
  // the rules, not from the assignment.
  auto sess = connect(proxyAll, true);
  // Fallback proxy: the tunnel takes everything, the host routes the rest.
  EXPECT_THAT(lastRoutes(host->inner),
              ElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1"), P("::/1"), P("8000::/1")));
  {
    std::lock_guard lock(host->mu);
    ASSERT_EQ(host->applied.size(), 1u);
    EXPECT_EQ(host->applied[0].device, "tun0");
    // Compares pointers: the host must receive the very set given to SetRules, not an equal one.
    EXPECT_EQ(host->applied[0].set, proxyAll);
    EXPECT_THAT(host->applied[0].servers, ElementsAre(A("192.0.2.1")));
  }
  {
    auto lock = host->inner.Lock();
    EXPECT_EQ(host->inner.configured.back().Rules, proxyAll);
  }
  EXPECT_TRUE(stack->Attaches().empty());
  // Natively the packet path diverts nothing.
  deviceOf(host->inner)->q.Push(IPv4("10.8.0.2", "10.2.3.4", 70));
  EXPECT_EQ(sess->q.WaitRecorded(1).size(), 1u);

  // Fallback direct: no routes into the tunnel but its own.
  const auto directAll = ruleSet("10.0.0.0/8, proxy\nall, direct\n");
  ASSERT_TRUE(e.SetRules(directAll, true));
  ASSERT_TRUE(rec->WaitFor("routes updated for the rules", 5s));
  // The count is polled and not read straight after the log line, so the test doesn't depend on
  // which of the two comes first.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(host->mu);
    return host->applied.size() == 2;
  }));
  EXPECT_TRUE(lastRoutes(host->inner).empty());

  // Rules off: the server's routes come back and the host's rules go, once.
  rec->Clear();
  ASSERT_TRUE(e.SetRules(nullptr, true));
  ASSERT_TRUE(rec->WaitFor("routes updated for the rules", 5s));
  EXPECT_THAT(lastRoutes(host->inner), ElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1")));
  // Rules are already off, so this second call must not reach the host: `cleared` still holds a
  // single "tun0".
  ASSERT_TRUE(e.SetRules(nullptr, false));
  {
    std::lock_guard lock(host->mu);
    EXPECT_THAT(host->cleared, ElementsAre("tun0"));
    EXPECT_EQ(host->applied.size(), 2u);
  }
  EXPECT_EQ(rec->Find("rules on").size(), 0u);  // cleared above; logged once at the start

  // A refused installation is logged and retried at the next apply.
  {
    std::lock_guard lock(host->mu);
    // The next installation fails. The engine has to log the host's error and must not log "rules
    // on", since no native rules are in force.
    host->applyError = base::Error("no gateway");
  }
  ASSERT_TRUE(e.SetRules(proxyAll, true));
  ASSERT_TRUE(rec->WaitFor("rules: native mode", 5s));
  EXPECT_EQ(rec->Find("rules: native mode")[0].Find("error")->Str(), "no gateway");
  EXPECT_TRUE(rec->Find("rules on").empty());
}

TEST_F(RulesTest, SwitchingToNativeClosesTheNICBeforeTheRoutesChange) {
  const auto set = ruleSet("10.0.0.0/8, direct\nall, proxy\n");
  auto sess = connect(set, false);
  ASSERT_EQ(stack->Attaches().size(), 1u);
  const auto nic = stack->Attaches()[0].nic;

  ASSERT_TRUE(e.SetRules(set, true));
  EXPECT_EQ(nic->closes, 1);  // at once, before the session applies again
  // The destination is still a direct one, but with the NIC closed and native mode chosen the
  // packet goes to the session, whether or not the new routes are in place yet.
  deviceOf(host->inner)->q.Push(IPv4("10.8.0.2", "10.2.3.4", 70));
  EXPECT_EQ(sess->q.WaitRecorded(1).size(), 1u);
  ASSERT_TRUE(rec->WaitFor("routes updated for the rules", 5s));
  std::lock_guard lock(host->mu);
  EXPECT_EQ(host->applied.size(), 1u);
  // Native mode needs no NIC, so the one attach from the start remains the only one.
  EXPECT_EQ(stack->Attaches().size(), 1u);
}

// The per-packet decision allocates nothing, diverted or not.
TEST(RulePacketPath, AllocatesNothing) {
  engine::packetPath path;
  path.allowSrc.Store(std::make_shared<const std::vector<netip::Prefix>>(
      std::vector<netip::Prefix>{P("10.8.0.2/32")}));
  // Counts packets and stores nothing, since keeping copies would allocate inside the measured
  // loop. A plain int is enough because forward runs on the test's own thread.
  struct countingNIC final : direct::NIC {
    void Inject(std::span<const std::uint8_t>) override { n++; }
    void Close() override {}
    int n = 0;
  };
  auto nic = std::make_shared<countingNIC>();
  path.rules.Store(
      std::make_shared<const engine::packetPath::ruleView>(engine::packetPath::ruleView{
          ruleSet("10.0.0.0/8, direct\nall, proxy\n"), false, nic, {A("10.8.0.53")}}));
  FakeDevice dev("tun0");
  engine::packetPath::view v(path);
  Bytes direct = IPv4("10.8.0.2", "10.2.3.4"), other = IPv4("10.8.0.2", "198.51.100.7"),
        dns = IPv4("10.8.0.2", "10.8.0.53");
  path.forward(v, dev, direct);  // the view takes its first copies
  const auto before = allocs::Count();
  for (int i = 0; i < 100; i++) {
    path.forward(v, dev, direct);
    path.forward(v, dev, other);
    path.forward(v, dev, dns);
  }
  EXPECT_EQ(allocs::Count() - before, 0u);
  EXPECT_EQ(nic->n, 101);
  EXPECT_EQ(path.Stats().DirectPackets, 101u);
  EXPECT_EQ(path.Stats().Drops.Disconnected, 200u);
}

}  // namespace
}  // namespace enginetest
