#include "plugin/audio_decode/aac_decoder.h"

#include <objbase.h>

#include <mfapi.h>
#include <mferror.h>
#include <wmcodecdsp.h>

#include <algorithm>
#include <cstring>

#include "common/sdk_gaps.h"
#include "plugin/media_loader/call_wrappers.h"

namespace corvantine::plugin {

namespace {

std::string not_started(HRESULT hr) { return "the AAC decoder did not start: " + windows_error(hr).text; }

// Two channels of the largest AAC-LC frame.
constexpr DWORD kFirstInputCapacity = 1536;

std::string decoding_failed(HRESULT hr) { return "AAC decoding failed: " + windows_error(hr).text; }

// The input type: AAC with the stream's rate, channels and user data.
HRESULT set_input_type(const MfPlat& plat, IMFTransform* transform, std::uint32_t rate, std::uint8_t channels,
                       const std::vector<std::uint8_t>& user_data) {
    ComRef<IMFMediaType> type;
    HRESULT hr = plat.create_media_type(type.put());
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    if (SUCCEEDED(hr)) {
        hr = type->SetBlob(MF_MT_USER_DATA, user_data.data(), static_cast<UINT32>(user_data.size()));
    }
    // Raw AAC is the default, but not every decoder transform assumes it (wine's does not).
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    if (SUCCEEDED(hr)) hr = transform->SetInputType(0, type.get(), 0);
    return hr;
}

// The first offered output type of 32-bit floats, if any.
ComRef<IMFMediaType> float_output_type(IMFTransform* transform) {
    for (DWORD index = 0;; ++index) {
        ComRef<IMFMediaType> type;
        if (FAILED(transform->GetOutputAvailableType(0, index, type.put())) || !type) return {};
        GUID subtype;
        if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && IsEqualGUID(subtype, MFAudioFormat_Float)) {
            return type;
        }
    }
}

}  // namespace

std::vector<std::uint8_t> aac_user_data(std::span<const std::uint8_t> audio_specific_config) {
    // wPayloadType 0, wAudioProfileLevelIndication 0x00FE, wStructType 0,
    // wReserved1 0, dwReserved2 0; little-endian.
    constexpr std::size_t kFields = 12;
    std::vector<std::uint8_t> blob(kFields + audio_specific_config.size(), 0);
    blob[2] = 0xFE;
    if (!audio_specific_config.empty()) {
        std::memcpy(blob.data() + kFields, audio_specific_config.data(), audio_specific_config.size());
    }
    return blob;
}

Result<AacDecoder, std::string> open_aac_decoder(const protocol::AudioConfig& config) {
    const std::uint32_t sample_rate = config.sample_rate;
    const std::uint8_t channels = config.channels;
    if (channels != 1 && channels != 2) {
        return fail("sound with " + std::to_string(channels) + " channels is not played");
    }
    auto started = start_media_foundation_on_thread();
    if (!started) return fail(std::move(started).error());

    AacDecoder decoder;
    decoder.plat_ = *started;
    decoder.open_ = true;  // from here the drop undoes the start

    IMFTransform* transform = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_MSAACDecMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                             reinterpret_cast<void**>(&transform));
    if (FAILED(created) || transform == nullptr) {
        if (transform != nullptr) transform->Release();
        return fail("Windows has no AAC decoder (an N edition needs the Media Feature Pack): " +
                    windows_error(FAILED(created) ? created : E_NOINTERFACE).text);
    }
    decoder.transform_ = ComRef<IMFTransform>(transform);

    const std::vector<std::uint8_t> user_data = aac_user_data(config.audio_specific_config);
    if (const HRESULT hr = set_input_type(decoder.plat_, transform, sample_rate, channels, user_data); FAILED(hr)) {
        return fail(not_started(hr));
    }

    const ComRef<IMFMediaType> output_type = float_output_type(transform);
    if (!output_type) return fail(std::string("the AAC decoder gives no 32-bit float samples"));
    if (const HRESULT hr = transform->SetOutputType(0, output_type.get(), 0); FAILED(hr)) {
        return fail(not_started(hr));
    }

    MFT_OUTPUT_STREAM_INFO info{};
    HRESULT hr = transform->GetOutputStreamInfo(0, &info);
    if (SUCCEEDED(hr)) hr = decoder.plat_.create_memory_buffer(info.cbSize, decoder.output_buffer_.put());
    if (SUCCEEDED(hr)) hr = decoder.plat_.create_sample(decoder.output_sample_.put());
    if (SUCCEEDED(hr)) hr = decoder.output_sample_->AddBuffer(decoder.output_buffer_.get());
    if (FAILED(hr)) return fail(not_started(hr));

    decoder.config_ = config;
    decoder.samples_.resize(static_cast<std::size_t>(channels) * 1024);
    return decoder;
}

