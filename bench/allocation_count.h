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
// Those made on the module's own threads (named "corvantine-..."), and of them
// those inside calls into the platform layer.
std::size_t module_thread_allocation_count();
std::size_t module_thread_platform_allocation_count();
// From now on, times the module threads' calls into the platform layer (a
// clock read at each outermost call's start and end); their CPU seconds so far.
void time_layer_calls();
// From now on, prints the call stacks of the next `count` allocations the
// system makes on the module's threads outside the platform layer to stderr.
void trace_system_allocations(int count);
double module_thread_layer_cpu_seconds();

}  // namespace corvantine::bench
