#include "plugin/source/output_sound.h"

#include <obs-module.h>

#include <algorithm>

namespace corvantine::plugin {

std::size_t sound_scratch_values(std::uint32_t rate) {
    // A rate off the wire beyond AAC's own is not reserved for in full.
    const std::uint64_t bounded = std::clamp<std::uint32_t>(rate, 1, 96'000);
    const std::uint64_t most_pad = protocol::SoundPacer::kResyncNs * bounded / 1'000'000'000 + 1;
    return static_cast<std::size_t>((most_pad + kMostChunkFrames) * 2);
}

void output_sound(CameraState& state, const float* samples, std::size_t count, std::uint32_t channels,
                  std::uint32_t rate, const protocol::SoundPlacement& placement, std::vector<float>& scratch) {
    const std::size_t skip = std::min<std::size_t>(count, static_cast<std::size_t>(placement.trim) * channels);
    const float* chunk = samples + skip;
    std::size_t values = count - skip;
    if (placement.pad > 0) {
        scratch.clear();
        scratch.resize(static_cast<std::size_t>(placement.pad) * channels, 0.0f);
        scratch.insert(scratch.end(), chunk, chunk + values);
        chunk = scratch.data();
        values = scratch.size();
    }
    obs_source_audio audio{};
    audio.data[0] = reinterpret_cast<const std::uint8_t*>(chunk);
    audio.frames = static_cast<std::uint32_t>(values / channels);
    audio.speakers = channels == 2 ? SPEAKERS_STEREO : SPEAKERS_MONO;
    audio.format = AUDIO_FORMAT_FLOAT;
    audio.samples_per_sec = rate;
    audio.timestamp = placement.timestamp_ns;
    obs_source_output_audio(state.source, &audio);
}

}  // namespace corvantine::plugin
