#include "protocol/sender/next_epoch.h"

#include <chrono>
#include <mutex>

namespace corvantine::protocol {

std::uint32_t epoch_after(std::uint32_t previous, std::optional<std::uint64_t> unix_seconds) {
    const std::uint32_t following = previous + 1;
    if (!unix_seconds) return following;
    const auto candidate = static_cast<std::uint32_t>(*unix_seconds);
    return candidate > following ? candidate : following;
}

std::uint32_t next_epoch() {
    static std::mutex lock;
    static std::uint32_t last = 0;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    std::optional<std::uint64_t> seconds;
    if (since.count() >= 0) {
        seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    std::lock_guard guard(lock);
    last = epoch_after(last, seconds);
    return last;
}

}  // namespace corvantine::protocol
