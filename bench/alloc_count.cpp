/*
 * Divides the growth of a running allocation count by the finished loop's iterations: 50 more over
 * 100 gives 0.5.
 */
#include "alloc_count.h"

#include "support/alloc_count.h"

namespace bench {

std::uint64_t Allocations() {
  return allocs::Count();
}

void ReportAllocs(benchmark::State& state, std::uint64_t before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] =
      benchmark::Counter(double(Allocations() - before) / double(state.iterations()));
}

}  // namespace bench
