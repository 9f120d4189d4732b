#pragma once
// What every benchmark reports beside its time: heap allocations per operation
// ("allocs", through the shared counter) and, where bytes move, the speed as a
// fraction of memcpy of the same bytes measured in the same run ("x_memcpy":
// 1 is memcpy's speed, 0.5 half of it). "x_memcpy_cpu" is the same on the
// calling thread's CPU time, which a loaded machine's descheduling does not
// stretch: both are reported, the one a figure of the clock, the other of the work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

namespace corvantine::bench {

// The calling thread's CPU seconds so far.
double thread_cpu_seconds();

// Seconds one memcpy of `bytes` takes between two warm buffers, the best of
// several rounds.
double memcpy_seconds(std::size_t bytes);
// The same on the thread's CPU time.
double memcpy_cpu_seconds(std::size_t bytes);

class Measure {
public:
    // Call right before the timed loop.
    explicit Measure(benchmark::State& state);
    // Call right after it. bytes: moved per operation, 0 when no ratio applies.
    // thread_only: count the calling thread's allocations alone, the system's
    // own as "allocs" and those inside the platform layer's stand-ins of
    // Windows' components apart as "platform_allocs".
    void finish(std::size_t bytes_per_op, bool thread_only = false);

private:
    benchmark::State& state_;
    std::size_t allocations_;
    std::size_t thread_allocations_;
    std::size_t platform_allocations_;
    std::chrono::steady_clock::time_point start_;
    double cpu_start_;
};

}  // namespace corvantine::bench
