// Counts heap allocations made through operator new in a benchmark program,
// so a benchmark can report allocations per operation next to its time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

// Allocations since the program started.
std::uint64_t Allocations();

// Sets items processed and the "allocs" counter (allocations per iteration
// since `before`, taken from Allocations() before the loop).
void ReportAllocs(benchmark::State& state, std::uint64_t before);

}  // namespace bench
