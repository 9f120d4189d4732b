#pragma once
// The sound's own time line: AAC frames are stamped by the samples counted
// from its start, so its stamps never run back. It moves forward by the time a
// gap in the captured sound took, once the capture clock has shown that gap for
// a while; sound that merely came late, then in a rush, moves nothing. Sound
// that runs ahead of the capture clock (a device clock a little fast) moves it
// back in small steps, each shorter than a frame, so the stamps still rise.

#include <cstdint>
#include <optional>

namespace corvantine::send {

struct SoundTimeline {
    bool started = false;
    std::uint64_t start_us = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t samples_since_start = 0;  // per channel
    std::uint64_t frames_since_start = 0;   // AAC frames
    // Since the capture time of the first chunk that came later (or earlier)
    // than its place on the time line, and by how little the chunks since have
    // been off, all the same way.
    std::optional<std::uint64_t> off_since_us;
    std::uint64_t least_off_us = 0;
    bool off_early = false;
    // The time line stepped back since the last frame was stamped.
    bool stepped_back = false;
    // Sound was left out on purpose since the last chunk: the next chunk's
    // lateness is that gap, taken at once.
    bool skipped = false;
};

}  // namespace corvantine::send
