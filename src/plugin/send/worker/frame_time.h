#pragma once
// OBS's frame time (os_gettime_ns's clock) moved onto the camera links' now_us
// clock, by the frame's age at the moment of the reading.

#include <cstdint>

namespace corvantine::send {

// Both clocks in microseconds; a test gives scripted readings.
struct ClockReadings {
    std::uint64_t (*obs_us)(void* context);
    std::uint64_t (*now_us)(void* context);
    void* context = nullptr;
};

// The frame's capture time on the now_us clock. A reading taken across more
// than 100 us is taken again, and the tighter of the two kept.
std::uint64_t map_frame_time(std::uint64_t obs_time_us, const ClockReadings& clocks);

// The real clocks: os_gettime_ns / 1000 and now_us.
std::uint64_t map_frame_time(std::uint64_t obs_time_us);

}  // namespace corvantine::send