// One output of the transform appended to the samples; MF_E_TRANSFORM_NEED_MORE_INPUT
// when it has none left.
HRESULT drain_once(AacDecoder& decoder) {
    HRESULT hr = decoder.output_buffer_->SetCurrentLength(0);
    if (FAILED(hr)) return hr;
    MFT_OUTPUT_DATA_BUFFER output{0, decoder.output_sample_.get(), 0, nullptr};
    DWORD status = 0;
    hr = decoder.transform_->ProcessOutput(0, 1, &output, &status);
    release_com(output.pEvents);
    if (FAILED(hr)) return hr;
    BYTE* out = nullptr;
    DWORD current = 0;
    hr = decoder.output_buffer_->Lock(&out, nullptr, &current);
    if (FAILED(hr)) return hr;
    const std::size_t values = current / sizeof(float);
    const std::size_t at = decoder.sample_count_;
    if (decoder.samples_.size() < at + values) decoder.samples_.resize(at + values);
    if (values > 0) std::memcpy(decoder.samples_.data() + at, out, values * sizeof(float));
    decoder.sample_count_ = at + values;
    return decoder.output_buffer_->Unlock();
}

Result<std::span<const float>, std::string> decode_aac_packet(AacDecoder& decoder,
                                                              std::span<const std::uint8_t> packet) {
    decoder.sample_count_ = 0;
    if (packet.size() >= (std::uint64_t{1} << 32)) return fail(std::string("an AAC packet over 4 GB"));
    const DWORD length = static_cast<DWORD>(packet.size());

    HRESULT hr = S_OK;
    if (!decoder.input_sample_ || length > decoder.input_capacity_) {
        // Grown by doubling, so a stream's packets soon fit.
        const DWORD doubled = decoder.input_capacity_ > UINT32_MAX / 2 ? UINT32_MAX : 2 * decoder.input_capacity_;
        const DWORD capacity = std::max<DWORD>({length, doubled, kFirstInputCapacity});
        ComRef<IMFMediaBuffer> buffer;
        ComRef<IMFSample> sample;
        hr = decoder.plat_.create_memory_buffer(capacity, buffer.put());
        if (SUCCEEDED(hr)) hr = decoder.plat_.create_sample(sample.put());
        if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
        if (FAILED(hr)) return fail(decoding_failed(hr));
        decoder.input_buffer_ = std::move(buffer);
        decoder.input_sample_ = std::move(sample);
        decoder.input_capacity_ = capacity;
    }
    BYTE* bytes = nullptr;
    hr = decoder.input_buffer_->Lock(&bytes, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        if (length > 0) std::memcpy(bytes, packet.data(), length);
        hr = decoder.input_buffer_->Unlock();
    }
    if (SUCCEEDED(hr)) hr = decoder.input_buffer_->SetCurrentLength(length);
    if (FAILED(hr)) return fail(decoding_failed(hr));

    if (auto fed = process_input(decoder.transform_.get(), decoder.input_sample_.get()); !fed) {
        return fail("AAC decoding failed: " + fed.error().text);
    }

    // Output left inside would refuse every later packet (MF_E_NOTACCEPTING),
    // so a drain that fails at any step flushes the transform.
    for (;;) {
        hr = drain_once(decoder);
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
        if (FAILED(hr)) {
            decoder.transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
            return fail(decoding_failed(hr));
        }
    }
    return std::span<const float>(decoder.samples_.data(), decoder.sample_count_);
}

AacDecoder::AacDecoder(AacDecoder&& other) noexcept
    : config_(std::move(other.config_)),
      samples_(std::move(other.samples_)),
      sample_count_(other.sample_count_),
      transform_(std::move(other.transform_)),
      input_sample_(std::move(other.input_sample_)),
      input_buffer_(std::move(other.input_buffer_)),
      input_capacity_(other.input_capacity_),
      output_sample_(std::move(other.output_sample_)),
      output_buffer_(std::move(other.output_buffer_)),
      plat_(other.plat_),
      open_(std::exchange(other.open_, false)) {}

AacDecoder::~AacDecoder() {
    config_.audio_specific_config = {};
    transform_.reset();
    input_sample_.reset();
    input_buffer_.reset();
    output_sample_.reset();
    output_buffer_.reset();
    samples_ = {};
    if (open_) shut_down_media_foundation(plat_);
}

}  // namespace corvantine::plugin
