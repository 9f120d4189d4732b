#pragma once
// Hands one decoded sound chunk to OBS, placed by the sound pacer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/source/camera_state.h"
#include "protocol/pacing/sound_pacer.h"

namespace corvantine::plugin {

// The most values the scratch takes for one chunk of up to kMostChunkFrames
// frames in two channels at `rate` (up to 96 kHz): the longest pad the sound pacer gives
// (under half a second) and the chunk. Reserved once, so that no pad grows it.
inline constexpr std::uint64_t kMostChunkFrames = 2048;
std::size_t sound_scratch_values(std::uint32_t rate);

// samples: `count` interleaved 32-bit float values of `channels` (not 0)
// channels. The placement's trim is cut from the front and its pad of silence
// put first, in `scratch`, which the source reuses for every chunk.
void output_sound(CameraState& state, const float* samples, std::size_t count, std::uint32_t channels,
                  std::uint32_t rate, const protocol::SoundPlacement& placement, std::vector<float>& scratch);

}  // namespace corvantine::plugin
