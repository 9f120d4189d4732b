#include "plugin/send/sound/media_foundation/aac_encoder.h"

#include <objbase.h>

#include <mferror.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/sdk_gaps.h"
#include "plugin/media_loader/call_wrappers.h"
#include "plugin/send/sound/media_foundation/aac_encoding_failed.h"

namespace corvantine::send {

namespace {

std::string not_started(HRESULT hr) { return "the AAC encoder did not start: " + plugin::windows_error(hr).text; }

// MFCreateAlignedMemoryBuffer's alignment argument for an asked alignment.
DWORD alignment_argument(DWORD asked) { return asked < 17 ? 15 : asked - 1; }

}  // namespace

std::array<std::uint8_t, 2> aac_lc_specific_config(std::uint32_t rate, std::uint8_t channels) {
    const unsigned index = rate == 48000 ? 3 : 4;
    // audioObjectType 2, samplingFrequencyIndex, channelConfiguration, three 0 bits.
    return {static_cast<std::uint8_t>(2 << 3 | index >> 1),
            static_cast<std::uint8_t>((index & 1) << 7 | (channels & 0xF) << 3)};
}

std::int16_t pcm16_from_float(float x) {
    if (std::isnan(x)) return 0;
    const double scaled = std::round(static_cast<double>(std::fmax(-1.0f, std::fmin(1.0f, x))) * 32768.0);
    return static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, scaled)));
}

HRESULT make_audio_type(decltype(&MFCreateMediaType) create, std::uint32_t rate, std::uint32_t channels,
                        REFGUID subtype, IMFMediaType** type) {
    ComRef<IMFMediaType> made;
    HRESULT hr = create(made.put());
    if (SUCCEEDED(hr)) hr = made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = made->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    if (FAILED(hr)) return hr;
    *type = made.get();
    (*type)->AddRef();
    return S_OK;
}

Result<AacEncoder, std::string> open_aac_encoder(std::uint32_t rate, std::uint8_t channels) {
    if (rate != 44100 && rate != 48000) {
        return fail("sound at " + std::to_string(rate) + " Hz is not sent on Windows (use 44.1 or 48 kHz)");
    }
    if (channels != 1 && channels != 2) {
        return fail("sound with " + std::to_string(channels) + " channels is not sent");
    }
    AacEncoder encoder;
    encoder.asc_ = aac_lc_specific_config(rate, channels);
    encoder.rate_ = rate;
    encoder.channels_ = channels;

    auto started = plugin::start_media_foundation_on_thread();
    if (!started) return fail(std::move(started).error());
    encoder.plat_ = *started;
    encoder.open_ = true;  // from here the drop undoes the start

    auto aligned = plugin::resolve_mfplat_export(encoder.plat_, "MFCreateAlignedMemoryBuffer");
    if (!aligned) return fail(std::move(aligned).error());
    encoder.create_aligned_ = plugin::entry_point_as<decltype(&MFCreateAlignedMemoryBuffer)>(*aligned);

    IMFTransform* transform = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_MSAACEncMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                             reinterpret_cast<void**>(&transform));
    if (FAILED(created) || transform == nullptr) {
        if (transform != nullptr) transform->Release();
        return fail("Windows has no AAC encoder (an N edition needs the Media Feature Pack): " +
                    plugin::windows_error(FAILED(created) ? created : E_NOINTERFACE).text);
    }
    encoder.transform_ = ComRef<IMFTransform>(transform);

    ComRef<IMFMediaType> input;
    HRESULT hr = make_audio_type(encoder.plat_.create_media_type, rate, channels, MFAudioFormat_PCM, input.put());
    if (SUCCEEDED(hr)) hr = transform->SetInputType(0, input.get(), 0);
    ComRef<IMFMediaType> output;
    if (SUCCEEDED(hr)) hr = make_audio_type(encoder.plat_.create_media_type, rate, channels, MFAudioFormat_AAC, output.put());
    if (SUCCEEDED(hr)) hr = output->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);  // raw AAC frames
    if (SUCCEEDED(hr)) hr = output->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 16000);  // 128 kbit/s
    if (SUCCEEDED(hr)) hr = transform->SetOutputType(0, output.get(), 0);

    MFT_INPUT_STREAM_INFO input_info{};
    MFT_OUTPUT_STREAM_INFO output_info{};
    if (SUCCEEDED(hr)) hr = transform->GetInputStreamInfo(0, &input_info);
    if (SUCCEEDED(hr)) hr = transform->GetOutputStreamInfo(0, &output_info);
    if (SUCCEEDED(hr)) {
        encoder.input_minimum_ = input_info.cbSize;
        encoder.input_alignment_ = input_info.cbAlignment;
        hr = encoder.create_aligned_(output_info.cbSize, alignment_argument(output_info.cbAlignment),
                                     encoder.output_buffer_.put());
    }
    if (SUCCEEDED(hr)) hr = encoder.plat_.create_sample(encoder.output_sample_.put());
    if (SUCCEEDED(hr)) hr = encoder.output_sample_->AddBuffer(encoder.output_buffer_.get());
    if (SUCCEEDED(hr)) hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    if (FAILED(hr)) return fail(not_started(hr));
    return encoder;
}

