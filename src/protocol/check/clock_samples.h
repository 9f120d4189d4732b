#pragma once
// Clock samples relating a camera's now_us to the receiver's, one per probe
// whose answer the camera has seen, so that capture times can be read on the
// receiver's clock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace corvantine::protocol {

struct ClockSample {
    std::uint64_t time_us = 0;  // receiver now_us at which the probe arrived
    std::uint64_t round_trip_us = 0;
    std::int64_t offset_us = 0;  // receiver clock minus sender clock
    friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

inline constexpr std::size_t kMaxClockSamples = 64;
inline constexpr std::uint64_t kClockSampleAgeUs = 30'000'000;

// Oldest first; at most kMaxClockSamples, none older than kClockSampleAgeUs
// before the newest.
using ClockSamples = std::deque<ClockSample>;

// sent and received are on the sender's clock (a probe's sender time and the
// sender time at which its answer arrived); local is the receiver's now_us when
// that probe arrived. Nothing when the answer came back before the probe left.
std::optional<ClockSample> add_clock_sample(ClockSamples& samples, std::uint64_t sent_us, std::uint64_t local_us,
                                            std::uint64_t received_us);

// The offset of the sample with the shortest round trip, the oldest of equals.
std::optional<std::int64_t> best_clock_offset(const ClockSamples& samples);

}  // namespace corvantine::protocol
