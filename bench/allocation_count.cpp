// Kept apart from the benchmarks so that the compiler never pairs these with
// their callers.

#include "allocation_count.h"

#include <corvantine_platform/calls.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
thread_local std::size_t thread_allocations = 0;
thread_local std::size_t thread_platform_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++thread_allocations;
    if (corvantine_platform::inside_layer_call()) ++thread_platform_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvantine::bench {

std::size_t allocation_count() { return allocations.load(std::memory_order_relaxed); }
std::size_t thread_allocation_count() { return thread_allocations; }
std::size_t thread_platform_allocation_count() { return thread_platform_allocations; }

}  // namespace corvantine::bench
