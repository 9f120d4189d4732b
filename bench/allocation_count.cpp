// Kept apart from the benchmarks so that the compiler never pairs these with
// their callers.

#include "allocation_count.h"

#include <corvantine_platform/calls.h>
#include <execinfo.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstdint>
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
std::atomic<std::uint64_t> module_layer_calls{0};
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
constexpr std::size_t kEarlyAllocations = 1024;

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

namespace {
// Live heap bytes through operator new by who made them, with the system's
// peak: every block carries a header with its size and its maker.
enum Maker : std::uint32_t { kOther = 0, kSystem = 1, kPlatform = 2 };
constexpr std::size_t kHeader = 16;
struct Header {
    std::size_t size;
    std::uint32_t maker;
};
static_assert(sizeof(Header) <= kHeader);
std::atomic<std::int64_t> live_bytes[3];
std::atomic<std::int64_t> system_peak_bytes{0};
// A whole 1080p NV12 picture (3,110,400 bytes) or more: the system's pictures,
// counted apart from the rest; the hub socket's receive buffer (about 1.3 MB)
// stays with the rest.
constexpr std::size_t kPictureBytesLeast = std::size_t{2} << 20;
std::atomic<std::int64_t> live_picture_bytes{0};
std::atomic<std::int64_t> system_peak_without_pictures{0};

std::atomic<std::int64_t> platform_peak_bytes{0};

void raise_peak(std::atomic<std::int64_t>& peak, std::int64_t value) {
    std::int64_t seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // A thread may allocate before it is named: until it is known as the module's,
    // its name is read at each of its first allocations, then now and then.
    if (module_thread != 1 && (thread_allocations < kEarlyAllocations || (thread_allocations & 255) == 0)) {
        module_thread = named_by_module() ? 1 : 0;
    }
    ++thread_allocations;
    const bool platform = layer_depth > 0 || corvantine_platform::inside_layer_call();
    if (platform) ++thread_platform_allocations;
    Maker maker = platform ? kPlatform : kOther;
    if (module_thread == 1) {
        module_allocations.fetch_add(1, std::memory_order_relaxed);
        if (platform) module_platform_allocations.fetch_add(1, std::memory_order_relaxed);
        if (!platform) {
            trace_allocation(size);
            maker = kSystem;
        }
    }
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    auto* header = static_cast<Header*>(block);
    header->size = size;
    header->maker = maker;
    const auto bytes = static_cast<std::int64_t>(size);
    const std::int64_t live = live_bytes[maker].fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (maker == kSystem) {
        raise_peak(system_peak_bytes, live);
        std::int64_t pictures = live_picture_bytes.load(std::memory_order_relaxed);
        if (size >= kPictureBytesLeast) {
            pictures = live_picture_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        }
        raise_peak(system_peak_without_pictures, live - pictures);
    } else if (maker == kPlatform) {
        raise_peak(platform_peak_bytes, live);
    }
    return static_cast<unsigned char*>(block) + kHeader;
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
        module_layer_calls.fetch_add(1, std::memory_order_relaxed);
        layer_entered_ns = 0;
    }
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<unsigned char*>(p) - kHeader;
    const auto* header = static_cast<const Header*>(block);
    const auto bytes = static_cast<std::int64_t>(header->size);
    live_bytes[header->maker].fetch_sub(bytes, std::memory_order_relaxed);
    if (header->maker == kSystem && header->size >= kPictureBytesLeast) {
        live_picture_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace corvantine::bench {

std::size_t allocation_count() { return allocations.load(std::memory_order_relaxed); }
std::size_t thread_allocation_count() { return thread_allocations; }
std::size_t thread_platform_allocation_count() { return thread_platform_allocations; }
std::size_t module_thread_allocation_count() { return module_allocations.load(std::memory_order_relaxed); }
void time_layer_calls() { timing_layer_calls = true; }
void trace_system_allocations(int count) { traces_left = count; }
double module_thread_layer_cpu_seconds() { return static_cast<double>(module_layer_cpu_ns.load()) / 1e9; }
std::uint64_t module_thread_layer_calls() { return module_layer_calls.load(); }
double thread_cpu_clock_seconds() {
    constexpr int kReads = 2000;
    const std::uint64_t start = thread_cpu_ns();
    for (int i = 0; i < kReads; ++i) (void)thread_cpu_ns();
    return static_cast<double>(thread_cpu_ns() - start) / kReads / 1e9;
}
void reset_system_peak_bytes() {
    system_peak_bytes = live_bytes[kSystem].load();
    system_peak_without_pictures = live_bytes[kSystem].load() - live_picture_bytes.load();
    platform_peak_bytes = live_bytes[kPlatform].load();
}
std::int64_t system_live_bytes() { return live_bytes[kSystem].load(); }
std::int64_t system_peak_bytes_so_far() { return system_peak_bytes.load(); }
std::int64_t system_peak_bytes_without_pictures() { return system_peak_without_pictures.load(); }
std::int64_t platform_live_bytes() { return live_bytes[kPlatform].load(); }
std::int64_t platform_peak_bytes_so_far() { return platform_peak_bytes.load(); }
std::size_t module_thread_platform_allocation_count() {
    return module_platform_allocations.load(std::memory_order_relaxed);
}

}  // namespace corvantine::bench
