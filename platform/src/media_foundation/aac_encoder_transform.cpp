// Windows' AAC encoder transform (CLSID_AACMFTEncoder), encoding with libavcodec.
// It keeps the transform's documented type rules: 16-bit PCM in at 44.1 or
// 48 kHz, raw AAC-LC out at the same rate and channels with one of the four
// bit rates; it derives the block alignment and byte rate of the input and the
// user data of the output. As Windows may, it refuses input while encoded
// frames wait to be taken, gives out one AAC frame per output sample, and at a
// drain drops samples that do not fill a whole frame.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>

#include <corvantine_platform/media_foundation.h>

#include <algorithm>
#include <cstring>
#include <deque>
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

// Frames per AAC frame fed to the encoder; it also fixes each output packet's duration.
constexpr int kFrameLength = 1024;

// Guards last_record and empty_outputs, which every instance shares.
std::mutex aac_record_lock;
// Describes the most recently constructed encoder, since each constructor resets it.
AacEncoderRecord last_record;
// When set, ProcessOutput given a sample succeeds without writing data.
bool empty_outputs = false;

// One encoded AAC frame; time and duration are in 100-ns units.
struct Packet {
    std::vector<BYTE> bytes;
    LONGLONG time;
    LONGLONG duration;
};

// Rate and channels, the only attributes kept from either type.
struct PcmFormat {
    UINT32 rate;
    UINT32 channels;
};

