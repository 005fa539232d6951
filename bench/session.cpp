// Packets through a tunnel session to the test server over the loopback, for
// each transport, beside a plain TLS stream over the same loopback as the
// reference. Directions: "up" (client writes, the server counts what
// arrives), "down" (a server task pushes, the client reads) and "echo" (the
// server answers every packet from inside its packet callback; the client
// keeps a bounded number in flight). Reported as packets/s and Gbit/s of
// what arrived at the far end; "lost" is the share that never did (HTTP/3
// datagrams may be dropped when a side falls behind). The plain TLS stream
// writes each packet as one record, as the TLS stream benchmark does; the
// sessions' capsule writer sends what queued up during a write in one go.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/dialer.h"
#include "client/request.h"
#include "client/request_h1.h"
#include "client/request_h2.h"
#include "client/request_h3.h"
#include "connectip-server/server.h"
#include "net/dial.h"
#include "net/tcp.h"
#include "packet/packet.h"
#include "testca/testca.h"
#include "tls/conn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Direction { Up, Down, Echo };

// Echo: packets written but not yet answered, at most.
constexpr std::uint64_t kInFlight = 256;
// Longest wait for a packet still on its way before it counts as lost.
constexpr auto kStall = 200ms;
// No pushing task runs longer than this, whatever the benchmark does.
constexpr auto kPushLimit = 120s;

netip::Addr IP(std::string_view s) {
  return *netip::Addr::Parse(s);
}

struct Credentials {
  std::shared_ptr<const tls::Credentials> server;
  std::shared_ptr<const tls::Credentials> roots;
};

const Credentials& credentials() {
  static const Credentials c = [] {
    auto ca = testca::Authority::New();
    return Credentials{*ca->IssueLocalhost()->ServerCredentials(), *ca->Roots()};
  }();
  return c;
}

// An ICMP echo request of `size` bytes from the tunnel's address.
std::vector<std::uint8_t> packetOf(std::size_t size) {
  const std::vector<std::uint8_t> payload(size - 28, 'x');
  return packet::EchoRequest(IP("10.0.0.2"), IP("10.1.2.3"), 1, 1, payload);
}

// One measured path: the client end, and the server end's counts and push.
class Path {
 public:
  virtual ~Path() = default;
  virtual bool Write(std::span<const std::uint8_t> p) = 0;
  // Reads one packet; false once the path has ended.
  virtual bool Read(std::span<std::uint8_t> buf) = 0;
  // Packets the server has taken in.
  virtual std::uint64_t ServerIn() = 0;
  // Starts a server task that sends `p` until StopPush.
  virtual void StartPush(std::vector<std::uint8_t> p) = 0;
  virtual void StopPush() = 0;
  // Ends the client's end (a blocked Read returns false).
  virtual void CloseClient() = 0;
};

