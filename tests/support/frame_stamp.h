#pragma once
// Which frame a decoded picture is: the test streams made by
// tests/decoder/fixtures/make_decoding_fixtures.py carry their frame number
// (0, 1, ... in display order) in their top-left corner, in 8 x 8 luma blocks,
// 8 blocks a row in 3 rows: the marker 0xA5, then 16 bits of frame number,
// most significant bit first, a light block for 1.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvantine::test {

// The frame number of an NV12 (or any 8-bit luma) picture at least 64 x 24,
// from its Y plane; nothing when the corner holds no stamp.
inline std::optional<std::uint32_t> read_frame_stamp(const std::uint8_t* y_plane, std::size_t row_pitch) {
    std::uint32_t bits = 0;
    for (std::size_t block = 0; block < 24; ++block) {
        const std::size_t x = (block % 8) * 8 + 4, y = (block / 8) * 8 + 4;
        bits = (bits << 1) | (y_plane[y * row_pitch + x] >= 128 ? 1u : 0u);
    }
    if ((bits >> 16) != 0xA5) return std::nullopt;
    return bits & 0xFFFF;
}

}  // namespace corvantine::test
