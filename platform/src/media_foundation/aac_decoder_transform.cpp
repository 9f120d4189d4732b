// Windows' AAC decoder transform (CLSID_CMSAACDecMFT), decoding with libavcodec.
// It keeps the transform's contract: the input type and its user data
// (HEAACWAVEINFO after its WAVEFORMATEX, then the AudioSpecificConfig) are
// checked, float then 16-bit output is offered, one decoded packet is held
// until it is taken, and output goes only into the caller's sample.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>

#include <corvantine_platform/media_foundation.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "calls.h"
#include "com/classes.h"
#include "com/com_object.h"
#include "media_foundation/media_objects.h"
#include "media_foundation/one_stream_transform.h"

namespace corvantine_platform {

namespace {

// Frames per output piece for every decoder instance, read at each append; 0 leaves each decoded
// frame whole, as one piece.
std::atomic<unsigned> output_piece_frames{0};
// Guards last_user_data, which every instance writes and last_aac_decoder_user_data reads.
std::mutex user_data_lock;
// User data of the input type most recently set, not just tested, by any instance.
std::vector<std::uint8_t> last_user_data;

// Sizes the output stream info: 2048 frames × 2 channels × 4 float bytes asks for 16384-byte
// buffers.
constexpr DWORD kMaxFramesPerPacket = 2048;  // HE-AAC doubles the 1024 frames of AAC-LC

// Reads bits most significant first; it holds a reference, so the vector must outlive the reader.
class BitReader {
public:
    explicit BitReader(const std::vector<UINT8>& bytes) : bytes_(bytes) {}
    // Builds the value one bit at a time, so bits beyond 32 would shift out. Running past the end
    // gives nullopt, and the bits read so far stay consumed. Example: bytes {0x12}, read(5) reads
    // 00010 and returns 2.
    std::optional<unsigned> read(unsigned bits) {
        unsigned value = 0;
        for (unsigned i = 0; i < bits; ++i) {
            if (at_ >= bytes_.size() * 8) return std::nullopt;
            // Bit at_ lies in byte at_/8, counted from that byte's top bit.
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return value;
    }

private:
    const std::vector<UINT8>& bytes_;
    std::size_t at_ = 0;
};

// The fields read from an AudioSpecificConfig; output_rate and output_channels differ from rate
// and channel_configuration only after SBR or PS signalling.
struct SpecificConfig {
    unsigned object_type;
    UINT32 rate;
    unsigned channel_configuration;
    UINT32 output_rate;
    unsigned output_channels;
};

// A 4-bit index picks from the table, so index 4 gives 44100; index 15 is followed by an explicit
// 24-bit rate, and 13 or 14 are refused.
std::optional<UINT32> rate_of(BitReader& bits) {
    constexpr UINT32 rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350};
    const auto index = bits.read(4);
    if (!index) return std::nullopt;
    if (*index == 15) return bits.read(24);
    if (*index >= 13) return std::nullopt;
    return rates[*index];
}

// Five bits give the type; 31 escapes to 32 plus six more bits, so an extension of 10 yields 42.
std::optional<unsigned> object_type_of(BitReader& bits) {
    const auto type = bits.read(5);
    if (type && *type == 31) {
        const auto extended = bits.read(6);
        return extended ? std::optional<unsigned>(32 + *extended) : std::nullopt;
    }
    return type;
}

// ISO/IEC 14496-3 AudioSpecificConfig, as far as the decoder needs it.
std::optional<SpecificConfig> read_specific_config(const std::vector<UINT8>& bytes) {
    // The fields are read in a fixed order, so each one depends on the earlier ones consuming
    // their exact width.
    BitReader bits(bytes);
    const auto type = object_type_of(bits);
    const auto rate = rate_of(bits);
    const auto channels = bits.read(4);
    // Any field cut short by the end of the bytes refuses the whole config, so an empty vector
    // fails here.
    if (!type || !rate || !channels) return std::nullopt;
    // Output rate and channels start equal to the core's and change only for types 5 and 29.
    SpecificConfig config{*type, *rate, *channels, *rate, *channels};
    // For these types an extension rate and the core object type follow. Example: type 5, rate
    // 24000, 2 channels, extension 48000 and core 2 give object_type 2, rate 24000 and output_rate
    // 48000.
    if (*type == 5 || *type == 29) {  // explicit SBR, and PS
        const auto extension_rate = rate_of(bits);
        const auto core = object_type_of(bits);
        if (!extension_rate || !core) return std::nullopt;
        config.object_type = *core;
        config.output_rate = *extension_rate;
        // Parametric stereo turns a mono core into two output channels.
        if (*type == 29 && config.channel_configuration == 1) config.output_channels = 2;
    }
    return config;
}

// The rates an input type may declare; the rate checked is the core rate given in the type.
bool supported_rate(UINT32 rate) {
    constexpr UINT32 rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

// Indexed by channel count; a count of 0, or of 7 and above, gives 0.
unsigned channel_mask(unsigned channels) {
    constexpr unsigned masks[] = {0, 0x4, 0x3, 0x7, 0x107, 0x37, 0x3F};
    return channels < 7 ? masks[channels] : 0;
}

// One output sample's worth of interleaved audio; frames counts per-channel frames and time is in
// 100-ns units.
struct Piece {
    std::vector<BYTE> bytes;
    DWORD frames = 0;
    LONGLONG time = 0;
};

// The pieces of one decoded packet in order; their storage is kept for the
// next packet's.
class PieceQueue {
public:
    // Empty once every pushed piece has been taken.
    bool empty() const { return taken_ == used_; }
    void clear() { taken_ = used_ = 0; }
    Piece& front() { return pieces_[taken_]; }
    void pop_front() {
        // Taking the last piece resets both indices, so the next packet refills from slot 0 and
        // reuses those vectors' storage.
        if (++taken_ == used_) clear();
    }
    // The next piece to fill, holding `bytes` bytes.
    Piece& push(std::size_t bytes) {
        // Slots are only ever added, so the vector grows to the most pieces one packet has needed.
        if (used_ == pieces_.size()) pieces_.emplace_back();
        Piece& piece = pieces_[used_++];
        // The caller overwrites every byte, plus frames and time; resize keeps the capacity from
        // earlier packets.
        piece.bytes.resize(bytes);
        return piece;
    }

private:
    std::vector<Piece> pieces_;
    std::size_t used_ = 0;
    std::size_t taken_ = 0;
};

// Decodes one AAC packet per ProcessInput into pieces held in pieces_, which ProcessOutput hands
// out one per call; every method that reads or changes state holds lock_.
class AacDecoderTransform final : public OneStreamTransform {
public:
    AacDecoderTransform() = default;
    // input_ frees its own codec, if any, in InputFormat's destructor; these are the decoder,
    // packet and frame made in SetInputType and decode.
    ~AacDecoderTransform() override {
        avcodec_free_context(&codec_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
    }

    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD input_stream, MFT_INPUT_STREAM_INFO* info) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStreamInfo");
        if (input_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (info == nullptr) return E_POINTER;
        *info = MFT_INPUT_STREAM_INFO{};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD output_stream, MFT_OUTPUT_STREAM_INFO* info) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStreamInfo");
        if (output_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (info == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Before an output type is set, 4 bytes is assumed, the larger of the two formats offered.
        const DWORD bytes = output_ ? output_->bytes_per_sample : 4;
        *info = MFT_OUTPUT_STREAM_INFO{0, kMaxFramesPerPacket * input_->output_channels * bytes, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD input_stream, DWORD type_index,
                                                    IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetInputAvailableType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (input_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        // Only one input type is offered, with only major type and subtype; the caller must add
        // the rest.
        if (type_index > 0) return MF_E_NO_MORE_TYPES;
        auto* made = new MediaType;
        made->set(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        made->set(MF_MT_SUBTYPE, MFAudioFormat_AAC);
        *type = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD output_stream, DWORD type_index,
                                                     IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputAvailableType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (output_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Windows offers 32-bit float first, then 16-bit integers.
        if (type_index > 1) return MF_E_NO_MORE_TYPES;
        // Index 0 is float, index 1 is 16-bit PCM.
        const bool is_float = type_index == 0;
        const UINT32 bytes = is_float ? 4 : 2;
        // Channels and rate are the decoded ones, so HE-AAC with a 24000 core offers 48000 here.
        const UINT32 channels = input_->output_channels;
        auto* made = new MediaType;
        made->set(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        made->set(MF_MT_SUBTYPE, is_float ? MFAudioFormat_Float : MFAudioFormat_PCM);
        made->set(MF_MT_AUDIO_BITS_PER_SAMPLE, bytes * 8);
        made->set(MF_MT_AUDIO_NUM_CHANNELS, channels);
        made->set(MF_MT_AUDIO_SAMPLES_PER_SECOND, input_->output_rate);
        made->set(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * bytes);
        // Example: stereo float at 48000 gives alignment 8 and 384000 bytes per second.
        made->set(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, channels * bytes * input_->output_rate);
        made->set(MF_MT_AUDIO_CHANNEL_MASK, static_cast<UINT32>(channel_mask(channels)));
        made->set(MF_MT_ALL_SAMPLES_INDEPENDENT, UINT32{1});
        *type = made;
        return S_OK;
    }
    // A null type clears both types. Otherwise accept_input opens a decoder even when only
    // testing, so a test fails exactly where a set would, and the test's decoder is then freed.
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD input_stream, IMFMediaType* type, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::SetInputType");
        LayerScope inside;
        if (input_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (type == nullptr) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) clear_types();
            return S_OK;
        }
        auto accepted = accept_input(read_attributes(type));
        if (!accepted) return MF_E_INVALIDMEDIATYPE;
        if (flags & MFT_SET_TYPE_TEST_ONLY) {
            avcodec_free_context(&accepted->codec);
            return S_OK;
        }
        // Setting input drops the output type and any waiting pieces, since the output must match
        // the new rate and channels.
        clear_types();
        // The decoder moves to codec_ and is nulled in accepted, so InputFormat's destructor does
        // not free it.
        codec_ = accepted->codec;
        accepted->codec = nullptr;
        {
            // last_user_data is shared by every instance, so the global lock is taken inside
            // lock_.
            std::lock_guard<std::mutex> hold_data(user_data_lock);
            last_user_data = accepted->user_data;
        }
        input_ = std::move(accepted);
        return S_OK;
    }
    // Needs an input type first, since the output must match its decoded rate and channels.
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD output_stream, IMFMediaType* type, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::SetOutputType");
        LayerScope inside;
        if (output_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (type == nullptr) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) output_.reset();
            return S_OK;
        }
        const AttributeItems items = read_attributes(type);
        const auto major = item<GUID>(items, MF_MT_MAJOR_TYPE);
        const auto subtype = item<GUID>(items, MF_MT_SUBTYPE);
        const auto bits = item<UINT32>(items, MF_MT_AUDIO_BITS_PER_SAMPLE);
        const auto channels = item<UINT32>(items, MF_MT_AUDIO_NUM_CHANNELS);
        const auto rate = item<UINT32>(items, MF_MT_AUDIO_SAMPLES_PER_SECOND);
        const auto align = item<UINT32>(items, MF_MT_AUDIO_BLOCK_ALIGNMENT);
        // Block alignment may be missing; the other attributes are required.
        if (!major || !(*major == MFMediaType_Audio) || !subtype || !bits || !channels || !rate) {
            return MF_E_INVALIDMEDIATYPE;
        }
        const bool is_float = *subtype == MFAudioFormat_Float && *bits == 32;
        const bool is_pcm = *subtype == MFAudioFormat_PCM && *bits == 16;
        // The format must be 32-bit float or 16-bit PCM at the decoded rate and channels; an
        // alignment, if present, must equal channels × bits / 8, e.g. 2 × 32 / 8 = 8.
        if ((!is_float && !is_pcm) || *channels != input_->output_channels || *rate != input_->output_rate ||
            (align && *align != *channels * *bits / 8)) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
        output_ = OutputFormat{is_float, is_float ? 4u : 2u, Ref<IMFMediaType>::adopt(copy_type(items))};
        // Pieces already decoded use the old sample size, so they are dropped.
        pieces_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD input_stream, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetInputCurrentType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (input_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *type = input_->type.share_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD output_stream, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputCurrentType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (output_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *type = output_->type.share_out();
        return S_OK;
    }
    // Input is accepted only when the previous packet's pieces are all taken, so at most one
    // packet is held.
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD input_stream, DWORD* flags) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStatus");
        if (flags == nullptr) return E_POINTER;
        if (input_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *flags = pieces_.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStatus");
        if (flags == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *flags = pieces_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        CORVANTINE_ENTER("IMFTransform::ProcessMessage");
        std::lock_guard<std::mutex> hold(lock_);
        switch (message) {
            // Drops waiting pieces and resets the decoder's internal state; next_time_ is kept
            // until a timed sample replaces it.
            case MFT_MESSAGE_COMMAND_FLUSH:
                pieces_.clear();
                if (codec_) avcodec_flush_buffers(codec_);
                return S_OK;
            case MFT_MESSAGE_SET_D3D_MANAGER:
                return E_NOTIMPL;
            // Other messages, drain included, need no work, since each packet is decoded as it
            // arrives.
            default:
                return S_OK;
        }
    }
    // Gathers the sample's buffers into one packet and decodes it at once; flags must be 0 and
    // both types set.
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD input_stream, IMFSample* sample, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::ProcessInput");
        LayerScope inside;
        if (input_stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (sample == nullptr) return E_POINTER;
        if (flags != 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Held pieces must be taken first; GetInputStatus reports the same condition.
        if (!pieces_.empty()) return MF_E_NOTACCEPTING;
        // gathered_ is reused across calls to keep its capacity.
        gathered_.clear();
        if (const HRESULT hr = gather(sample, gathered_); FAILED(hr)) return hr;
        LONGLONG time = 0;
        // A sample without a time leaves next_time_ where the last packet's pieces ended, so
        // untimed samples continue the timeline.
        if (SUCCEEDED(sample->GetSampleTime(&time))) next_time_ = time;
        // A sample whose buffers are all empty succeeds without decoding, though its time is still
        // taken.
        if (gathered_.empty()) return S_OK;
        return decode(gathered_);
    }
    // Copies the front piece into the caller's sample, one piece per call, and stamps its time and
    // duration.
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD output_buffer_count,
                                            MFT_OUTPUT_DATA_BUFFER* output_samples, DWORD* status) override {
        CORVANTINE_ENTER("IMFTransform::ProcessOutput");
        LayerScope inside;
        (void)flags;
        if (output_samples == nullptr || status == nullptr) return E_POINTER;
        if (output_buffer_count != 1) return E_INVALIDARG;
        *status = 0;
        MFT_OUTPUT_DATA_BUFFER& out = output_samples[0];
        if (out.dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Checked before the sample, so an empty queue reports more input needed even when no
        // sample was given.
        if (pieces_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        if (out.pSample == nullptr) return E_INVALIDARG;  // this transform does not provide samples
        Ref<IMFMediaBuffer> buffer;
        if (FAILED(out.pSample->GetBufferByIndex(0, buffer.put()))) return E_INVALIDARG;
        Piece& piece = pieces_.front();
        BYTE* to = nullptr;
        DWORD max_length = 0;
        if (const HRESULT hr = buffer->Lock(&to, &max_length, nullptr); FAILED(hr)) return hr;
        // A too-small buffer leaves the piece queued for a retry with a bigger sample.
        if (max_length < piece.bytes.size()) {
            buffer->Unlock();
            return MF_E_BUFFERTOOSMALL;
        }
        std::memcpy(to, piece.bytes.data(), piece.bytes.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(piece.bytes.size()));
        out.pSample->SetSampleTime(piece.time);
        // Duration from frames: 1024 frames at 44100 gives 10,240,000,000 / 44100 = 232199 units
        // of 100 ns after integer division.
        out.pSample->SetSampleDuration(static_cast<LONGLONG>(piece.frames) * 10'000'000 / input_->output_rate);
        pieces_.pop_front();
        // INCOMPLETE tells the caller to call again for the packet's remaining pieces.
        out.dwStatus = pieces_.empty() ? 0 : MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
        out.pEvents = nullptr;
        return S_OK;
    }

private:
    // Owns codec: the move constructor nulls the source's, and move assignment swaps, so the
    // replaced context is freed along with the source.
    struct InputFormat {
        Ref<IMFMediaType> type;
        std::vector<std::uint8_t> user_data;
        // Decoded rate and channels, from the AudioSpecificConfig for raw AAC or from the type for
        // ADTS.
        UINT32 output_rate;
        UINT32 output_channels;
        // Open decoder, freed by the destructor unless it was moved out first.
        AVCodecContext* codec = nullptr;
        InputFormat() = default;
        InputFormat(InputFormat&& o) noexcept
            : type(std::move(o.type)),
              user_data(std::move(o.user_data)),
              output_rate(o.output_rate),
              output_channels(o.output_channels),
              codec(std::exchange(o.codec, nullptr)) {}
        InputFormat& operator=(InputFormat&& o) noexcept {
            type = std::move(o.type);
            user_data = std::move(o.user_data);
            output_rate = o.output_rate;
            output_channels = o.output_channels;
            std::swap(codec, o.codec);
            return *this;
        }
        ~InputFormat() { avcodec_free_context(&codec); }
    };
    // is_float picks the conversion in append; bytes_per_sample is 4 or 2 to match.
    struct OutputFormat {
        bool is_float;
        UINT32 bytes_per_sample;
        Ref<IMFMediaType> type;
    };

    // Also resets next_time_, so a new input type starts at time 0.
    void clear_types() {
        input_.reset();
        output_.reset();
        pieces_.clear();
        avcodec_free_context(&codec_);
        next_time_ = 0;
    }

    // The input type the decoder takes, with a decoder opened for it.
    static std::optional<InputFormat> accept_input(const AttributeItems& items) {
        // Returns nullopt for any refused type; the half-built format's destructor frees a decoder
        // already allocated.
        const auto major = item<GUID>(items, MF_MT_MAJOR_TYPE);
        const auto subtype = item<GUID>(items, MF_MT_SUBTYPE);
        const auto rate = item<UINT32>(items, MF_MT_AUDIO_SAMPLES_PER_SECOND);
        const auto channels = item<UINT32>(items, MF_MT_AUDIO_NUM_CHANNELS);
        const auto user_data = item<std::vector<UINT8>>(items, MF_MT_USER_DATA);
        // A missing payload type counts as 0, raw AAC; 1 is ADTS.
        const UINT32 payload = item<UINT32>(items, MF_MT_AAC_PAYLOAD_TYPE).value_or(0);
        if (!major || !(*major == MFMediaType_Audio) || !subtype || !(*subtype == MFAudioFormat_AAC)) {
            return std::nullopt;
        }
        if (!rate || !supported_rate(*rate) || !channels || *channels < 1 || *channels > 6) return std::nullopt;
        // Raw AAC and ADTS; the user data starts with the HEAACWAVEINFO fields.
        if (payload > 1 || !user_data || user_data->size() < 12) return std::nullopt;
        // Little-endian 16-bit fields: the payload type at bytes 0–1 and the structure type at
        // bytes 4–5; the first must equal the type's payload and the second must be 0.
        const unsigned blob_payload = (*user_data)[0] | (*user_data)[1] << 8;
        const unsigned structure = (*user_data)[4] | (*user_data)[5] << 8;
        if (blob_payload != payload || structure != 0) return std::nullopt;
        // Everything after the 12 header bytes is the AudioSpecificConfig; it may be empty.
        const std::vector<UINT8> specific(user_data->begin() + 12, user_data->end());

        InputFormat format;
        format.output_rate = *rate;
        format.output_channels = *channels;
        // Only raw AAC is checked against a config; for ADTS the rate and channels come from the
        // type, and an empty config is allowed.
        if (payload == 0) {
            const auto config = read_specific_config(specific);
            // The core must be object type 2 with the type's rate and channel configuration; for
            // HE-AAC the type declares the core rate, and the output rate comes from the
            // extension.
            if (!config || config->object_type != 2 || config->rate != *rate ||
                config->channel_configuration != *channels) {
                return std::nullopt;
            }
            format.output_rate = config->output_rate;
            format.output_channels = config->output_channels;
        }
        const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
        format.codec = aac ? avcodec_alloc_context3(aac) : nullptr;
        if (format.codec == nullptr) return std::nullopt;
        // libavcodec needs AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes after extradata; av_mallocz
        // provides both, and avcodec_free_context frees it with the context.
        if (!specific.empty()) {
            format.codec->extradata =
                static_cast<std::uint8_t*>(av_mallocz(specific.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (format.codec->extradata == nullptr) return std::nullopt;
            std::memcpy(format.codec->extradata, specific.data(), specific.size());
            format.codec->extradata_size = static_cast<int>(specific.size());
        }
        // A config the decoder cannot open refuses the type.
        if (avcodec_open2(format.codec, aac, nullptr) < 0) return std::nullopt;
        format.user_data = *user_data;
        format.type = Ref<IMFMediaType>::adopt(copy_type(items));
        return format;
    }

    // Appends each buffer's current length in order; a sample with no buffers is refused, while
    // empty buffers add nothing.
    static HRESULT gather(IMFSample* sample, std::vector<BYTE>& bytes) {
        DWORD count = 0;
        if (const HRESULT hr = sample->GetBufferCount(&count); FAILED(hr)) return hr;
        if (count == 0) return E_INVALIDARG;
        for (DWORD i = 0; i < count; ++i) {
            Ref<IMFMediaBuffer> buffer;
            if (const HRESULT hr = sample->GetBufferByIndex(i, buffer.put()); FAILED(hr)) return hr;
            BYTE* data = nullptr;
            DWORD length = 0;
            if (const HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
            bytes.insert(bytes.end(), data, data + length);
            // Each buffer is unlocked before the next is taken; a failure partway returns with
            // earlier buffers' bytes already appended.
            buffer->Unlock();
        }
        return S_OK;
    }

    // Sends the whole gathered packet and takes every frame it yields until the decoder has no
    // more for it.
    HRESULT decode(const std::vector<BYTE>& bytes) {
        // Kept from packet to packet; the packet borrows the gathered bytes,
        // which libavcodec copies into its own padded buffer.
        if (packet_ == nullptr) packet_ = av_packet_alloc();
        if (frame_ == nullptr) frame_ = av_frame_alloc();
        if (packet_ == nullptr || frame_ == nullptr) return E_OUTOFMEMORY;
        AVPacket* const packet = packet_;
        AVFrame* const frame = frame_;
        av_packet_unref(packet);
        packet->data = const_cast<BYTE*>(bytes.data());
        packet->size = static_cast<int>(bytes.size());
        // A rejected packet skips the loop and fails the call.
        HRESULT hr = avcodec_send_packet(codec_, packet) < 0 ? E_FAIL : S_OK;
        while (SUCCEEDED(hr)) {
            const int got = avcodec_receive_frame(codec_, frame);
            // EAGAIN means the decoder has nothing more from this packet.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
            if (got < 0) {
                hr = E_FAIL;
                break;
            }
            append(frame);
            av_frame_unref(frame);
        }
        // The packet stops pointing into gathered_, which the next input clears and refills.
        packet->data = nullptr;
        packet->size = 0;
        // On failure, pieces from frames that did decode are dropped, so a packet is offered whole
        // or not at all.
        if (FAILED(hr)) pieces_.clear();
        return hr;
    }

    // Interleaves a decoded frame into the output format, in pieces.
    void append(const AVFrame* frame) {
        // Samples are read as float, packed in data[0] or as one plane per channel in
        // extended_data; the channel count comes from the frame.
        const unsigned channels = static_cast<unsigned>(frame->ch_layout.nb_channels);
        const unsigned limit = output_piece_frames.load();
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
        // Splits the frame into pieces of at most limit frames: with limit 256, a 1024-frame
        // stereo float frame makes four pieces of 256 × 2 × 4 = 2048 bytes.
        for (int start = 0; start < frame->nb_samples;) {
            const int count = limit ? std::min<int>(static_cast<int>(limit), frame->nb_samples - start)
                                    : frame->nb_samples - start;
            Piece& piece = pieces_.push(static_cast<std::size_t>(count) * channels * output_->bytes_per_sample);
            piece.frames = static_cast<DWORD>(count);
            piece.time = next_time_;
            // One loop per layout and format, so no sample pays for a choice.
            BYTE* const out = piece.bytes.data();
            const std::size_t values = static_cast<std::size_t>(count) * channels;
            if (output_->is_float && !planar) {
                // Packed float already matches the interleaved output, so it is copied straight.
                std::memcpy(out, reinterpret_cast<const float*>(frame->data[0]) + static_cast<std::size_t>(start) * channels,
                            values * 4);
            } else if (output_->is_float) {
                auto* to = reinterpret_cast<float*>(out);
                for (unsigned c = 0; c < channels; ++c) {
                    const float* from = reinterpret_cast<const float*>(frame->extended_data[c]) + start;
                    // Planar float is interleaved: sample i of channel c lands at i × channels +
                    // c.
                    for (int i = 0; i < count; ++i) to[static_cast<std::size_t>(i) * channels + c] = from[i];
                }
            } else {
                // 16-bit output from either layout; v walks the output in interleaved order.
                for (std::size_t v = 0; v < values; ++v) {
                    const std::size_t i = v / channels, c = v % channels;
                    const float value = planar ? reinterpret_cast<const float*>(frame->extended_data[c])[start + i]
                                               : reinterpret_cast<const float*>(frame->data[0])[(start + i) * channels + c];
                    // Clamped to [-1, 1], scaled by 32767 and rounded half away from zero: 0.5
                    // gives 16383.5, then 16384; -1 gives -32767.
                    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
                    const auto integer = static_cast<std::int16_t>(scaled < 0 ? scaled - 0.5f : scaled + 0.5f);
                    std::memcpy(out + v * 2, &integer, 2);
                }
            }
            // Time advances per piece with integer division, e.g. 256 frames at 48000 adds 53333,
            // and the fraction is lost at each piece.
            next_time_ += static_cast<LONGLONG>(count) * 10'000'000 / input_->output_rate;
            start += count;
        }
    }

    // Held by every method that reads or changes the members below.
    std::mutex lock_;
    // Accepted input type with its user data and decoded rate and channels; its codec has already
    // moved into codec_.
    std::optional<InputFormat> input_;
    std::optional<OutputFormat> output_;
    // The open decoder, owned here and freed by clear_types or the destructor.
    AVCodecContext* codec_ = nullptr;
    PieceQueue pieces_;
    // Concatenated buffers of the current input packet, reused across calls.
    std::vector<BYTE> gathered_;
    // Allocated on first decode and kept until destruction.
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    // Time in 100-ns units for the next piece, set from timed inputs and advanced by append.
    LONGLONG next_time_ = 0;
};

}  // namespace

IMFTransform* create_aac_decoder_transform() { return new AacDecoderTransform; }

// A copy, taken under the lock, of the user data last set by any decoder instance.
std::vector<std::uint8_t> last_aac_decoder_user_data() {
    std::lock_guard<std::mutex> hold(user_data_lock);
    return last_user_data;
}

// Applies to pieces cut after the call, in every instance; 0 means one piece per decoded frame.
void set_aac_decoder_output_piece(unsigned frames) { output_piece_frames.store(frames); }

}  // namespace corvantine_platform
