#include "plugin/send/sound/media_foundation/sound_output.h"

#include <mferror.h>

#include <algorithm>
#include <utility>

#include "plugin/media_loader/call_wrappers.h"
#include "plugin/send/sound/media_foundation/aac_encoding_failed.h"
#include "protocol/timing/now_us.h"

namespace corvantine::send {

namespace {

// A chunk this much later or earlier than its place on the time line may show
// a gap, or the sound running ahead of the capture clock.
constexpr std::uint64_t kOffUs = 10'000;
// Off the same way for this long of capture time, every chunk: a gap or a
// drift, not a delay. Sound that was held up and then comes in a rush is late
// only for the rush, which takes next to no capture time.
constexpr std::uint64_t kGapSettleUs = 500'000;
// A step back, at most one between two frames, stays shorter than a frame.
constexpr std::uint64_t kLongestStepBackUs = 10'000;
constexpr std::uint64_t kFrameLength = 1024;
// Successful outputs without data in a row before a transform is taken as stuck.
constexpr int kEmptyOutputLimit = 16;

}  // namespace

std::uint32_t aac_frame_duration_us(std::uint32_t rate) {
    return static_cast<std::uint32_t>((rate / 2 + std::uint64_t{1'024'000'000}) / rate);
}

namespace {

// A chunk captured at `time_us` against its place on the time line: a gap the
// capture clock has shown long enough moves the time line forward by the least
// it was late, so the stamps after it are the sound's own times again; sound
// ahead of the capture clock as long moves it back a little.
void follow_capture_clock(SoundTimeline& t, std::uint64_t time_us) {
    const std::uint64_t expected = t.start_us + t.samples_since_start * 1'000'000 / t.sample_rate;
    if (std::exchange(t.skipped, false) && time_us > expected) {
        t.start_us += time_us - expected;
        t.off_since_us.reset();
        return;
    }
    const bool early = time_us + kOffUs < expected;
    if (!early && time_us <= expected + kOffUs) {
        t.off_since_us.reset();
        return;
    }
    const std::uint64_t off = early ? expected - time_us : time_us - expected;
    if (!t.off_since_us || t.off_early != early) {
        t.off_since_us = time_us;
        t.least_off_us = off;
        t.off_early = early;
    } else {
        t.least_off_us = std::min(t.least_off_us, off);
    }
    if (time_us < *t.off_since_us + kGapSettleUs) return;  // chunk times can step back a little
    if (!early) {
        t.start_us += t.least_off_us;
    } else if (!t.stepped_back) {
        t.start_us -= std::min({t.least_off_us, kLongestStepBackUs, t.start_us});
        t.stepped_back = true;
    }
    t.off_since_us.reset();
}

}  // namespace

struct SoundOutput {
    static HRESULT message(AacEncoder& e, MFT_MESSAGE_TYPE m) { return e.transform_->ProcessMessage(m, 0); }

    // Pulls frames until the transform asks for more input.
    static Result<void, std::string> output_loop(AacEncoder& e, const SoundSink& sink) {
        int empty = 0;
        for (;;) {
            HRESULT hr = e.output_buffer_->SetCurrentLength(0);
            if (FAILED(hr)) return fail(aac_encoding_failed(hr));
            MFT_OUTPUT_DATA_BUFFER output{0, e.output_sample_.get(), 0, nullptr};
            DWORD status = 0;
            hr = e.transform_->ProcessOutput(0, 1, &output, &status);
            plugin::release_com(output.pEvents);
            if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return Ok{};
            if (FAILED(hr)) return fail(aac_encoding_failed(hr));
            BYTE* bytes = nullptr;
            DWORD length = 0;
            hr = e.output_buffer_->Lock(&bytes, nullptr, &length);
            if (FAILED(hr)) return fail(aac_encoding_failed(hr));
            if (length > 0) {
                empty = 0;
                SoundTimeline& t = e.timeline;
                const std::uint64_t k = t.frames_since_start++;
                t.stepped_back = false;
                const std::uint64_t time = t.start_us + k * kFrameLength * 1'000'000 / t.sample_rate;
                sink({std::span<const std::uint8_t>(bytes, length), time, protocol::now_us(),
                                        aac_frame_duration_us(t.sample_rate), 1, false});
            }
            hr = e.output_buffer_->Unlock();
            if (FAILED(hr)) return fail(aac_encoding_failed(hr));
            if (length == 0 && ++empty >= kEmptyOutputLimit) return fail(aac_encoding_failed(MF_E_UNEXPECTED));
        }
    }

    static Result<void, std::string> encode(AacEncoder& e, const SoundChunk& chunk, const SoundSink& sink) {
        if (chunk.frames == 0) return Ok{};
        SoundTimeline& t = e.timeline;
        if (t.started) {
            follow_capture_clock(t, chunk.time_us);
            t.samples_since_start += chunk.frames;
        } else {
            t = SoundTimeline{true, chunk.time_us, e.rate_, chunk.frames, 0, std::nullopt, 0, false, false, false};
            if (const HRESULT hr = message(e, MFT_MESSAGE_NOTIFY_START_OF_STREAM); FAILED(hr)) {
                return fail(aac_encoding_failed(hr));
            }
            e.fed_ = 0;
        }
        // A chunk holds frames × channels samples; a short one is fed as far as it goes.
        const std::uint64_t held = chunk.samples.size() / std::max<std::uint32_t>(e.channels_, 1);
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk.frames, held));
        if (auto fed = feed_pcm_block(e, chunk.samples.data(), frames); !fed) return fed;
        return output_loop(e, sink);
    }

    static Result<void, std::string> drain(AacEncoder& e, const SoundSink& sink) {
        const std::uint64_t fed = e.fed_;
        if (fed == 0) return Ok{};
        const std::uint64_t padded = std::max((fed + kFrameLength - 1) / kFrameLength * kFrameLength, 2 * kFrameLength);
        if (fed < padded) {
            if (auto silence = feed_pcm_block(e, nullptr, static_cast<std::uint32_t>(padded - fed)); !silence) {
                return silence;
            }
        }
        for (MFT_MESSAGE_TYPE m : {MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_COMMAND_DRAIN}) {
            if (const HRESULT hr = message(e, m); FAILED(hr)) return fail(aac_encoding_failed(hr));
        }
        return output_loop(e, sink);
    }
};

Result<void, std::string> encode_sound_block(AacEncoder& encoder, const SoundChunk& chunk, const SoundSink& sink) {
    return SoundOutput::encode(encoder, chunk, sink);
}

void skip_sound(AacEncoder& encoder) { encoder.timeline.skipped = encoder.timeline.started; }

Result<void, std::string> drain_sound_encoder(AacEncoder& encoder, const SoundSink& sink) {
    return SoundOutput::drain(encoder, sink);
}

Result<void, std::string> encode_sound_block(AacEncoder& encoder, const SoundChunk& chunk, SenderLink& link) {
    return SoundOutput::encode(encoder, chunk, [&](const protocol::OutgoingFrame& f) { link.sender.push_frame(f); });
}

Result<void, std::string> drain_sound_encoder(AacEncoder& encoder, SenderLink& link) {
    return SoundOutput::drain(encoder, [&](const protocol::OutgoingFrame& f) { link.sender.push_frame(f); });
}

}  // namespace corvantine::send
