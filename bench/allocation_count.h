#pragma once
// Counts the program's heap allocations through operator new, so that a
// benchmark can show a warm loop allocates nothing.

#include <cstddef>

namespace corvantine::bench {

std::size_t allocation_count();

}  // namespace corvantine::bench
