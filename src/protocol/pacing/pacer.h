#pragma once
// When a video frame is due: capture times on the camera's clock mapped onto the
// receiver's clock, with a playout delay that covers the recent arrival gaps.

#include <cstdint>
#include <optional>

#include "common/ring_queue.h"

namespace corvantine::protocol {

class Pacer {
public:
    static constexpr std::int64_t kMaxDelayUs = 200'000;
    static constexpr std::uint64_t kValueWindowUs = 2'000'000;
    static constexpr std::uint64_t kGapWindowUs = 60'000'000;
    static constexpr std::int64_t kDecayUsPerSecond = 5'000;

    // One frame interval of the stream, at most kMaxDelayUs: the creator limits it.
    explicit Pacer(std::int64_t floor_us);

    // The interval of a stream at `fps` frames a second (0 taken as 1), rounded.
    static std::int64_t frame_interval_us(std::uint32_t fps);

    // arrival_us: the receiver's clock when it has the frame; value_us: that
    // arrival minus the frame's capture time.
    void observe(std::uint64_t arrival_us, std::int64_t value_us);

    // The offset from a capture time to its due time; nothing before the first observe.
    std::optional<std::int64_t> estimate() const;

    std::int64_t floor() const { return floor_; }
    std::int64_t delay() const { return delay_; }

private:
    struct Value {
        std::uint64_t arrival;
        std::int64_t value;
    };
    struct Gap {
        std::uint64_t arrival;
        std::uint64_t gap;
    };

    bool have_prev_ = false;
    std::uint64_t prev_arrival_ = 0;
    RingQueue<Value> values_;  // the last 2 s, oldest first
    RingQueue<Gap> gaps_;      // the last 60 s, gaps strictly decreasing from the front
    std::int64_t floor_;
    std::int64_t delay_ = 0;
    std::uint64_t last_update_ = 0;
};

}  // namespace corvantine::protocol
