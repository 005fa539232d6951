// The capsule packet path on its own, without a network: framing and queuing
// packets through the capsule Writer, reading DATAGRAM capsules, and a stream
// session's ReadPacket and WritePacket on top. "allocs" counts heap
// allocations per packet and must stay 0.
#include "capsule/capsule.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_count.h"
#include "capsule/writer.h"
#include "client/stream_session.h"
#include "net/bufreader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads return the same capsules over and over; writes are discarded.
class LoopConn final : public net::Conn {
 public:
  explicit LoopConn(Bytes replay) : replay_(std::move(replay)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // A read stops at the end of the replay instead of wrapping within one call: with 100 bytes
    // stored and 90 already read, a 64-byte buffer gets 10 bytes and the next read starts again at
    // 0.
    std::size_t n = std::min(buf.size(), replay_.size() - at_);
    std::memcpy(buf.data(), replay_.data() + at_, n);
    // The remainder needs a replay that is not empty.
    at_ = (at_ + n) % replay_.size();
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t> b) override {
    benchmark::DoNotOptimize(b.data());
    return base::Ok();
  }
  base::Result<void> Close() override { return base::Ok(); }
  // Deadlines can be ignored because neither Read nor Write ever blocks.
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  Bytes replay_;
  std::size_t at_ = 0;
};

Bytes datagrams(std::size_t packetSize) {
  Bytes out;
  // Whole capsules only, so the jump from the end back to the start falls on a capsule boundary
  // and the reader stays in step.
  for (int i = 0; i < 64; ++i) capsule::AppendDatagram(out, Bytes(packetSize, 0x45));
  return out;
}

void setBytes(benchmark::State& state, std::size_t packetSize) {
  // Counts packet bytes without the capsule framing: 1,000 iterations at 1280 give 1,280,000.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(packetSize));
}

void BM_WriterWriteDatagram(benchmark::State& state) {
  const Bytes packet(state.range(0), 0x45);
  // One byte keeps the replay non-empty, as Read's remainder requires.
  LoopConn conn({0});
  capsule::Writer w(conn);
  // Read after the setup, so that building the packet, connection and writer is not charged to the
  // loop.
  auto before = bench::Allocations();
  for (auto _ : state) {
    if (!w.WriteDatagram(packet)) state.SkipWithError("write failed");
  }
  bench::ReportAllocs(state, before);
  setBytes(state, packet.size());
}

void BM_ReadDatagram(benchmark::State& state) {
  LoopConn conn(datagrams(state.range(0)));
  net::BufReader r(conn);
  // One buffer, larger than the biggest packet registered below (1280), serves every read.
  Bytes buf(2048);
  auto before = bench::Allocations();
  for (auto _ : state) {
    auto c = capsule::Read(r, buf);
    benchmark::DoNotOptimize(c);
  }
  bench::ReportAllocs(state, before);
  setBytes(state, state.range(0));
}

std::shared_ptr<client::streamSession> loopSession(std::size_t packetSize) {
  auto conn = std::make_unique<LoopConn>(datagrams(packetSize));
  // The reader has to be made while conn still owns the connection. Moving the unique_ptr
  // afterwards leaves the object at the same address, so a reference to it stays valid.
  auto r = std::make_unique<net::BufReader>(*conn);
  return std::make_shared<client::streamSession>(client::Transport::H1, std::move(conn),
                                                 std::move(r));
}

void BM_SessionReadPacket(benchmark::State& state) {
  auto s = loopSession(state.range(0));
  Bytes buf(2048);
  auto before = bench::Allocations();
  for (auto _ : state) {
    auto n = s->ReadPacket(buf);
    benchmark::DoNotOptimize(n);
  }
  // Taken before Close, so that anything the teardown allocates stays out of the per-packet
  // figure.
  bench::ReportAllocs(state, before);
  setBytes(state, state.range(0));
  (void)s->Close();
}

void BM_SessionWritePacket(benchmark::State& state) {
  // The 64 sizes only the datagrams the connection would replay; the packets written take their
  // size from the benchmark's argument.
  auto s = loopSession(64);
  const Bytes packet(state.range(0), 0x45);
  auto before = bench::Allocations();
  for (auto _ : state) {
    auto reply = s->WritePacket(packet);
    benchmark::DoNotOptimize(reply);
  }
  bench::ReportAllocs(state, before);
  setBytes(state, packet.size());
  (void)s->Close();
}

}  // namespace

BENCHMARK(BM_WriterWriteDatagram)->Arg(64)->Arg(1280);
BENCHMARK(BM_ReadDatagram)->Arg(64)->Arg(1280);
BENCHMARK(BM_SessionReadPacket)->Arg(64)->Arg(1280);
BENCHMARK(BM_SessionWritePacket)->Arg(64)->Arg(1280);

BENCHMARK_MAIN();
