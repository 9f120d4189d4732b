#pragma once
// What became of one picture handed to the picture output, for the worker's
// timing lines.

#include <cstdint>

namespace corvantine::plugin {

enum class OutputKind : std::uint8_t { shown, dropped };

struct OutputRecord {
    OutputKind kind = OutputKind::dropped;
    // OBS's clock in microseconds when the picture went to OBS; shown only.
    std::uint64_t shown_us = 0;
    // The tick's video frame time in microseconds; shown only.
    std::uint64_t tick_us = 0;
    std::uint64_t record_id = 0;

    friend bool operator==(const OutputRecord&, const OutputRecord&) = default;
};

// The last picture with the hold flag that a tick showed.
struct HeldReport {
    std::uint64_t record_id = 0;
    std::uint64_t tick_us = 0;

    friend bool operator==(const HeldReport&, const HeldReport&) = default;
};

}  // namespace corvantine::plugin
