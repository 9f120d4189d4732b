#pragma once
// Arrival bookkeeping of a receiver talking to a phone directly, summed up
// about once a second into a report the receiver sends back to the camera.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/timing/signal.h"
#include "protocol/wire/camera_message.h"

namespace corvantine::protocol {

// One received frame as the statistics see it.
struct FrameArrival {
    Track track = Track::Video;
    std::uint64_t capture_us = 0;  // sender clock
    std::uint64_t arrival_us = 0;  // receiver now_us
    std::optional<std::int64_t> clock_offset_us;  // receiver clock minus sender clock, when known
};

// arrival - (capture + offset), computed without wrapping and held to the
// signed 64-bit range: the clocks' corners must not turn a late frame early.
std::int64_t latency_us(std::uint64_t arrival_us, std::uint64_t capture_us, std::int64_t clock_offset_us);

struct TimingReport {
    std::optional<std::uint32_t> p50_us;
    std::optional<std::uint32_t> p95_us;
    std::uint32_t frames = 0;
    std::uint32_t lost_total = 0;  // saturated
    std::uint32_t largest_gap_us = 0;  // saturated
    Signal signal = Signal::Poor;
    friend bool operator==(const TimingReport&, const TimingReport&) = default;
};

class TimingStats {
public:
    // Sound frames are ignored; `lost_before` is how many frames the sequence
    // numbers show missing just before this one.
    void record_frame(const FrameArrival& frame, std::uint32_t lost_before);

    // Nothing before the first frame or within 500 ms of the interval's start;
    // otherwise the interval's report, and a new interval begins at `now`.
    std::optional<TimingReport> report(std::uint64_t now);

private:
    bool have_last_ = false;
    std::uint64_t last_arrival_us_ = 0;
    std::vector<std::int64_t> latencies_;
    std::uint32_t frames_ = 0;
    std::uint64_t lost_total_ = 0;
    std::uint64_t lost_interval_ = 0;
    std::uint64_t largest_gap_us_ = 0;
    std::uint64_t interval_start_us_ = 0;
};

}  // namespace corvantine::protocol
