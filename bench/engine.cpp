// The engine's per-packet path with in-memory fakes: device → session (the
// reader task: read, address checks, session write) and session → device
// (the receiving task: session read, device write). Timing and the
// allocation count start at the first packet, after the per-task buffers
// are made; "allocs" is per packet and must stay 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alloc_count.h"
#include "engine/packet_path.h"
#include "support/fake_tun.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const base::Error kDone("done");

// A 1280-byte IPv4 UDP packet from 10.8.0.2.
Bytes packetFromTunnel() {
  Bytes p(1280);
  p[0] = 0x45;
  p[2] = 1280 >> 8;
  p[3] = 1280 & 0xff;
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[] = {10, 8, 0, 2}, dst[] = {198, 51, 100, 7};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

// Hands out copies of one packet for as long as the benchmark runs, and
// counts the allocations made while the packets went through.
struct Source {
  benchmark::State& state;
  Bytes pkt;
  std::uint64_t before = 0;  // allocations at the first packet
  std::uint64_t last = 0;    // and after the last one
  bool started = false;

  base::Result<std::size_t> next(std::span<std::uint8_t> buf) {
    last = bench::Allocations();
    if (!started) {
      started = true;
      before = last;
    }
    if (!state.KeepRunning()) return base::Fail(kDone);
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    return pkt.size();
  }
};

// Allocations per packet, without those of the benchmark's own bookkeeping
// when the loop ends.
void reportAllocs(benchmark::State& state, const Source& src) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] =
      benchmark::Counter(double(src.last - src.before) / double(state.iterations()));
}

// A device reading from the source and keeping nothing it is given.
std::unique_ptr<testtun::Device> device(Source* src) {
  auto d = std::make_unique<testtun::Device>("tun0");
  d->keepWrites = false;
  if (src) d->source = [src](std::span<std::uint8_t> buf) { return src->next(buf); };
  return d;
}

class Session final : public client::Session {
 public:
  explicit Session(Source* src) : src_(src) {}
  base::Result<void> Close() override { return base::Ok(); }
  client::Config Config() override { return {}; }
  base::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    return src_->next(buf);
  }
  client::Transport Transport() override { return client::Transport::H3; }
  base::Slot<client::Config> Updates() override { return updates_; }
  base::Result<std::vector<std::uint8_t>> WritePacket(std::span<const std::uint8_t> p) override {
    benchmark::DoNotOptimize(p.data());
    return std::vector<std::uint8_t>{};
  }

 private:
  Source* src_;
  base::Slot<client::Config> updates_;
};

void BM_DeviceToSession(benchmark::State& state) {
  const bool clamp = state.range(0) != 0;
  engine::packetPath path;
  path.allowSrc.Store(std::make_shared<const std::vector<netip::Prefix>>(
      std::vector<netip::Prefix>{netip::Prefix::Parse("10.8.0.2/32").value()}));
  path.cur.Store(std::make_shared<const engine::packetPath::sessionBox>(
      engine::packetPath::sessionBox{std::make_shared<Session>(nullptr), clamp}));
  Source src{state, packetFromTunnel()};
  auto dev = device(&src);
  path.fromDevice(*dev);
  reportAllocs(state, src);
  if (path.Stats().TxPackets != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("packets were not sent");
  }
}
BENCHMARK(BM_DeviceToSession)->ArgName("clamp")->Arg(0)->Arg(1);

void BM_SessionToDevice(benchmark::State& state) {
  engine::packetPath path;
  Source src{state, packetFromTunnel()};
  Session sess(&src);
  auto dev = device(nullptr);
  path.toDevice(sess, *dev);
  reportAllocs(state, src);
  if (path.Stats().RxPackets != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("packets were not received");
  }
}
BENCHMARK(BM_SessionToDevice);

}  // namespace

BENCHMARK_MAIN();
