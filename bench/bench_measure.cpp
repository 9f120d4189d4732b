#include "bench_measure.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "allocation_count.h"

namespace corvantine::bench {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

template <class Clock>
double best_memcpy(std::size_t bytes, Clock clock) {
    std::vector<unsigned char> from(bytes, 0x5A), to(bytes);
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        // Enough copies for about 20 ms, so the clock's step does not count.
        const std::size_t copies = std::max<std::size_t>(1, (std::size_t{1} << 28) / std::max<std::size_t>(bytes, 1));
        const double start = clock();
        for (std::size_t i = 0; i < copies; ++i) {
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        best = std::min(best, (clock() - start) / static_cast<double>(copies));
    }
    return best;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double memcpy_seconds(std::size_t bytes) { return best_memcpy(bytes, wall_seconds); }
double memcpy_cpu_seconds(std::size_t bytes) { return best_memcpy(bytes, thread_cpu_seconds); }

Measure::Measure(benchmark::State& state)
    : state_(state),
      allocations_(allocation_count()),
      thread_allocations_(thread_allocation_count()),
      platform_allocations_(thread_platform_allocation_count()),
      start_(std::chrono::steady_clock::now()),
      cpu_start_(thread_cpu_seconds()) {}

void Measure::finish(std::size_t bytes_per_op, bool thread_only) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    const double cpu = thread_cpu_seconds() - cpu_start_;
    const auto iterations = static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    const std::size_t platform = thread_platform_allocation_count() - platform_allocations_;
    const std::size_t made = thread_only ? thread_allocation_count() - thread_allocations_ - platform
                                         : allocation_count() - allocations_;
    state_.counters["allocs"] = static_cast<double>(made) / iterations;
    if (thread_only) state_.counters["platform_allocs"] = static_cast<double>(platform) / iterations;
    if (bytes_per_op > 0) {
        state_.SetBytesProcessed(static_cast<std::int64_t>(state_.iterations()) * static_cast<std::int64_t>(bytes_per_op));
        state_.counters["x_memcpy"] = memcpy_seconds(bytes_per_op) * iterations / took.count();
        if (cpu > 0) state_.counters["x_memcpy_cpu"] = memcpy_cpu_seconds(bytes_per_op) * iterations / cpu;
    }
}

}  // namespace corvantine::bench
