/*
 * Places each sound chunk on the output clock and keeps the pacer's expected next start in
 * next_ns. The first chunk, or one 500 ms or more off, keeps its own time. One within 20 ms snaps
 * to the expected start. In between, the gap becomes silent padding or a front trim, counted in
 * whole samples.
 */
#include "protocol/pacing/sound_pacer.h"

#include <limits>

namespace corvantine::protocol {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

using u128 = unsigned __int128;

std::uint64_t held_to_u64(u128 value) {
    return value > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(value);
}

}  // namespace

SoundPlacement pace_sound(SoundPacer& pacer, std::uint64_t ts, std::uint64_t n) {
    SoundPlacement placement;
    const std::uint32_t rate = pacer.rate == 0 ? 1 : pacer.rate;
    if (!pacer.next_ns) {
        placement.timestamp_ns = ts;
    } else {
        const std::uint64_t next = *pacer.next_ns;
        const std::uint64_t diff = next > ts ? next - ts : ts - next;
        if (diff >= SoundPacer::kResyncNs) {
            placement.timestamp_ns = ts;
        } else if (diff <= SoundPacer::kSnapNs) {
            placement.timestamp_ns = next;
        } else {
            // Rounded to the nearest sample: at 48000 Hz a 30 ms gap gives (30,000,000 × 48000 +
            // 500,000,000) / 10^9 = 1440 samples.
            const std::uint64_t k = (diff * rate + kNsPerSecond / 2) / kNsPerSecond;
            placement.timestamp_ns = next;
            if (ts > next) {
                placement.pad = k;
            } else {
                if (k >= n) return SoundPlacement{};  // the whole chunk lies under what was placed
                placement.trim = k;
            }
        }
    }
    placement.use = true;
    const u128 length = static_cast<u128>(n) + placement.pad - placement.trim;
    // The end is computed in 128 bits and held at the largest 64-bit value instead of wrapping.
    pacer.next_ns = held_to_u64(placement.timestamp_ns + length * kNsPerSecond / rate);
    return placement;
}

}  // namespace corvantine::protocol
