// The picture a submission decodes to: a bar code of what was submitted in the
// top rows and a pattern derived from it below.

#include <array>

#include "simulation.h"

namespace corvantine_platform {

namespace {

constexpr std::size_t kBarRows = 16;
constexpr std::uint8_t kMarker = 0xB2;
constexpr std::size_t kBits = 8 + 32 * 3;
constexpr std::uint8_t kDark = 16;
constexpr std::uint8_t kLight = 235;

std::array<bool, kBits> bar_bits(const BarCode& code) {
    std::array<bool, kBits> bits{};
    std::size_t at = 0;
    auto put = [&](std::uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i) bits[at++] = (value >> i) & 1;
    };
    put(kMarker, 8);
    put(static_cast<std::uint32_t>(code.poc), 32);
    put(code.status_number, 32);
    put(code.slice_hash, 32);
    return bits;
}

}  // namespace

std::uint32_t slice_hash(const std::vector<std::span<const std::uint8_t>>& slices) {
    std::uint32_t hash = 2166136261u;
    for (const auto& slice : slices) {
        for (std::uint8_t b : slice) hash = (hash ^ b) * 16777619u;
    }
    return hash;
}

std::uint8_t expected_luma(const BarCode& code, std::size_t x, std::size_t y) {
    const std::uint32_t seed = static_cast<std::uint32_t>(code.poc) * 7u + (code.slice_hash & 0xFFFF);
    return static_cast<std::uint8_t>(16 + (x + 2 * y + seed) % 220);
}

std::uint8_t expected_chroma(const BarCode& code, std::size_t x, std::size_t y, bool v) {
    const std::uint32_t seed = v ? (code.slice_hash >> 16) : code.status_number * 3u;
    return static_cast<std::uint8_t>(16 + (x + (v ? 3 : 1) * y + seed) % 225);
}

std::optional<BarCode> read_bar_code(const std::uint8_t* y_plane, std::size_t row_pitch, std::size_t width) {
    if (width < kBits) return std::nullopt;
    std::uint32_t words[4] = {};
    for (std::size_t bit = 0; bit < kBits; ++bit) {
        // Every row of the bar must agree.
        const bool light = y_plane[bit] >= 128;
        for (std::size_t row = 1; row < kBarRows; ++row) {
            if ((y_plane[row * row_pitch + bit] >= 128) != light) return std::nullopt;
        }
        const std::size_t word = bit < 8 ? 0 : 1 + (bit - 8) / 32;
        words[word] = (words[word] << 1) | (light ? 1u : 0u);
    }
    if (words[0] != kMarker) return std::nullopt;
    return BarCode{static_cast<INT>(words[1]), words[2], words[3]};
}

namespace d3d11 {

void draw_picture(const BarCode& code, std::uint8_t* bytes, UINT row_pitch, UINT width, UINT height) {
    const auto bits = bar_bits(code);
    for (UINT y = 0; y < height; ++y) {
        std::uint8_t* row = bytes + std::size_t{y} * row_pitch;
        for (UINT x = 0; x < width; ++x) {
            row[x] = (y < kBarRows && x < kBits) ? (bits[x] ? kLight : kDark) : expected_luma(code, x, y);
        }
    }
    std::uint8_t* uv = bytes + std::size_t{row_pitch} * height;
    for (UINT y = 0; y < height / 2; ++y) {
        std::uint8_t* row = uv + std::size_t{y} * row_pitch;
        for (UINT x = 0; x < width / 2; ++x) {
            row[2 * x] = expected_chroma(code, x, y, false);
            row[2 * x + 1] = expected_chroma(code, x, y, true);
        }
    }
}

}  // namespace d3d11

}  // namespace corvantine_platform
