#pragma once
// Two captured frames handed from OBS's graphics thread (the only writer) to the
// send worker (the only reader) without a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "plugin/send/capture/captured_frame.h"

namespace corvantine::send {

class FrameRing {
public:
    bool full() const {
        return ring_write_.load(std::memory_order_relaxed) - ring_read_.load(std::memory_order_acquire) == 2;
    }

    // Graphics thread. False when full: the frame is not taken.
    bool push(const CapturedFrame& frame) {
        const std::uint64_t write = ring_write_.load(std::memory_order_relaxed);
        if (write - ring_read_.load(std::memory_order_acquire) == 2) return false;
        entries_[write % 2] = frame;
        ring_write_.store(write + 1, std::memory_order_release);
        return true;
    }

    // Worker.
    std::optional<CapturedFrame> pop() {
        const std::uint64_t read = ring_read_.load(std::memory_order_relaxed);
        if (ring_write_.load(std::memory_order_acquire) == read) return std::nullopt;
        CapturedFrame frame = entries_[read % 2];
        ring_read_.store(read + 1, std::memory_order_release);
        return frame;
    }

private:
    std::array<CapturedFrame, 2> entries_{};
    std::atomic<std::uint64_t> ring_read_{0};
    std::atomic<std::uint64_t> ring_write_{0};
};

}  // namespace corvantine::send
