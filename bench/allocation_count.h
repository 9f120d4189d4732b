#pragma once
// Counts the program's heap allocations through operator new, so that a
// benchmark can show a warm loop allocates nothing.

#include <cstddef>
#include <cstdint>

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
// The timed calls so far; each costs two reads of the thread's CPU clock, about
// one of them inside the time counted for the layer and one outside it.
std::uint64_t module_thread_layer_calls();
// The CPU seconds one read of the thread's CPU clock costs on this machine.
double thread_cpu_clock_seconds();

// Live heap bytes made through operator new by the system (on the module's
// threads, outside the platform layer), with its peak since the last reset;
// and the same peak without the blocks of 2 MiB or more (whole pictures).
void reset_system_peak_bytes();  // and the platform layer's
std::int64_t system_live_bytes();
std::int64_t system_peak_bytes_so_far();
std::int64_t system_peak_bytes_without_pictures();
// Those made inside calls into the platform layer, on any thread, and their peak.
std::int64_t platform_live_bytes();
std::int64_t platform_peak_bytes_so_far();

}  // namespace corvantine::bench
