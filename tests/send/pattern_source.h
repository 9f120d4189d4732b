#pragma once
// An OBS input for the send tests: eight vertical colour bars over the whole
// picture and, when asked, a steady sine tone on both channels.

#include <obs.h>

#include <cstdint>
#include <vector>

namespace corvantine::test {

inline constexpr const char* kPatternSourceId = "send_test_pattern";
// The same pattern from a source type that makes no sound.
inline constexpr const char* kSilentPatternSourceId = "send_test_pattern_silent";
inline constexpr double kToneHz = 440.0;

// Registers the source types once. Settings: "width", "height" (0 draws no
// picture), "tone" (bool).
void register_pattern_source();

// A source of the type; the caller owns the reference.
obs_source_t* create_pattern_source(std::uint32_t width, std::uint32_t height, bool tone);

// A source of the type without sound (no OBS_SOURCE_AUDIO); the caller owns the reference.
obs_source_t* create_silent_pattern_source(std::uint32_t width, std::uint32_t height);

// The pattern's luma as BT.709 limited range gives it, one byte per pixel, row by row.
std::vector<std::uint8_t> pattern_luma(std::uint32_t width, std::uint32_t height);

// Peak signal-to-noise ratio of two equally long 8-bit planes, in dB (99 when equal).
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace corvantine::test
