#pragma once
// Places decoded sound chunks end to end on the output clock: small drifts are
// snapped away, larger ones filled with silence or cut, and a big jump restarts.

#include <cstdint>
#include <optional>

namespace corvantine::protocol {

struct SoundPacer {
    static constexpr std::uint64_t kSnapNs = 20'000'000;
    static constexpr std::uint64_t kResyncNs = 500'000'000;

    std::optional<std::uint64_t> next_ns;  // where the next chunk is expected to start
    std::uint32_t rate = 1;                // samples a second, never 0

    explicit SoundPacer(std::uint32_t sample_rate) : rate(sample_rate) {}
};

struct SoundPlacement {
    bool use = false;  // false: drop the chunk
    std::uint64_t timestamp_ns = 0;
    std::uint64_t pad = 0;   // silent samples per channel before the chunk
    std::uint64_t trim = 0;  // samples per channel cut from the chunk's front
    friend bool operator==(const SoundPlacement&, const SoundPlacement&) = default;
};

// timestamp_ns: the chunk's own time on the output clock; samples: per channel.
SoundPlacement pace_sound(SoundPacer& pacer, std::uint64_t timestamp_ns, std::uint64_t samples);

}  // namespace corvantine::protocol
