// Kept apart from the benchmarks so that the compiler never pairs these with
// their callers.

#include "allocation_count.h"

#include <corvantine_platform/calls.h>
#include <execinfo.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <unistd.h>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
thread_local std::size_t thread_allocations = 0;
thread_local std::size_t thread_platform_allocations = 0;
// Depth of calls into any copy of the platform layer (the bench's own, a loaded module's).
thread_local int layer_depth = 0;
// When asked, the module threads' CPU time inside those calls, in nanoseconds.
std::atomic<bool> timing_layer_calls{false};
std::atomic<std::uint64_t> module_layer_cpu_ns{0};
thread_local std::uint64_t layer_entered_ns = 0;

std::uint64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}
std::atomic<std::size_t> module_allocations{0};
std::atomic<std::size_t> module_platform_allocations{0};
// Whether this thread is one of the module's ("corvantine-..."), looked up
// again now and then, since a thread is named after it starts.
thread_local int module_thread = -1;

// When asked (trace_system_allocations), the call stacks of the first few
// system allocations on the module's threads go to stderr, to find them.
std::atomic<int> traces_left{0};
thread_local bool tracing = false;

void trace_allocation(std::size_t size) {
    if (tracing || traces_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    tracing = true;
    void* frames[24];
    const int depth = backtrace(frames, 24);
    char head[64];
    const int length = std::snprintf(head, sizeof head, "--- system allocation of %zu bytes\n", size);
    if (length > 0) (void)!write(2, head, static_cast<std::size_t>(length));
    backtrace_symbols_fd(frames, depth, 2);
    tracing = false;
}

bool named_by_module() {
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
    return std::strncmp(name, "corvantine", 10) == 0;
}
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (module_thread < 0 || (thread_allocations & 255) == 0) module_thread = named_by_module() ? 1 : 0;
    ++thread_allocations;
    const bool platform = layer_depth > 0 || corvantine_platform::inside_layer_call();
    if (platform) ++thread_platform_allocations;
    if (module_thread == 1) {
        module_allocations.fetch_add(1, std::memory_order_relaxed);
        if (platform) module_platform_allocations.fetch_add(1, std::memory_order_relaxed);
        if (!platform) trace_allocation(size);
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
extern "C" void corvantine_platform_layer_call(int change) {
    const bool outermost = change > 0 ? layer_depth == 0 : layer_depth == 1;
    layer_depth += change;
    if (!outermost || !timing_layer_calls.load(std::memory_order_relaxed)) return;
    if (module_thread < 0) module_thread = named_by_module() ? 1 : 0;
    if (module_thread != 1) return;
    if (change > 0) {
        layer_entered_ns = thread_cpu_ns();
    } else if (layer_entered_ns != 0) {
        module_layer_cpu_ns.fetch_add(thread_cpu_ns() - layer_entered_ns, std::memory_order_relaxed);
        layer_entered_ns = 0;
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvantine::bench {

std::size_t allocation_count() { return allocations.load(std::memory_order_relaxed); }
std::size_t thread_allocation_count() { return thread_allocations; }
std::size_t thread_platform_allocation_count() { return thread_platform_allocations; }
std::size_t module_thread_allocation_count() { return module_allocations.load(std::memory_order_relaxed); }
void time_layer_calls() { timing_layer_calls = true; }
void trace_system_allocations(int count) { traces_left = count; }
double module_thread_layer_cpu_seconds() { return static_cast<double>(module_layer_cpu_ns.load()) / 1e9; }
std::size_t module_thread_platform_allocation_count() {
    return module_platform_allocations.load(std::memory_order_relaxed);
}

}  // namespace corvantine::bench
