// Rule lookups, the per-packet cost of userspace rules: a country-sized set
// of 10,000 IPv4 prefixes (lengths /12 to /24, as such lists have) or 10,000
// IPv6 prefixes (/29 to /48), looked up with addresses half inside and half
// outside the set. Reports ns per lookup, "allocs" per lookup (must stay 0),
// and the heap bytes and trie nodes the parsed set holds.
#include "rules/rules.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_count.h"

namespace {

constexpr int kPrefixes = 10000;

struct fixture {
  std::shared_ptr<const rules::Set> set;
  std::vector<netip::Addr> probes;
  std::size_t bytes = 0;
};

netip::Addr randomAddr(std::mt19937_64& rng, bool v6) {
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = std::uint8_t(rng());
  if (!v6) return netip::Addr::From4({b[0], b[1], b[2], b[3]});
  b[0] = 0x20;  // inside 2000::/3, where real lists live
  b[1] = std::uint8_t(b[1] & 0x0f);
  return netip::Addr::From16(b);
}

// Bytes in use on the heap, the large blocks malloc maps on their own included.
std::size_t heapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

fixture make(bool v6) {
  std::mt19937_64 rng(14);
  std::vector<netip::Prefix> prefixes;
  std::string text;
  for (int i = 0; i < kPrefixes; i++) {
    const int len = v6 ? 29 + int(rng() % 20) : 12 + int(rng() % 13);
    auto p = randomAddr(rng, v6).PrefixOf(len);
    prefixes.push_back(*p);
    text += p->String() + ", direct\n";
  }
  text += "all, proxy\n";

  fixture f;
  const std::size_t before = heapBytes();
  auto parsed = rules::Parse(text);
  f.bytes = heapBytes() - before;
  f.set = parsed->Set;
  for (int i = 0; i < 1024; i++) {
    // Every other probe inside a listed prefix.
    if (i % 2 == 0) {
      const auto& p = prefixes[rng() % prefixes.size()];
      auto b = p.Addr().As16();
      b[15] ^= std::uint8_t(rng());
      f.probes.push_back(v6 ? netip::Addr::From16(b)
                            : netip::Addr::From4({b[12], b[13], b[14], b[15]}));
    } else {
      f.probes.push_back(randomAddr(rng, v6));
    }
  }
  return f;
}

void BM_Lookup(benchmark::State& state) {
  const bool v6 = state.range(0);
  const fixture f = make(v6);
  std::size_t i = 0, direct = 0;
  const auto before = bench::Allocations();
  for (auto _ : state) {
    direct += f.set->Lookup(f.probes[i++ & 1023]) == rules::Action::kDirect;
  }
  bench::ReportAllocs(state, before);
  benchmark::DoNotOptimize(direct);
  state.counters["set_bytes"] = double(f.bytes);
  state.counters["nodes"] = double(f.set->NodeCount());
  state.counters["rules"] = double(f.set->Rules().size());
}
BENCHMARK(BM_Lookup)->ArgName("ipv6")->Arg(0)->Arg(1);

void BM_Parse(benchmark::State& state) {
  std::mt19937_64 rng(14);
  std::string text;
  for (int i = 0; i < kPrefixes; i++) {
    text += randomAddr(rng, false).PrefixOf(12 + int(rng() % 13))->String() + ", direct\n";
  }
  text += "all, proxy\n";
  for (auto _ : state) benchmark::DoNotOptimize(rules::Parse(text));
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
