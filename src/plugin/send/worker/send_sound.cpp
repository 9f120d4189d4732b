#include "plugin/send/worker/send_sound.h"

#include <mutex>
#include <string>

#include "plugin/lib/log.h"
#include "plugin/send/sound/media_foundation/sound_output.h"
#include "plugin/send/timeline/picture_timeline.h"
#include "protocol/timing/now_us.h"

namespace corvantine::send {

namespace {

void sound_off(SendRun& run, const std::string& text) {
    plugin::log_to_obs(LOG_ERROR, "Send to Corvantine: no sound: " + text);
    run.sound_failed = true;
}

}  // namespace

void queue_captured_sound(SendState& state, const audio_data& audio, std::uint32_t rate, std::uint32_t channels) {
    if (!state.wanted.load(std::memory_order_relaxed)) return;
    const std::uint32_t frames = audio.frames;
    if (frames == 0) return;
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (audio.data[c] == nullptr) return;
    }
    SoundChunk chunk;
    chunk.samples.resize(std::size_t{frames} * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const auto* plane = reinterpret_cast<const float*>(audio.data[c]);
        for (std::uint32_t f = 0; f < frames; ++f) chunk.samples[std::size_t{f} * channels + c] = plane[f];
    }
    const std::uint64_t span_us = std::uint64_t{frames} * 1'000'000 / rate;
    const std::uint64_t now = protocol::now_us();
    chunk.time_us = now > span_us ? now - span_us : 0;
    chunk.frames = frames;
    state.sound_queue.push(std::move(chunk));
}

void send_capture_sound(void* data, obs_source_t*, const audio_data* audio, bool) {
    auto* state = static_cast<SendState*>(data);
    if (audio == nullptr || !state->wanted.load(std::memory_order_relaxed)) return;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    obs_audio_info info{};
    if (obs_get_audio_info(&info)) {
        if (info.samples_per_sec != 0) rate = info.samples_per_sec;
        channels = info.speakers == SPEAKERS_MONO ? 1 : 2;
    }
    queue_captured_sound(*state, *audio, rate, channels);
}

void open_send_sound(SendRun& run, std::uint32_t rate, std::uint32_t channels) {
    if (run.sound_encoder || run.sound_failed) return;
    auto opened = open_aac_encoder(rate, static_cast<std::uint8_t>(channels));
    if (!opened) {
        sound_off(run, opened.error());
        return;
    }
    {
        std::lock_guard<std::mutex> hold(run.link->link_lock);
        const auto asc = opened->audio_specific_config();
        run.link->sound_config =
            SoundConfig{{asc.begin(), asc.end()}, opened->sample_rate(), static_cast<std::uint8_t>(opened->channels())};
        publish_stream_config(*run.link);
    }
    run.sound_encoder.emplace(std::move(*opened));
}

void pump_send_sound(SendRun& run, SendState& state, std::uint32_t, std::uint32_t) {
    while (std::optional<SoundChunk> chunk = state.sound_queue.pop()) {
        if (run.sound_failed || !run.sound_encoder) continue;
        if (!run.status.streaming) {
            skip_sound(*run.sound_encoder);
            continue;
        }
        if (auto encoded = encode_sound_block(*run.sound_encoder, *chunk, *run.link); !encoded) {
            sound_off(run, encoded.error());
        }
    }
}

}  // namespace corvantine::send