// PCM from ProcessInput collects in pcm_; each whole 1024-frame block is encoded at once and its
// packets wait in packets_ for ProcessOutput. Both types must be set and the encoder opened before
// any streaming call works.
class AacEncoderTransform final : public OneStreamTransform {
public:
    AacEncoderTransform() {
        // Resets the shared record so it reflects this instance from its creation.
        std::lock_guard<std::mutex> hold(aac_record_lock);
        last_record = {};
    }
    ~AacEncoderTransform() override { avcodec_free_context(&codec_); }

    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStreamInfo");
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (info == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *info = MFT_INPUT_STREAM_INFO{0, 0, 2 * input_->channels, 0, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStreamInfo");
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (info == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // 6144 bits per channel at most in one AAC frame.
        *info = MFT_OUTPUT_STREAM_INFO{0, 768 * output_->channels, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetInputAvailableType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        // No types are enumerated on either side; the caller must build them.
        return index == 0 ? E_NOTIMPL : MF_E_NO_MORE_TYPES;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputAvailableType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        return index == 0 ? E_NOTIMPL : MF_E_NO_MORE_TYPES;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::SetInputType");
        LayerScope inside;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (type == nullptr) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) clear();
            return S_OK;
        }
        const AttributeItems items = read_attributes(type);
        // Requires 16-bit PCM at 44100 or 48000 with 1, 2 or 6 channels, equal to the output's if
        // one is set.
        const auto format = audio_format(items, MFAudioFormat_PCM);
        if (!format || (output_ && (format->rate != output_->rate || format->channels != output_->channels))) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
        auto* stored = copy_type(items);
        // Alignment and byte rate are derived, overriding the caller's values: stereo at 48000
        // stores 4 and 192000.
        stored->set(MF_MT_AUDIO_BLOCK_ALIGNMENT, 2 * format->channels);
        stored->set(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 2 * format->channels * format->rate);
        input_type_ = Ref<IMFMediaType>::adopt(stored);
        input_ = format;
        // Opens an encoder if the output is already set; otherwise this only frees any old one.
        return open_codec();
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::SetOutputType");
        LayerScope inside;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (type == nullptr) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) clear();
            return S_OK;
        }
        const AttributeItems items = read_attributes(type);
        // Same checks as the input, so the AAC type must also state 16 bits per sample.
        const auto format = audio_format(items, MFAudioFormat_AAC);
        if (!format || (input_ && (format->rate != input_->rate || format->channels != input_->channels))) {
            return MF_E_INVALIDMEDIATYPE;
        }
        // For six channels the byte rate is counted per six-channel unit; a missing byte rate
        // defaults to 12000, or 72000 for six channels.
        const UINT32 scale = format->channels == 6 ? 6 : 1;
        const UINT32 byte_rate = item<UINT32>(items, MF_MT_AUDIO_AVG_BYTES_PER_SECOND).value_or(12000 * scale);
        // The rate must be one of four: 96000 for six channels gives 16000 and passes, while 20000
        // leaves a remainder of 2 and is refused.
        if (byte_rate % scale != 0 || (byte_rate / scale != 12000 && byte_rate / scale != 16000 &&
                                       byte_rate / scale != 20000 && byte_rate / scale != 24000)) {
            return MF_E_INVALIDMEDIATYPE;
        }
        // Only payload type 0, raw AAC, is produced.
        if (item<UINT32>(items, MF_MT_AAC_PAYLOAD_TYPE).value_or(0) != 0) return MF_E_INVALIDMEDIATYPE;
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
        output_ = format;
        byte_rate_ = byte_rate;
        // Kept to rebuild the output type, with fresh user data, on each GetOutputCurrentType.
        output_items_ = items;
        return open_codec();
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD stream, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetInputCurrentType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *type = input_type_.share_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputCurrentType");
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // A new copy on each call, so user data appears once the encoder is open.
        auto* made = copy_type(output_items_);
        if (codec_ && codec_->extradata_size >= 2) {
            // HEAACWAVEINFO's fields after its WAVEFORMATEX (raw AAC), then the AudioSpecificConfig.
            std::vector<UINT8> user_data(12, 0);
            // Bytes 0–1 and 4–5 stay 0, payload type raw and structure type 0, the layout the
            // decoder transform accepts; only the first two extradata bytes are appended.
            user_data[2] = 0x29;
            user_data.insert(user_data.end(), codec_->extradata, codec_->extradata + 2);
            made->set(MF_MT_USER_DATA, user_data);
        }
        *type = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD stream, DWORD* flags) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStatus");
        if (flags == nullptr) return E_POINTER;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        // A codec exists only once both types are set and the encoder opened.
        if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *flags = packets_.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStatus");
        if (flags == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *flags = packets_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        CORVANTINE_ENTER("IMFTransform::ProcessMessage");
        std::lock_guard<std::mutex> hold(lock_);
        {
            std::lock_guard<std::mutex> hold_record(aac_record_lock);
            // Every message is recorded; start of stream and flush also restart the frame count.
            last_record.messages.push_back(static_cast<unsigned>(message));
            if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM || message == MFT_MESSAGE_COMMAND_FLUSH) {
                last_record.frames_in_stream = 0;
            }
        }
        switch (message) {
            case MFT_MESSAGE_COMMAND_FLUSH:
                // Flush drops buffered PCM and packets and reopens the encoder so its timestamps
                // restart at 0.
                pcm_.clear();
                packets_.clear();
                return codec_ ? open_codec() : S_OK;
            case MFT_MESSAGE_COMMAND_DRAIN:
                if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
                return drain();
            case MFT_MESSAGE_SET_D3D_MANAGER:
                return E_NOTIMPL;
            default:
                return S_OK;
        }
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::ProcessInput");
        LayerScope inside;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (sample == nullptr) return E_POINTER;
        if (flags != 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(lock_);
        if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (!packets_.empty()) return MF_E_NOTACCEPTING;
        Ref<IMFMediaBuffer> buffer;
        if (const HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr)) return hr;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (const HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
        const DWORD block = 2 * input_->channels;
        // Length must be whole 16-bit frames: 4102 bytes of stereo leaves 2 and is refused.
        if (length % block != 0) {
            buffer->Unlock();
            return E_INVALIDARG;
        }
        const std::size_t at = pcm_.size();
        // pcm_ holds int16 values, half the byte count, appended after leftovers from earlier
        // inputs.
        pcm_.resize(at + length / 2);
        std::memcpy(pcm_.data() + at, data, length);
        buffer->Unlock();
        LONGLONG time = 0, duration = 0;
        // Times that fail to read stay 0; they are only recorded, since output times come from the
        // encoder's pts.
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        {
            std::lock_guard<std::mutex> hold_record(aac_record_lock);
            last_record.frames_in_stream += length / block;
            last_record.input_times.push_back({time, duration});
        }
        // Frames short of a 1024-frame block stay in pcm_ for the next input.
        return encode_whole_frames();
    }
    // Copies the front packet into the caller's sample, one packet per call, with its time and
    // duration.
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* samples,
                                            DWORD* status) override {
        CORVANTINE_ENTER("IMFTransform::ProcessOutput");
        LayerScope inside;
        if (samples == nullptr || status == nullptr) return E_POINTER;
        if (count != 1) return E_INVALIDARG;
        *status = 0;
        MFT_OUTPUT_DATA_BUFFER& out = samples[0];
        if (out.dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!codec_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Checked before the queue, so with the flag set this returns success even when nothing
        // waits, and packets stay queued.
        if (empty_outputs && out.pSample != nullptr) return S_OK;  // a faulty transform: success, no data
        if (packets_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        if (out.pSample == nullptr) return E_INVALIDARG;  // the caller provides the samples
        Ref<IMFMediaBuffer> buffer;
        if (FAILED(out.pSample->GetBufferByIndex(0, buffer.put()))) return E_INVALIDARG;
        const Packet& packet = packets_.front();
        BYTE* to = nullptr;
        DWORD max_length = 0;
        if (const HRESULT hr = buffer->Lock(&to, &max_length, nullptr); FAILED(hr)) return hr;
        if (max_length < packet.bytes.size()) {
            buffer->Unlock();
            return MF_E_BUFFERTOOSMALL;
        }
        std::memcpy(to, packet.bytes.data(), packet.bytes.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(packet.bytes.size()));
        out.pSample->SetSampleTime(packet.time);
        out.pSample->SetSampleDuration(packet.duration);
        packets_.pop_front();
        // INCOMPLETE tells the caller more packets wait.
        out.dwStatus = packets_.empty() ? 0 : MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
        out.pEvents = nullptr;
        return S_OK;
    }

private:
    // The checks both sides share; subtype_wanted picks PCM or AAC.
    static std::optional<PcmFormat> audio_format(const AttributeItems& items, REFGUID subtype_wanted) {
        const auto major = item<GUID>(items, MF_MT_MAJOR_TYPE);
        const auto subtype = item<GUID>(items, MF_MT_SUBTYPE);
        const auto bits = item<UINT32>(items, MF_MT_AUDIO_BITS_PER_SAMPLE);
        const auto rate = item<UINT32>(items, MF_MT_AUDIO_SAMPLES_PER_SECOND);
        const auto channels = item<UINT32>(items, MF_MT_AUDIO_NUM_CHANNELS);
        if (!major || !(*major == MFMediaType_Audio) || !subtype || !(*subtype == subtype_wanted)) return std::nullopt;
        if (!bits || *bits != 16 || !rate || (*rate != 44100 && *rate != 48000)) return std::nullopt;
        if (!channels || (*channels != 1 && *channels != 2 && *channels != 6)) return std::nullopt;
        return PcmFormat{*rate, *channels};
    }

    // byte_rate_, input_type_ and output_items_ keep their values but go unused until types are
    // set again.
    void clear() {
        input_.reset();
        output_.reset();
        pcm_.clear();
        packets_.clear();
        avcodec_free_context(&codec_);
    }

    // A fresh encoder once both types are set; a new stream starts at time 0.
    HRESULT open_codec() {
        avcodec_free_context(&codec_);
        // next_pts_ resets whenever the encoder is freed, even if none is reopened.
        next_pts_ = 0;
        if (!input_ || !output_) return S_OK;
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        codec_ = aac ? avcodec_alloc_context3(aac) : nullptr;
        if (codec_ == nullptr) return E_OUTOFMEMORY;
        // Planar float input; time_base 1/rate makes pts count frames.
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = static_cast<int>(input_->rate);
        av_channel_layout_default(&codec_->ch_layout, static_cast<int>(input_->channels));
        // Bit rate from byte rate: 16000 bytes per second gives 128000.
        codec_->bit_rate = static_cast<std::int64_t>(byte_rate_) * 8;
        codec_->profile = FF_PROFILE_AAC_LOW;
        // The global header puts the AudioSpecificConfig in extradata, where GetOutputCurrentType
        // reads it.
        codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        codec_->time_base = AVRational{1, static_cast<int>(input_->rate)};
        // On failure codec_ is null, so streaming calls report the type as not set.
        if (avcodec_open2(codec_, aac, nullptr) < 0) {
            avcodec_free_context(&codec_);
            return E_FAIL;
        }
        return S_OK;
    }

    // A null frame starts the encoder's drain; every packet ready afterwards is queued.
    HRESULT send(const AVFrame* frame) {
        if (avcodec_send_frame(codec_, frame) < 0) return E_FAIL;
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = S_OK;
        for (;;) {
            const int got = avcodec_receive_packet(codec_, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
            if (got < 0) {
                hr = E_FAIL;
                break;
            }
            const LONGLONG rate = input_->rate;
            // pts counts frames, so pts 1024 at 48000 gives 213333 in 100-ns units, with negative
            // pts clamped to 0; each packet lasts 1024 frames, 232199 at 44100.
            packets_.push_back({std::vector<BYTE>(packet->data, packet->data + packet->size),
                                std::max<LONGLONG>(packet->pts, 0) * 10'000'000 / rate,
                                LONGLONG{kFrameLength} * 10'000'000 / rate});
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        return hr;
    }

    HRESULT encode_whole_frames() {
        const std::size_t channels = input_->channels;
        const std::size_t values = kFrameLength * channels;
        // Each pass takes 1024 × channels values from the front of pcm_.
        while (pcm_.size() >= values) {
            AVFrame* frame = av_frame_alloc();
            if (frame == nullptr) return E_OUTOFMEMORY;
            frame->nb_samples = kFrameLength;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = codec_->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &codec_->ch_layout);
            frame->pts = next_pts_;
            if (av_frame_get_buffer(frame, 0) < 0) {
                av_frame_free(&frame);
                return E_OUTOFMEMORY;
            }
            for (std::size_t c = 0; c < channels; ++c) {
                float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                // Interleaved int16 becomes planar float by dividing by 32768: -32768 gives -1.0,
                // 32767 gives about 0.99997.
                for (int i = 0; i < kFrameLength; ++i) plane[i] = pcm_[i * channels + c] / 32768.0f;
            }
            // Erased before sending, so a failed send loses this block.
            pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(values));
            next_pts_ += kFrameLength;
            const HRESULT hr = send(frame);
            av_frame_free(&frame);
            // A failed send returns at once, leaving later whole blocks in pcm_.
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    // Everything the encoder holds comes out; what does not fill a frame is dropped.
    HRESULT drain() {
        // The partial block is discarded.
        pcm_.clear();
        const HRESULT hr = send(nullptr);
        if (FAILED(hr)) return hr;
        std::deque<Packet> kept = std::move(packets_);
        // A drained encoder takes no more frames, so a fresh one is opened with pts back at 0; the
        // queued packets are kept across it.
        const HRESULT reopened = open_codec();
        packets_ = std::move(kept);
        return reopened;
    }

    std::mutex lock_;
    std::optional<PcmFormat> input_;
    std::optional<PcmFormat> output_;
    Ref<IMFMediaType> input_type_;
    AttributeItems output_items_;
    // Bytes per second, one of the four rates times the channel scale; 12000 until an output type
    // sets it.
    UINT32 byte_rate_ = 12000;
    AVCodecContext* codec_ = nullptr;
    // Interleaved samples not yet encoded; fewer than one block after a successful ProcessInput.
    std::vector<std::int16_t> pcm_;
    // Encoded frames in order, taken from the front by ProcessOutput.
    std::deque<Packet> packets_;
    // pts for the next frame, counted in frames.
    std::int64_t next_pts_ = 0;
};

}  // namespace

IMFTransform* create_aac_encoder_transform() { return new AacEncoderTransform; }

// A copy of the record, taken under the lock.
AacEncoderRecord last_aac_encoder_record() {
    std::lock_guard<std::mutex> hold(aac_record_lock);
    return last_record;
}

// Affects later ProcessOutput calls of every instance.
void set_aac_encoder_empty_outputs(bool on) {
    std::lock_guard<std::mutex> hold(aac_record_lock);
    empty_outputs = on;
}

}  // namespace corvantine_platform
