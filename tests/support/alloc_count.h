// Counts heap allocations made through operator new. A program that links
// alloc_count.cpp replaces the global allocation operators with counting
// ones, so tests and benchmarks can check that a path allocates nothing.
#pragma once

#include <cstdint>

namespace allocs {

// Allocations since the program started.
std::uint64_t Count();

}  // namespace allocs