// A task that repeats `send` until stopped, it fails, or kPushLimit passes.
class Pusher {
 public:
  template <typename F>
  void Start(F send) {
    thread_ = std::jthread([this, send](std::stop_token stop) {
      const auto until = Clock::now() + kPushLimit;
      while (!stop.stop_requested() && Clock::now() < until && send()) {
      }
    });
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// A tunnel session to the test server.
class SessionPath final : public Path {
 public:
  static std::unique_ptr<SessionPath> Open(client::Transport t, Direction d) {
    connectipserver::Options o;
    o.Certificate = credentials().server;
    o.Initial.Addresses = {{.RequestID = 1, .Prefix = *netip::Prefix::Parse("10.0.0.2/32")}};
    o.Initial.Routes = {{.Start = IP("10.0.0.0"), .End = IP("10.255.255.255"), .Protocol = 0}};
    o.Echo = false;
    if (d == Direction::Echo) {
      o.OnPacket = [](std::span<const std::uint8_t> p, const connectipserver::ReplyFunc& reply) {
        (void)reply(p);
      };
    }
    auto server = connectipserver::Server::Start(std::move(o));
    if (!server) return nullptr;
    auto path = std::unique_ptr<SessionPath>(new SessionPath(std::move(*server)));
    if (!path->dial(t)) return nullptr;
    return path;
  }

  ~SessionPath() override {
    StopPush();
    CloseClient();
    server_->Close();
  }

  bool Write(std::span<const std::uint8_t> p) override {
    auto r = session_->WritePacket(p);
    return r && r->empty();
  }
  bool Read(std::span<std::uint8_t> buf) override { return bool(session_->ReadPacket(buf)); }
  std::uint64_t ServerIn() override { return server_->PacketsIn(); }
  void StartPush(std::vector<std::uint8_t> p) override {
    pusher_.Start([this, p = std::move(p)] {
      server_->SendPacket(p);
      return true;
    });
  }
  void StopPush() override { pusher_.Stop(); }
  void CloseClient() override { (void)session_->Close(); }

 private:
  explicit SessionPath(std::unique_ptr<connectipserver::Server> s) : server_(std::move(s)) {}

  bool dial(client::Transport t) {
    client::Dialer d;
    d.Server = server_->URL();
    d.Addr = server_->Addr();
    d.Client = "bench";
    d.TLSConfig = tls::Config{.Creds = credentials().roots, .ServerName = "localhost"};
    d.Transport = t;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto s = d.Dial(ctx);
    cancel();
    if (!s) return false;
    session_ = std::move(*s);
    return true;
  }

  std::unique_ptr<connectipserver::Server> server_;
  std::shared_ptr<client::Session> session_;
  Pusher pusher_;
};

// A plain TLS stream: packets of one fixed size written back to back.
class TLSPath final : public Path {
 public:
  static std::unique_ptr<TLSPath> Open(std::size_t size, Direction d) {
    auto l = net::TCPListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
    if (!l) return nullptr;
    std::unique_ptr<tls::Conn> server;
    std::jthread accept([&] {
      auto raw = (*l)->Accept();
      if (!raw) return;
      auto s = tls::Conn::Server(std::move(*raw), {.Creds = credentials().server});
      if (s && (*s)->Handshake()) server = std::move(*s);
    });
    auto raw = net::Dialer{}.DialTCP(base::Context::Background(), (*l)->Addr());
    if (!raw) return nullptr;
    auto c = tls::Conn::Client(std::move(*raw),
                               {.Creds = credentials().roots, .ServerName = "localhost"});
    if (!c || !(*c)->Handshake()) return nullptr;
    accept.join();
    if (!server) return nullptr;
    return std::unique_ptr<TLSPath>(new TLSPath(std::move(*c), std::move(server), size, d));
  }

  ~TLSPath() override {
    StopPush();
    CloseClient();
    (void)server_->Close();
  }

  bool Write(std::span<const std::uint8_t> p) override { return bool(client_->Write(p)); }
  bool Read(std::span<std::uint8_t> buf) override { return readFull(*client_, buf.first(size_)); }
  std::uint64_t ServerIn() override { return in_.load(); }
  void StartPush(std::vector<std::uint8_t> p) override {
    pusher_.Start([this, p = std::move(p)] { return bool(server_->Write(p)); });
  }
  void StopPush() override { pusher_.Stop(); }
  void CloseClient() override {
    (void)client_->Close();
    if (serverTask_.joinable()) serverTask_.join();
  }

 private:
  TLSPath(std::unique_ptr<tls::Conn> c, std::unique_ptr<tls::Conn> s, std::size_t size, Direction d)
      : client_(std::move(c)), server_(std::move(s)), size_(size) {
    if (d == Direction::Down) return;
    // The server end takes in whole packets, answering each in echo mode.
    serverTask_ = std::jthread([this, d] {
      std::vector<std::uint8_t> buf(size_);
      while (readFull(*server_, buf)) {
        in_.fetch_add(1, std::memory_order_relaxed);
        if (d == Direction::Echo && !server_->Write(buf)) return;
      }
    });
  }

  static bool readFull(net::Conn& c, std::span<std::uint8_t> buf) {
    for (std::size_t got = 0; got < buf.size();) {
      auto n = c.Read(buf.subspan(got));
      if (!n) return false;
      got += *n;
    }
    return true;
  }

  std::unique_ptr<tls::Conn> client_;
  std::unique_ptr<tls::Conn> server_;
  const std::size_t size_;
  std::atomic<std::uint64_t> in_{0};
  std::jthread serverTask_;
  Pusher pusher_;
};

void report(benchmark::State& state, std::uint64_t sent, std::uint64_t arrived, double seconds,
            std::size_t size) {
  state.counters["pps"] = benchmark::Counter(double(arrived) / seconds);
  state.counters["Gbps"] = benchmark::Counter(double(arrived) * double(size) * 8 / seconds / 1e9);
  state.counters["lost"] = benchmark::Counter(sent ? 1 - double(arrived) / double(sent) : 0);
}

// Waits (bounded) for packets still on their way: until `arrived` reaches
// `want` or makes no progress for kStall. Returns the count and when it last
// grew, so a final stall does not count as time spent moving packets.
template <typename F>
std::pair<std::uint64_t, Clock::time_point> settle(std::uint64_t want, F arrived) {
  std::uint64_t last = arrived();
  auto progress = Clock::now();
  while (last < want && Clock::now() - progress < kStall) {
    std::this_thread::sleep_for(1ms);
    if (std::uint64_t now = arrived(); now != last) last = now, progress = Clock::now();
  }
  return {last, progress};
}

// Reads packets from the client's end on a task of its own until the path
// ends, as every user of a session does (over HTTP/2 the reader is also the
// one that takes in the server's window updates). Going out of scope closes
// the client's end, which ends the task.
class Reader {
 public:
  explicit Reader(Path& p) : path_(p) {}
  ~Reader() { path_.CloseClient(); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  Path& path_;
  std::atomic<std::uint64_t> count_{0};
  std::jthread task_{[this] {
    std::vector<std::uint8_t> buf(65536);
    while (path_.Read(buf)) count_.fetch_add(1, std::memory_order_relaxed);
  }};
};

void run(benchmark::State& state, Path& path, std::size_t size, Direction d) {
  const std::vector<std::uint8_t> pkt = packetOf(size);
  std::uint64_t sent = 0, arrived = 0;
  const auto start = Clock::now();
  auto end = start;
  switch (d) {
    case Direction::Up:
    case Direction::Echo: {
      const bool echo = d == Direction::Echo;
      Reader reader(path);
      for (auto _ : state) {
        // Echo keeps at most kInFlight packets unanswered; answers lost on
        // the way free their place after kStall.
        auto waited = Clock::now();
        while (echo && sent - reader.Count() >= kInFlight && Clock::now() - waited < kStall) {
          std::this_thread::yield();
        }
        if (!path.Write(pkt)) {
          state.SkipWithError("write failed");
          break;
        }
        ++sent;
      }
      std::tie(arrived, end) =
          settle(sent, [&] { return echo ? reader.Count() : path.ServerIn(); });
      break;
    }
    case Direction::Down: {
      path.StartPush(pkt);
      std::vector<std::uint8_t> buf(65536);
      for (auto _ : state) {
        if (!path.Read(buf)) {
          state.SkipWithError("read failed");
          break;
        }
        ++arrived;
      }
      sent = arrived;
      end = Clock::now();
      // A push blocked on a full stream needs a reader to finish.
      Reader drain(path);
      path.StopPush();
      break;
    }
  }
  if (state.error_occurred()) return;
  const double seconds = std::chrono::duration<double>(end - start).count();
  report(state, sent, arrived, seconds, size);
}

void BM_Session(benchmark::State& state, client::Transport t, Direction d) {
  const std::size_t size = std::size_t(state.range(0));
  auto path = SessionPath::Open(t, d);
  if (!path) return state.SkipWithError("no session");
  run(state, *path, size, d);
}

void BM_PlainTLS(benchmark::State& state, Direction d) {
  const std::size_t size = std::size_t(state.range(0));
  auto path = TLSPath::Open(size, d);
  if (!path) return state.SkipWithError("no TLS connection");
  run(state, *path, size, d);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1280)->Arg(64)->UseRealTime()->MinTime(1.0);
}

BENCHMARK_CAPTURE(BM_PlainTLS, up, Direction::Up)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h3_up, client::Transport::H3, Direction::Up)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h2_up, client::Transport::H2, Direction::Up)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h1_up, client::Transport::H1, Direction::Up)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PlainTLS, down, Direction::Down)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h3_down, client::Transport::H3, Direction::Down)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h2_down, client::Transport::H2, Direction::Down)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h1_down, client::Transport::H1, Direction::Down)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PlainTLS, echo, Direction::Echo)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h3_echo, client::Transport::H3, Direction::Echo)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h2_echo, client::Transport::H2, Direction::Echo)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Session, h1_echo, client::Transport::H1, Direction::Echo)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
