#pragma once
// A camera's AAC sound decoded to interleaved 32-bit floats by Windows' own
// AAC decoder transform, through Media Foundation started on this thread.

#include <mfobjects.h>
#include <mftransform.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/com_ref.h"
#include "plugin/media_loader/mf_plat.h"
#include "protocol/wire/camera_message.h"

namespace corvantine::plugin {

// Opened, used and dropped on one thread, whose COM apartment and Media
// Foundation start it balances.
class AacDecoder {
public:
    AacDecoder(AacDecoder&& other) noexcept;
    AacDecoder& operator=(AacDecoder&&) = delete;
    AacDecoder(const AacDecoder&) = delete;
    ~AacDecoder();

    // The stream's sound as opened; the watch describes the samples to OBS from it.
    const protocol::AudioConfig& config() const { return config_; }
    std::uint32_t sample_rate() const { return config_.sample_rate; }
    std::uint8_t channels() const { return config_.channels; }

private:
    AacDecoder() = default;
    friend Result<AacDecoder, std::string> open_aac_decoder(const protocol::AudioConfig&);
    friend Result<std::span<const float>, std::string> decode_aac_packet(AacDecoder&, std::span<const std::uint8_t>);
    friend HRESULT drain_once(AacDecoder&);

    protocol::AudioConfig config_;
    // Storage that only grows, so that a packet's samples are copied in once
    // and never zeroed first; the first sample_count_ are this packet's.
    std::vector<float> samples_;
    std::size_t sample_count_ = 0;
    ComRef<IMFTransform> transform_;
    // Reused for every packet: the transform has taken all of one packet's
    // input once it asks for more.
    ComRef<IMFSample> input_sample_;
    ComRef<IMFMediaBuffer> input_buffer_;
    DWORD input_capacity_ = 0;
    ComRef<IMFSample> output_sample_;
    ComRef<IMFMediaBuffer> output_buffer_;
    MfPlat plat_{};
    bool open_ = false;
};

// The stream configuration's sound: rate in Hz, channel count, AudioSpecificConfig.
Result<AacDecoder, std::string> open_aac_decoder(const protocol::AudioConfig& config);

// The packet's samples, interleaved, valid until the next call; possibly none.
Result<std::span<const float>, std::string> decode_aac_packet(AacDecoder& decoder,
                                                              std::span<const std::uint8_t> packet);

// MF_MT_USER_DATA: the HEAACWAVEINFO fields after its WAVEFORMATEX (raw AAC,
// profile not specified), then the AudioSpecificConfig.
std::vector<std::uint8_t> aac_user_data(std::span<const std::uint8_t> audio_specific_config);

}  // namespace corvantine::plugin
