#pragma once
// The send filter's sound encoded to AAC-LC by Windows' AAC encoder transform,
// through Media Foundation started on the encoder's own thread.

#include <mfapi.h>
#include <mfobjects.h>
#include <mftransform.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/com_ref.h"
#include "common/result.h"
#include "plugin/media_loader/mf_plat.h"
#include "plugin/send/timeline/sound_timeline.h"

namespace corvantine::send {

// Opened, fed and dropped on one thread, whose COM apartment and Media
// Foundation start it balances.
class AacEncoder {
public:
    AacEncoder(AacEncoder&& other) noexcept;
    AacEncoder& operator=(AacEncoder&&) = delete;
    AacEncoder(const AacEncoder&) = delete;
    ~AacEncoder();

    std::span<const std::uint8_t> audio_specific_config() const { return asc_; }
    std::uint32_t sample_rate() const { return rate_; }
    std::uint32_t channels() const { return channels_; }
    // Samples per channel given to the transform since it last started a stream.
    std::uint64_t frames_fed() const { return fed_; }

    SoundTimeline timeline;

private:
    AacEncoder() = default;
    friend Result<AacEncoder, std::string> open_aac_encoder(std::uint32_t rate, std::uint8_t channels);
    friend Result<void, std::string> feed_pcm_block(AacEncoder&, const float*, std::uint32_t);
    friend struct SoundOutput;

    std::array<std::uint8_t, 2> asc_{};
    std::uint32_t rate_ = 0;
    std::uint32_t channels_ = 0;
    ComRef<IMFTransform> transform_;
    ComRef<IMFSample> output_sample_;
    ComRef<IMFMediaBuffer> output_buffer_;
    decltype(&MFCreateAlignedMemoryBuffer) create_aligned_ = nullptr;
    DWORD input_minimum_ = 0;
    DWORD input_alignment_ = 0;
    plugin::MfPlat plat_{};
    bool open_ = false;
    std::uint64_t fed_ = 0;
};

// 44,100 or 48,000 Hz, 1 or 2 channels.
Result<AacEncoder, std::string> open_aac_encoder(std::uint32_t rate, std::uint8_t channels);

// An interleaved block of `frames` samples per channel, or silence when samples is null.
Result<void, std::string> feed_pcm_block(AacEncoder& encoder, const float* samples, std::uint32_t frames);

// A sample as a 16-bit value: clamped to -1..1, scaled by 32,768, rounded half
// away from zero, held to the 16-bit range; NaN is silence.
std::int16_t pcm16_from_float(float x);

// The AudioSpecificConfig of AAC-LC at a rate and channel count.
std::array<std::uint8_t, 2> aac_lc_specific_config(std::uint32_t rate, std::uint8_t channels);

// A new media type: audio, the subtype, 16 bits per sample, the rate and channels.
HRESULT make_audio_type(decltype(&MFCreateMediaType) create, std::uint32_t rate, std::uint32_t channels,
                        REFGUID subtype, IMFMediaType** type);

}  // namespace corvantine::send
