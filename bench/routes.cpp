// The host's route work against the kernel, in a network namespace of the
// program's own (needs root): configuring a TUN device with N routes (half
// IPv4, half IPv6), checking them all when nothing is missing, and putting
// them all back after the table lost them. System calls are counted from
// outside (bench/routes runs this program under strace); set
// ROUTES_ITERATIONS to fix the number of iterations for that. Linux only.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/host.h"
#include "engine/settings.h"
#include "support/netns.h"

namespace {

constexpr const char* kDevice = "vlbench0";

// n prefixes: the first half IPv4 /32s from 10.0.0.0, the rest IPv6 /128s
// from 2001:db8::.
std::vector<netip::Prefix> routes(int n) {
  std::vector<netip::Prefix> out;
  for (int i = 0; i < n; i++) {
    if (i < n / 2) {
      out.emplace_back(
          netip::Addr::From4({10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}),
          32);
    } else {
      std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      b[14] = std::uint8_t(i >> 8);
      b[15] = std::uint8_t(i);
      out.emplace_back(netip::Addr::From16(b), 128);
    }
  }
  return out;
}

engine::Settings settings(int n) {
  engine::Settings s;
  s.Addresses = {netip::Prefix(netip::Addr::From4({100, 64, 0, 2}), 32)};
  s.Routes = routes(n);
  s.MTU = 1280;
  return s;
}

std::unique_ptr<desktop::Host> newHost() {
  auto h = std::make_unique<desktop::Host>(desktop::osSys());
  h->Name = kDevice;
  return h;
}

int routesThrough(const char* dev) {
  std::string v4 = netns::Sh(std::string("ip route show dev ") + dev + " | wc -l");
  std::string v6 = netns::Sh(std::string("ip -6 route show dev ") + dev + " | wc -l");
  return std::atoi(v4.c_str()) + std::atoi(v6.c_str());
}

void configured(benchmark::State& state, desktop::Host& h, const engine::Settings& s) {
  auto dev = h.Configure(base::Context::Background(), s);
  if (!dev) state.SkipWithError(dev.error().Message().c_str());
}

void BM_Configure(benchmark::State& state) {
  const auto s = settings(int(state.range(0)));
  for (auto _ : state) {
    auto h = newHost();
    configured(state, *h, s);
    state.PauseTiming();
    if (int n = routesThrough(kDevice); n < state.range(0)) state.SkipWithError("routes missing");
    (void)h->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every route in place: the check alone.
void BM_RepairNothingMissing(benchmark::State& state) {
  const auto s = settings(int(state.range(0)));
  auto h = newHost();
  configured(state, *h, s);
  for (auto _ : state) h->Repair(base::Context::Background(), {});
  (void)h->Close();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every route gone (flushed by `ip`, outside the timing): all put back.
void BM_RepairAllMissing(benchmark::State& state) {
  const auto s = settings(int(state.range(0)));
  auto h = newHost();
  configured(state, *h, s);
  const std::string flush =
      std::string("ip route flush dev ") + kDevice + "; ip -6 route flush dev " + kDevice;
  for (auto _ : state) {
    state.PauseTiming();
    netns::Sh(flush);
    state.ResumeTiming();
    h->Repair(base::Context::Background(), {});
  }
  if (routesThrough(kDevice) < state.range(0)) state.SkipWithError("routes not put back");
  (void)h->Close();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void registerAll() {
  const char* fixed = std::getenv("ROUTES_ITERATIONS");
  for (auto* b : {benchmark::RegisterBenchmark("BM_Configure", BM_Configure),
                  benchmark::RegisterBenchmark("BM_RepairNothingMissing", BM_RepairNothingMissing),
                  benchmark::RegisterBenchmark("BM_RepairAllMissing", BM_RepairAllMissing)}) {
    b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
    if (fixed) b->Iterations(std::atoi(fixed));
  }
}

}  // namespace

// The whole program moves into a new network namespace before any thread
// starts, and runs on its one thread, so that strace without -f sees exactly
// the work measured (and not the `ip` commands that check it).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_routes: needs root to make a network namespace\n");
    return 1;
  }
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
