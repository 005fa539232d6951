// The per-packet helpers of the tunnel's packet path: MSS clamping of a SYN
// (the rewrite), of an ordinary data packet (the common early exit), and
// reading the addresses of IPv4 and IPv6 packets; cutting a 64 KB TCP
// super-packet read from a device with offloads into MTU-sized packets, and
// joining them back for one write. "allocs" counts heap allocations per
// packet (per super-packet for the offload ones) and must stay 0.
#include "packet/packet.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alloc_count.h"
#include "packet/offload.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 or IPv6 TCP packet with the given flags, one MSS option of 1460 and
// `payload` bytes of data. Checksums do not matter for the timing.
Bytes tcpPacket(bool v6, std::uint8_t flags, std::size_t payload) {
  std::size_t ip = v6 ? 40 : 20, tcp = 24;
  Bytes p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    p[4] = std::uint8_t((tcp + payload) >> 8);
    p[5] = std::uint8_t(tcp + payload);
    p[6] = 6;
  } else {
    p[0] = 0x45;
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    p[6] = 0x40;
    p[9] = 6;
  }
  p[ip + 12] = 0x60;
  p[ip + 13] = flags;
  std::uint8_t mss[] = {2, 4, 0x05, 0xb4};
  std::memcpy(&p[ip + 20], mss, 4);
  return p;
}

void BM_ClampMSS_SYN(benchmark::State& state) {
  bool v6 = state.range(0);
  const Bytes syn = tcpPacket(v6, 0x02, 0);
  Bytes p = syn;
  auto before = bench::Allocations();
  for (auto _ : state) {
    std::memcpy(p.data(), syn.data(), syn.size());  // put the MSS back to 1460
    benchmark::DoNotOptimize(packet::ClampMSS(p, 1157));
  }
  bench::ReportAllocs(state, before);
}
BENCHMARK(BM_ClampMSS_SYN)->ArgName("ipv6")->Arg(0)->Arg(1);

void BM_ClampMSS_Data(benchmark::State& state) {
  Bytes p = tcpPacket(state.range(0), 0x10, 1200);
  auto before = bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet::ClampMSS(p, 1157));
  }
  bench::ReportAllocs(state, before);
}
BENCHMARK(BM_ClampMSS_Data)->ArgName("ipv6")->Arg(0)->Arg(1);

void BM_Addrs(benchmark::State& state) {
  Bytes p = tcpPacket(state.range(0), 0x10, 1200);
  auto before = bench::Allocations();
  for (auto _ : state) {
    auto a = packet::Addrs(p);
    benchmark::DoNotOptimize(a);
  }
  bench::ReportAllocs(state, before);
}
BENCHMARK(BM_Addrs)->ArgName("ipv6")->Arg(0)->Arg(1);

// The largest IPv4 super-packet the device hands over with MTU 1280 and its
// virtio header.
struct superPacket {
  Bytes pkt = tcpPacket(false, 0x10, 65535 - 44);
  packet::VirtioHeader h{
      packet::VirtioHeader::kNeedsCsum, packet::VirtioHeader::kGSOTCPv4, 44, 1236, 20, 16};
};

void BM_Segment(benchmark::State& state) {
  superPacket sp;
  Bytes work = sp.pkt, out(65535);
  packet::Segmenter seg;
  std::size_t segments = 0;
  auto before = bench::Allocations();
  for (auto _ : state) {
    if (seg.Load(sp.h, work, 1280) != packet::Segmenter::Status::kOK) state.SkipWithError("load");
    while (seg.Pending()) {
      benchmark::DoNotOptimize(seg.Next(out));
      ++segments;
    }
  }
  bench::ReportAllocs(state, before);
  state.counters["segments/s"] = benchmark::Counter(double(segments), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sp.pkt.size()));
}
BENCHMARK(BM_Segment);

void BM_Coalesce(benchmark::State& state) {
  superPacket sp;
  packet::Segmenter seg;
  Bytes buf(65535);
  std::vector<Bytes> segments;
  (void)seg.Load(sp.h, sp.pkt, 1280);
  while (seg.Pending()) {
    std::size_t n = seg.Next(buf);
    segments.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
  auto co = std::make_unique<packet::Coalescer>();
  auto before = bench::Allocations();
  for (auto _ : state) {
    for (const Bytes& s : segments) {
      if (!co->Add(s)) {
        benchmark::DoNotOptimize(co->Flush());
        (void)co->Add(s);
      }
    }
    benchmark::DoNotOptimize(co->Flush());
  }
  bench::ReportAllocs(state, before);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sp.pkt.size()));
}
BENCHMARK(BM_Coalesce);

}  // namespace

BENCHMARK_MAIN();