Result<void, std::string> feed_pcm_block(AacEncoder& encoder, const float* samples, std::uint32_t frames) {
    const std::uint64_t n = std::uint64_t{frames} * encoder.channels_;
    if (n > std::numeric_limits<std::int32_t>::max()) return fail(std::string("a PCM block over 4 GB"));
    const DWORD bytes = static_cast<DWORD>(2 * n);

    ComRef<IMFMediaBuffer> buffer;
    ComRef<IMFSample> sample;
    HRESULT hr = encoder.create_aligned_(std::max(bytes, encoder.input_minimum_),
                                         alignment_argument(encoder.input_alignment_), buffer.put());
    if (SUCCEEDED(hr)) hr = encoder.plat_.create_sample(sample.put());
    BYTE* to = nullptr;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&to, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        if (samples == nullptr) {
            std::memset(to, 0, bytes);
        } else {
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::int16_t value = pcm16_from_float(samples[i]);
                const auto raw = static_cast<std::uint16_t>(value);
                to[2 * i] = static_cast<BYTE>(raw);
                to[2 * i + 1] = static_cast<BYTE>(raw >> 8);
            }
        }
        hr = buffer->Unlock();
    }
    if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(bytes);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
    const std::uint64_t rate = encoder.rate_;
    const auto time = static_cast<LONGLONG>(encoder.fed_ * 10'000'000 / rate);
    const auto end = static_cast<LONGLONG>((encoder.fed_ + frames) * 10'000'000 / rate);
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime(time);
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(end - time);
    if (FAILED(hr)) return fail(aac_encoding_failed(hr));
    if (auto fed = plugin::process_input(encoder.transform_.get(), sample.get()); !fed) {
        return fail("AAC encoding failed: " + fed.error().text);
    }
    encoder.fed_ += frames;
    return Ok{};
}

AacEncoder::AacEncoder(AacEncoder&& other) noexcept
    : timeline(other.timeline),
      asc_(other.asc_),
      rate_(other.rate_),
      channels_(other.channels_),
      transform_(std::move(other.transform_)),
      output_sample_(std::move(other.output_sample_)),
      output_buffer_(std::move(other.output_buffer_)),
      create_aligned_(other.create_aligned_),
      input_minimum_(other.input_minimum_),
      input_alignment_(other.input_alignment_),
      plat_(other.plat_),
      open_(std::exchange(other.open_, false)),
      fed_(other.fed_) {}

AacEncoder::~AacEncoder() {
    transform_.reset();
    output_sample_.reset();
    output_buffer_.reset();
    if (open_) plugin::shut_down_media_foundation(plat_);
}

}  // namespace corvantine::send
