// A plain TLS stream over the loopback: the baseline the tunnel sessions are
// measured against. Each iteration moves one "packet" of 1280 or 64 bytes as
// one write (one TLS record); "up" is client to server, "down" server to
// client. The other end runs on its own thread. Reports packets/s, Gbit/s of
// payload, and heap allocations per packet on the measured side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "base/context.h"
#include "net/dial.h"
#include "net/tcp.h"
#include "testca/testca.h"
#include "tls/conn.h"

namespace {

// A connected TLS pair over the loopback, made with the test CA.
struct Pair {
  std::unique_ptr<tls::Conn> client;
  std::unique_ptr<tls::Conn> server;
};

Pair connect() {
  auto ca = testca::Authority::New();
  auto serverCreds = ca->IssueLocalhost()->ServerCredentials();
  auto l = net::TCPListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  Pair p;
  std::jthread accept([&] {
    auto raw = (*l)->Accept();
    auto s = tls::Conn::Server(std::move(*raw), {.Creds = *serverCreds});
    if ((*s)->Handshake()) p.server = std::move(*s);
  });
  auto raw = net::Dialer{}.DialTCP(base::Context::Background(), (*l)->Addr());
  auto c = tls::Conn::Client(std::move(*raw), {.Creds = *ca->Roots(), .ServerName = "localhost"});
  if ((*c)->Handshake()) p.client = std::move(*c);
  accept.join();
  return p;
}

void report(benchmark::State& state, std::size_t size, std::uint64_t allocsBefore) {
  bench::ReportAllocs(state, allocsBefore);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
  // Rates print with "/s": packets=80k/s, Gbit=0.8/s.
  state.counters["packets"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["Gbit"] = benchmark::Counter(double(state.iterations()) * double(size) * 8 / 1e9,
                                              benchmark::Counter::kIsRate);
}

// Client writes, a server task reads and discards.
void BM_TLSUp(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  Pair p = connect();
  if (!p.client || !p.server) return state.SkipWithError("no TLS connection");
  std::jthread sink([&] {
    std::vector<std::uint8_t> buf(65536);
    while (p.server->Read(buf)) {
    }
  });
  std::vector<std::uint8_t> packet(size, 0x45);
  std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    if (!p.client->Write(packet)) return state.SkipWithError("write failed");
  }
  report(state, size, before);
  (void)p.client->Close();
  (void)p.server->Close();
}

// A server task writes as fast as it can; the client reads one packet's
// worth per iteration.
void BM_TLSDown(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  Pair p = connect();
  if (!p.client || !p.server) return state.SkipWithError("no TLS connection");
  std::jthread source([&] {
    std::vector<std::uint8_t> packet(size, 0x45);
    while (p.server->Write(packet)) {
    }
  });
  std::vector<std::uint8_t> buf(size);
  std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    std::size_t got = 0;
    while (got < size) {
      auto n = p.client->Read(std::span(buf).subspan(got));
      if (!n) return state.SkipWithError("read failed");
      got += *n;
    }
  }
  report(state, size, before);
  (void)p.client->Close();
  (void)p.server->Close();
}

BENCHMARK(BM_TLSUp)->Arg(1280)->Arg(64)->UseRealTime();
BENCHMARK(BM_TLSDown)->Arg(1280)->Arg(64)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
