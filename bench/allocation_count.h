#pragma once
// Counts the program's heap allocations through operator new, so that a
// benchmark can show a warm loop allocates nothing.

#include <cstddef>

namespace corvantine::bench {

std::size_t allocation_count();
// The calling thread's own, so that other threads' allocations do not count.
std::size_t thread_allocation_count();

}  // namespace corvantine::bench
