#pragma once
// Counts the program's heap allocations through operator new, so that a
// benchmark can show a warm loop allocates nothing.

#include <cstddef>

namespace corvantine::bench {

std::size_t allocation_count();
// The calling thread's own, so that other threads' allocations do not count.
std::size_t thread_allocation_count();
// The calling thread's allocations made inside calls into the platform layer
// (the stand-ins of Windows' own components), which the system does not make.
std::size_t thread_platform_allocation_count();

}  // namespace corvantine::bench
