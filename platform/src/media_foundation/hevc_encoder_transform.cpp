// A graphics adapter's hardware HEVC encoder as Media Foundation shows it: an
// asynchronous transform, locked until MF_TRANSFORM_ASYNC_UNLOCK is set, that
// asks for each input with METransformNeedInput, refuses input it did not ask
// for, announces each output with METransformHaveOutput, drains and flushes,
// takes its settings through ICodecAPI, and reads NV12 textures of the device
// its DXGI device manager holds. Debian's libx265 does the encoding on the
// transform's own thread.

#include "media_foundation/hevc_encoder_transform.h"

#include <codecapi.h>
#include <d3d11.h>
#include <icodecapi.h>
#include <mfapi.h>
#include <mferror.h>

#include <corvantine_platform/video_encoder.h>

#include <sched.h>
#include <x265.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "com/com_object.h"
#include "media_foundation/dxgi_surface_buffer.h"
#include "media_foundation/event_queue.h"
#include "media_foundation/media_objects.h"
#include "media_foundation/one_stream_transform.h"

namespace corvantine_platform {

namespace {

// Input requests the encoder keeps open at once.
constexpr unsigned kInputWindow = 2;

// The cores this process may run on: libx265's pool gets one thread each, as
// an encoder's hardware works beside the cores that feed it.
int usable_cores() {
    // The set of cores this process may run on.
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity cannot be read, one core is assumed, and CPU_COUNT is never taken below 1.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

std::mutex faults_lock;
// Faults chosen through set_encoder_faults, read by every transform.
EncoderFaults faults;

// Returns a copy, so each caller sees one consistent set even while set_encoder_faults runs.
EncoderFaults current_faults() {
    std::lock_guard<std::mutex> hold(faults_lock);
    return faults;
}

std::mutex hevc_record_lock;
// Messages and ICodecAPI values seen by transforms. It is cleared each time a transform is
// constructed, so it holds only what happened since the latest one was made.
EncoderRecord record;

void record_message(unsigned message) {
    std::lock_guard<std::mutex> hold(hevc_record_lock);
    record.messages.push_back(message);
}

class HevcEncoderTransform;
std::mutex encoder_registry_lock;
// Transforms that are alive, so set_encoder_faults can wake each one.
std::set<HevcEncoderTransform*>& encoder_registry() {
    static std::set<HevcEncoderTransform*> live;
    return live;
}

struct VideoFormat {
    UINT32 width;
    UINT32 height;
    UINT32 rate_numerator;
    UINT32 rate_denominator;
    bool operator==(const VideoFormat&) const = default;
};

// Reads a video type as an even frame size of at most 4096x2304 and a rate with nonzero numerator
// and denominator. Frame size packs width in the high 32 bits and height in the low ones: (1920 <<
// 32) | 1080 reads as 1920x1080. Any missing item, wrong major type or subtype, or value out of
// range gives nothing.
std::optional<VideoFormat> video_format(const AttributeItems& items, REFGUID subtype_wanted) {
    const auto major = item<GUID>(items, MF_MT_MAJOR_TYPE);
    const auto subtype = item<GUID>(items, MF_MT_SUBTYPE);
    const auto size = item<UINT64>(items, MF_MT_FRAME_SIZE);
    const auto rate = item<UINT64>(items, MF_MT_FRAME_RATE);
    if (!major || !(*major == MFMediaType_Video) || !subtype || !(*subtype == subtype_wanted) || !size || !rate) {
        return std::nullopt;
    }
    const VideoFormat f{static_cast<UINT32>(*size >> 32), static_cast<UINT32>(*size),
                        static_cast<UINT32>(*rate >> 32), static_cast<UINT32>(*rate)};
    if (f.width == 0 || f.height == 0 || f.width % 2 || f.height % 2 || f.width > 4096 || f.height > 2304 ||
        f.rate_numerator == 0 || f.rate_denominator == 0) {
        return std::nullopt;
    }
    return f;
}

// One input picture split into separate Y, U and V planes.
struct Job {
    std::vector<std::uint8_t> y, u, v;
    LONGLONG time = 0;
    LONGLONG duration = 0;
    bool idr = false;
    // Keeps the caller's sample referenced until libx265 has read the picture.
    Ref<IMFSample> sample;  // given back once encoded
};

// One encoded access unit waiting for ProcessOutput.
struct Output {
    std::vector<BYTE> bytes;
    LONGLONG time = 0;
    LONGLONG duration = 0;
    bool key = false;
    // Marks the output at which ProcessOutput reports a stream change instead of handing out the
    // picture.
    bool announce_change = false;
};

// An asynchronous encoder transform. Calls on the caller's side fill jobs_ under lock_, and one
// worker thread turns jobs into outputs_ through libx265. The event queue tells the caller when to
// send input and when to take output. credits_ counts METransformNeedInput requests that have not
// been answered, and ProcessInput refuses input when there are none. generation_ lets the worker
// drop results that a flush made stale.
class HevcEncoderTransform final : public ComObjectWith<OneStreamTransform, IMFMediaEventGenerator, ICodecAPI> {
public:
    // The events go silent whenever the current faults ask for it, and the check is made at each
    // look by a waiter.
    explicit HevcEncoderTransform(LUID adapter)
        : adapter_(adapter), events_([] { return current_faults().silent_events; }) {
        attributes_ = Ref<IMFAttributes>::adopt(new Attributes);
        {
            LayerScope inside;
            attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
            attributes_->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1);
            attributes_->SetUINT32(MF_SA_D3D11_AWARE, 1);
        }
        {
            std::lock_guard<std::mutex> hold(hevc_record_lock);
            record = {};
        }
        {
            std::lock_guard<std::mutex> hold(encoder_registry_lock);
            encoder_registry().insert(this);
        }
        // The worker starts last, once the attributes, record and registry entry are in place.
        worker_ = std::thread([this] {
            SetThreadDescription(GetCurrentThread(), L"mf-hevc-encoder");
            work();
        });
    }
    // Leaving the registry first means set_encoder_faults can no longer reach this object. The
    // worker is joined before close_x265, because only the worker uses the encoder.
    ~HevcEncoderTransform() override {
        {
            std::lock_guard<std::mutex> hold(encoder_registry_lock);
            encoder_registry().erase(this);
        }
        shut_down();
        worker_.join();
        close_x265();
    }

    // Makes usable() return MF_E_SHUTDOWN, ends the worker's loop and ends any GetEvent wait. The
    // worker itself is joined only in the destructor.
    void shut_down() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            shut_ = true;
        }
        work_.notify_all();
        events_.shutdown();
    }
    // Wakes both the worker and event waiters so they look again at faults that may have changed,
    // such as stall and silence.
    void poke() {
        { std::lock_guard<std::mutex> hold(lock_); }
        work_.notify_all();
        events_.poke();
    }

    // IMFTransform; what every one-stream transform answers alike is OneStreamTransform's.
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* input_minimum, DWORD* input_maximum, DWORD* output_minimum,
                                              DWORD* output_maximum) override {
        CORVANTINE_ENTER("IMFTransform::GetStreamLimits");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (!input_minimum || !input_maximum || !output_minimum || !output_maximum) return E_POINTER;
        *input_minimum = *input_maximum = *output_minimum = *output_maximum = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* input_streams, DWORD* output_streams) override {
        CORVANTINE_ENTER("IMFTransform::GetStreamCount");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (!input_streams || !output_streams) return E_POINTER;
        *input_streams = *output_streams = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
        CORVANTINE_ENTER("IMFTransform::GetStreamIDs");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        return E_NOTIMPL;  // one fixed stream each way, numbered 0
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStreamInfo");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (info == nullptr) return E_POINTER;
        *info = MFT_INPUT_STREAM_INFO{0, 0, 0, 0, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStreamInfo");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (info == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Output samples come from the transform only when the provides_samples fault is set;
        // otherwise the caller supplies them.
        const DWORD flags = current_faults().provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        *info = MFT_OUTPUT_STREAM_INFO{flags, output_->width * output_->height * 3 / 2, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override {
        CORVANTINE_ENTER("IMFTransform::GetAttributes");
        if (attributes == nullptr) return E_POINTER;
        *attributes = attributes_.share_out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetInputAvailableType");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        // The single input type is built from the output type's size and rate, so it needs the
        // output type first.
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (index > 0) return MF_E_NO_MORE_TYPES;
        auto* made = new MediaType;
        made->set(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        made->set(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        made->set(MF_MT_FRAME_SIZE, (UINT64{output_->width} << 32) | output_->height);
        made->set(MF_MT_FRAME_RATE, (UINT64{output_->rate_numerator} << 32) | output_->rate_denominator);
        *type = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputAvailableType");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (index > 0) return MF_E_NO_MORE_TYPES;
        std::lock_guard<std::mutex> hold(lock_);
        // Before any output type is set, only a bare HEVC major type and subtype is offered.
        // Afterwards the current output type is offered, with its sequence header once one exists.
        if (output_items_.empty()) {
            auto* made = new MediaType;
            made->set(MF_MT_MAJOR_TYPE, MFMediaType_Video);
            made->set(MF_MT_SUBTYPE, MFVideoFormat_HEVC);
            *type = made;
        } else {
            *type = output_type_now();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::SetInputType");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        LayerScope inside;
        std::lock_guard<std::mutex> hold(lock_);
        if (type == nullptr) {
            // A null type clears the current type unless the call is only a test.
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) input_.reset();
            return S_OK;
        }
        // An encoder takes its output type first.
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        const AttributeItems items = read_attributes(type);
        const auto format = video_format(items, MFVideoFormat_NV12);
        // The input must have exactly the output's size and frame rate.
        if (!format || !(*format == *output_)) return MF_E_INVALIDMEDIATYPE;
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
        input_ = format;
        input_items_ = items;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::SetOutputType");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        LayerScope inside;
        std::unique_lock<std::mutex> hold(lock_);
        if (type == nullptr) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) output_.reset();
            return S_OK;
        }
        const AttributeItems items = read_attributes(type);
        const auto format = video_format(items, MFVideoFormat_HEVC);
        // The output must match the input type, if one is set, and the format the open encoder was
        // made for. Frame size or rate cannot change while libx265 is open.
        if (!format || (input_ && !(*format == *input_)) || (x265_ && !(*format == encoding_))) {
            return MF_E_INVALIDMEDIATYPE;
        }
        // A profile, if one is given, must be Main 4:2:0 8-bit.
        if (const auto profile = item<UINT32>(items, MF_MT_MPEG2_PROFILE); profile && *profile != eAVEncH265VProfile_Main_420_8) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
        output_ = format;
        output_items_ = items;
        // A bitrate in the type is used only while ICodecAPI has never set a mean bitrate. A value
        // set through ICodecAPI is not overridden.
        if (const auto bitrate = item<UINT32>(items, MF_MT_AVG_BITRATE); bitrate && !mean_bitrate_set_) {
            bitrate_ = *bitrate;
        }
        // The format change is taken: the held picture is announced again.
        if (change_reported_) {
            change_reported_ = false;
            outputs_.front().announce_change = false;
            hold.unlock();
            events_.queue(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD stream, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetInputCurrentType");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *type = copy_type(input_items_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputCurrentType");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard<std::mutex> hold(lock_);
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *type = output_type_now();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStatus");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        return E_NOTIMPL;  // an asynchronous transform tells through its events
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStatus");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        CORVANTINE_ENTER("IMFTransform::ProcessMessage");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        // Every message is recorded, including those answered with E_NOTIMPL.
        record_message(static_cast<unsigned>(message));
        switch (message) {
            case MFT_MESSAGE_SET_D3D_MANAGER:
                return set_manager(reinterpret_cast<IUnknown*>(param));
            case MFT_MESSAGE_COMMAND_FLUSH:
                flush();
                return S_OK;
            case MFT_MESSAGE_COMMAND_DRAIN: {
                std::lock_guard<std::mutex> hold(lock_);
                // With no encoder open, no queued job and none being encoded, there is nothing to
                // drain.
                if (!x265_ && jobs_.empty() && !encoding_job_) {
                    // Nothing inside: the drain completes at once.
                    events_.queue(METransformDrainComplete, GUID_NULL, S_OK, nullptr);
                    return S_OK;
                }
                draining_ = true;
                // Dropping the credits makes ProcessInput refuse input while draining.
                // request_inputs also sends no new requests until the worker clears draining_.
                credits_ = 0;
                work_.notify_all();
                return S_OK;
            }
            case MFT_MESSAGE_NOTIFY_START_OF_STREAM: {
                std::lock_guard<std::mutex> hold(lock_);
                if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
                streaming_ = true;
                // Requests inputs up to kInputWindow; the caller must answer each
                // METransformNeedInput with one ProcessInput.
                request_inputs();
                return S_OK;
            }
            case MFT_MESSAGE_NOTIFY_END_OF_STREAM: {
                std::lock_guard<std::mutex> hold(lock_);
                // Only stops new requests. Jobs already queued are still encoded, and nothing is
                // drained.
                streaming_ = false;
                return S_OK;
            }
            case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
            case MFT_MESSAGE_NOTIFY_END_STREAMING:
                return S_OK;
            default:
                return E_NOTIMPL;
        }
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
        CORVANTINE_ENTER("IMFTransform::ProcessInput");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (sample == nullptr) return E_POINTER;
        if (flags != 0) return E_INVALIDARG;
        LayerScope inside;
        std::lock_guard<std::mutex> hold(lock_);
        // After an MEError every later ProcessInput and ProcessOutput returns that error. No path
        // in this class sets error_ back to S_OK.
        if (FAILED(error_)) return error_;
        if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Only against a request this transform made.
        if (credits_ == 0) return MF_E_NOTACCEPTING;
        Job job;
        if (FAILED(sample->GetSampleTime(&job.time))) return MF_E_NO_SAMPLE_TIMESTAMP;
        // The time is required; a missing duration counts as 0.
        if (FAILED(sample->GetSampleDuration(&job.duration))) job.duration = 0;
        DWORD count = 0;
        sample->GetBufferCount(&count);
        // The sample must carry exactly one buffer.
        if (count != 1) return E_INVALIDARG;
        Ref<IMFMediaBuffer> buffer;
        if (FAILED(sample->GetBufferByIndex(0, buffer.put()))) return E_INVALIDARG;
        const auto surface = surface_of(buffer.get());
        // A hardware encoder reads NV12 textures of the device it was given.
        if (!surface || !device_ || static_cast<ID3D11Device*>(surface->texture->device()) != device_.get()) {
            return E_INVALIDARG;
        }
        const D3D11_TEXTURE2D_DESC& d = surface->texture->desc();
        // The texture must be NV12 and exactly the input type's size.
        if (d.Format != DXGI_FORMAT_NV12 || d.Width != input_->width || d.Height != input_->height) {
            return MF_E_INVALIDMEDIATYPE;
        }
        {
            // The hardware reads the picture on the caller's thread, under the
            // device's lock, as a driver of a protected device does.
            d3d11::Device* simulated = surface->texture->device();
            const d3d11::InsideEncoder encoder_work;
            simulated->Enter();
            copy_picture(*surface, job);
            simulated->Leave();
        }
        // A nonzero ICodecAPI force-key value makes only the next accepted input an IDR picture,
        // and the flag is cleared here.
        job.idr = std::exchange(force_key_, false);
        // The sample is released by the worker right after libx265 has read its copy.
        job.sample = Ref<IMFSample>::share(sample);
        // Each accepted input uses up one request.
        --credits_;
        jobs_.push_back(std::move(job));
        work_.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* samples,
                                            DWORD* status) override {
        CORVANTINE_ENTER("IMFTransform::ProcessOutput");
        if (const HRESULT hr = usable(); FAILED(hr)) return hr;
        if (samples == nullptr || status == nullptr) return E_POINTER;
        if (count != 1 || flags != 0) return E_INVALIDARG;
        *status = 0;
        MFT_OUTPUT_DATA_BUFFER& out = samples[0];
        if (out.dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
        LayerScope inside;
        std::lock_guard<std::mutex> hold(lock_);
        if (FAILED(error_)) return error_;
        if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        // Without a queued output the call asks for more input, even while a picture is still
        // being encoded.
        if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        // The picture stays at the front. output_ is cleared, so the caller must get and set the
        // output type again, and SetOutputType then announces the picture anew.
        if (outputs_.front().announce_change) {
            change_reported_ = true;
            output_.reset();
            out.dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
            *status = MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        const bool provides = current_faults().provides_samples;
        // With provides_samples set, the caller must pass no sample; without it, the caller must
        // pass one.
        if (provides != (out.pSample == nullptr)) return E_INVALIDARG;
        const Output& picture = outputs_.front();
        Ref<IMFSample> sample;
        if (provides) {
            sample = Ref<IMFSample>::adopt(new Sample);
            // The transform's own buffer is exactly as long as the access unit.
            auto buffer = Ref<IMFMediaBuffer>::adopt(new MemoryBuffer(static_cast<DWORD>(picture.bytes.size()), 0));
            sample->AddBuffer(buffer.get());
        } else {
            sample = Ref<IMFSample>::share(out.pSample);
        }
        Ref<IMFMediaBuffer> buffer;
        if (FAILED(sample->GetBufferByIndex(0, buffer.put()))) return E_INVALIDARG;
        BYTE* to = nullptr;
        DWORD max_length = 0;
        if (const HRESULT hr = buffer->Lock(&to, &max_length, nullptr); FAILED(hr)) return hr;
        // A buffer that is too small leaves the output queued, so the call can be retried with a
        // larger one.
        if (max_length < picture.bytes.size()) {
            buffer->Unlock();
            return MF_E_BUFFERTOOSMALL;
        }
        std::memcpy(to, picture.bytes.data(), picture.bytes.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(picture.bytes.size()));
        sample->SetSampleTime(picture.time);
        sample->SetSampleDuration(picture.duration);
        // Only IDR pictures are marked as clean points.
        sample->SetUINT32(MFSampleExtension_CleanPoint, picture.key ? 1 : 0);
        if (provides) out.pSample = sample.share_out();
        out.pEvents = nullptr;
        // The output leaves the queue only once it has been written into a sample.
        outputs_.pop_front();
        return S_OK;
    }

    // IMFMediaEventGenerator.
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override {
        CORVANTINE_ENTER("IMFMediaEventGenerator::GetEvent");
        return events_.get(flags, event);
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override {
        CORVANTINE_ENTER("IMFMediaEventGenerator::BeginGetEvent");
        return E_NOTIMPL;  // events are taken with GetEvent here
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override {
        CORVANTINE_ENTER("IMFMediaEventGenerator::EndGetEvent");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                         const PROPVARIANT* value) override {
        CORVANTINE_ENTER("IMFMediaEventGenerator::QueueEvent");
        return events_.queue(type, extended_type, status, value);
    }

    // ICodecAPI.
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID* api) override {
        CORVANTINE_ENTER("ICodecAPI::IsSupported");
        if (api == nullptr) return E_POINTER;
        // IsSupported and IsModifiable accept the same six codec properties.
        return known(*api) ? S_OK : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) override {
        CORVANTINE_ENTER("ICodecAPI::IsModifiable");
        if (api == nullptr) return E_POINTER;
        return known(*api) ? S_OK : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
        CORVANTINE_ENTER("ICodecAPI::GetParameterRange");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override {
        CORVANTINE_ENTER("ICodecAPI::GetParameterValues");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override {
        CORVANTINE_ENTER("ICodecAPI::GetDefaultValue");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) override {
        CORVANTINE_ENTER("ICodecAPI::GetValue");
        if (api == nullptr || value == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        // Numbers are returned as VT_UI4, and low latency as VT_BOOL.
        value->vt = VT_UI4;
        if (*api == CODECAPI_AVLowLatencyMode) {
            value->vt = VT_BOOL;
            value->boolVal = low_latency_ ? VARIANT_TRUE : VARIANT_FALSE;
        } else if (*api == CODECAPI_AVEncCommonRateControlMode) {
            value->ulVal = rate_control_;
        } else if (*api == CODECAPI_AVEncCommonMeanBitRate) {
            value->ulVal = bitrate_;
        } else if (*api == CODECAPI_AVEncMPVGOPSize) {
            value->ulVal = gop_size_;
        } else if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) {
            value->ulVal = b_pictures_;
        } else {
            value->vt = VT_EMPTY;
            return E_NOTIMPL;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) override {
        CORVANTINE_ENTER("ICodecAPI::SetValue");
        if (api == nullptr || value == nullptr) return E_POINTER;
        if (!known(*api)) return E_NOTIMPL;
        std::uint64_t number = 0;
        // VT_BOOL is taken only for low latency. Every property, low latency included, may be
        // given as VT_UI4, and any other variant type is refused.
        if (*api == CODECAPI_AVLowLatencyMode && value->vt == VT_BOOL) {
            number = value->boolVal != VARIANT_FALSE ? 1 : 0;
        } else if (value->vt == VT_UI4) {
            number = value->ulVal;
        } else {
            return E_INVALIDARG;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (*api == CODECAPI_AVLowLatencyMode) {
                low_latency_ = number != 0;
            } else if (*api == CODECAPI_AVEncCommonRateControlMode) {
                // Any mode up to the Quality mode's value is accepted.
                if (number > eAVEncCommonRateControlMode_Quality) return E_INVALIDARG;
                rate_control_ = static_cast<UINT32>(number);
            } else if (*api == CODECAPI_AVEncCommonMeanBitRate) {
                if (number == 0) return E_INVALIDARG;
                bitrate_ = static_cast<UINT32>(number);
                mean_bitrate_set_ = true;
                // With an encoder open, the worker applies the new bitrate before its next
                // picture. Otherwise open_x265 reads bitrate_ when it runs.
                reconfigure_ = x265_ != nullptr;
            } else if (*api == CODECAPI_AVEncMPVGOPSize) {
                gop_size_ = static_cast<UINT32>(number);
            } else if (*api == CODECAPI_AVEncMPVDefaultBPictureCount) {
                // At most two B pictures are accepted.
                if (number > 2) return E_INVALIDARG;
                b_pictures_ = static_cast<UINT32>(number);
            } else if (*api == CODECAPI_AVEncVideoForceKeyFrame) {
                // A zero value is accepted but does nothing.
                if (number != 0) force_key_ = true;
            }
        }
        // Only accepted values reach the record, stored widened to 64 bits.
        std::lock_guard<std::mutex> hold(hevc_record_lock);
        record.codec_values.emplace_back(*api, number);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override {
        CORVANTINE_ENTER("ICodecAPI::RegisterForEvent");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override {
        CORVANTINE_ENTER("ICodecAPI::UnregisterForEvent");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override {
        CORVANTINE_ENTER("ICodecAPI::SetAllDefaults");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
        CORVANTINE_ENTER("ICodecAPI::SetValueWithNotify");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override {
        CORVANTINE_ENTER("ICodecAPI::SetAllDefaultsWithNotify");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IUnknown*) override {
        CORVANTINE_ENTER("ICodecAPI::GetAllSettings");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IUnknown*) override {
        CORVANTINE_ENTER("ICodecAPI::SetAllSettings");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IUnknown*, GUID**, ULONG*) override {
        CORVANTINE_ENTER("ICodecAPI::SetAllSettingsWithNotify");
        return E_NOTIMPL;
    }

private:
    static bool known(REFGUID api) {
        return api == CODECAPI_AVLowLatencyMode || api == CODECAPI_AVEncCommonRateControlMode ||
               api == CODECAPI_AVEncCommonMeanBitRate || api == CODECAPI_AVEncMPVGOPSize ||
               api == CODECAPI_AVEncMPVDefaultBPictureCount || api == CODECAPI_AVEncVideoForceKeyFrame;
    }

    // Every call but GetAttributes waits for the unlock, and none works after shutdown.
    HRESULT usable() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (shut_) return MF_E_SHUTDOWN;
        }
        LayerScope inside;
        UINT32 unlocked = 0;
        if (FAILED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || unlocked == 0) {
            return MF_E_TRANSFORM_ASYNC_LOCKED;
        }
        return S_OK;
    }

    // Under lock_.
    MediaType* output_type_now() {
        // The caller owns the returned type. Once libx265 is open, it also carries the encoder's
        // parameter-set headers.
        auto* made = copy_type(output_items_);
        if (!sequence_header_.empty()) made->set(MF_MT_MPEG_SEQUENCE_HEADER, sequence_header_);
        return made;
    }

    // Needs lock_ held. Outstanding requests, queued jobs and the picture being encoded all count
    // against the window. Example: 1 credit plus 1 queued job is 2, so nothing is sent; after that
    // job is encoded, 1 credit gives 1 < 2, so one request is sent.
    void request_inputs() {
        while (streaming_ && !draining_ && credits_ + jobs_.size() + (encoding_job_ ? 1 : 0) < kInputWindow) {
            ++credits_;
            events_.queue(METransformNeedInput, GUID_NULL, S_OK, nullptr);
        }
    }

    HRESULT set_manager(IUnknown* unknown) {
        LayerScope inside;
        // A null manager drops the manager and device, so later inputs are refused until a new
        // manager is given.
        if (unknown == nullptr) {
            std::lock_guard<std::mutex> hold(lock_);
            manager_ = {};
            device_ = {};
            return S_OK;
        }
        Ref<IMFDXGIDeviceManager> manager;
        if (FAILED(unknown->QueryInterface(IID_PPV_ARGS(manager.put())))) return E_NOINTERFACE;
        HANDLE handle = nullptr;
        // The handle is used only to fetch the device, then closed. The transform keeps the
        // device, not a handle.
        if (const HRESULT hr = manager->OpenDeviceHandle(&handle); FAILED(hr)) return hr;
        Ref<ID3D11Device> device;
        // This waits if another handle holds the device lock, and unlocks only if the lock was
        // taken.
        HRESULT hr = manager->LockDevice(handle, IID_PPV_ARGS(device.put()), TRUE);
        if (SUCCEEDED(hr)) manager->UnlockDevice(handle, FALSE);
        manager->CloseDeviceHandle(handle);
        if (FAILED(hr)) return hr;
        auto* simulated = dynamic_cast<d3d11::Device*>(device.get());
        // A hardware encoder works only with a device on its own adapter.
        if (simulated == nullptr || simulated->adapter().luid.LowPart != adapter_.LowPart ||
            simulated->adapter().luid.HighPart != adapter_.HighPart) {
            return MF_E_UNSUPPORTED_D3D_TYPE;
        }
        // The device is accepted only after the adapter check.
        simulated->share_with_encoder();
        std::lock_guard<std::mutex> hold(lock_);
        manager_ = std::move(manager);
        device_ = std::move(device);
        return S_OK;
    }

    void flush() {
        // The dropped jobs, and the samples they hold, are released after lock_ has been let go.
        std::deque<Job> dropped;
        {
            std::lock_guard<std::mutex> hold(lock_);
            dropped.swap(jobs_);
            outputs_.clear();
            change_reported_ = false;
            credits_ = 0;
            // After a flush no input is requested until the caller sends
            // MFT_MESSAGE_NOTIFY_START_OF_STREAM again.
            streaming_ = false;
            draining_ = false;
            // A picture being encoded during the flush sees the changed generation and is
            // discarded. restart_ makes the worker close the encoder, so the next picture starts a
            // new stream.
            ++generation_;
            restart_ = true;
        }
        work_.notify_all();
    }

    // In NV12, height rows of Y at row_pitch spacing are followed directly by height/2 rows of
    // interleaved U,V bytes. Here they become three tight planes. Example: a 4x2 picture gives 8 Y
    // bytes, 2 U and 2 V, taken from U0 V0 U1 V1 of the first chroma row.
    static void copy_picture(const SurfaceOf& surface, Job& job) {
        d3d11::Texture* texture = surface.texture;
        const UINT width = texture->desc().Width;
        const UINT height = texture->desc().Height;
        const std::size_t pitch = texture->row_pitch();
        const std::uint8_t* memory = texture->slice(surface.subresource).data();
        job.y.resize(std::size_t{width} * height);
        job.u.resize(std::size_t{width / 2} * (height / 2));
        job.v.resize(job.u.size());
        for (UINT row = 0; row < height; ++row) std::memcpy(&job.y[std::size_t{row} * width], memory + row * pitch, width);
        const std::uint8_t* uv = memory + pitch * height;
        for (UINT row = 0; row < height / 2; ++row) {
            for (UINT x = 0; x < width / 2; ++x) {
                job.u[std::size_t{row} * (width / 2) + x] = uv[row * pitch + 2 * x];
                job.v[std::size_t{row} * (width / 2) + x] = uv[row * pitch + 2 * x + 1];
            }
        }
    }

    // On the worker thread, under lock_.
    bool open_x265() {
        // Opened on the first job after any close, from input_'s format and the current ICodecAPI
        // values.
        const EncoderFaults f = current_faults();
        x265_param* p = x265_param_alloc();
        if (p == nullptr) return false;
        // A hardware encoder looks no pictures ahead: each comes out once encoded,
        // after the B pictures it waits for when low latency is off.
        x265_param_default_preset(p, "ultrafast", "zerolatency");
        p->sourceWidth = static_cast<int>(input_->width);
        p->sourceHeight = static_cast<int>(input_->height);
        p->fpsNum = input_->rate_numerator;
        p->fpsDenom = input_->rate_denominator;
        p->internalCsp = X265_CSP_I420;
        p->logLevel = X265_LOG_NONE;
        p->bRepeatHeaders = f.headers_in_band ? 1 : 0;
        p->bAnnexB = 1;
        p->bEmitInfoSEI = 0;
        p->bOpenGOP = 0;
        // A GOP size of 0 means one IDR every 250 pictures. Equal minimum and maximum, with scene
        // cuts off, keep key pictures at a fixed interval.
        p->keyframeMax = gop_size_ > 0 ? static_cast<int>(gop_size_) : 250;
        p->keyframeMin = p->keyframeMax;
        p->scenecutThreshold = 0;
        // Low latency overrides the B-picture count with 0. The lookahead is exactly as deep as
        // the B pictures, so they are the only pictures held back.
        p->bframes = low_latency_ ? 0 : static_cast<int>(b_pictures_);
        p->lookaheadDepth = p->bframes;
        // Rows of a picture in parallel (wavefront), pictures one at a time, so
        // that each comes out as soon as it is encoded.
        x265_param_parse(p, "pools", std::to_string(usable_cores()).c_str());
        x265_param_parse(p, "frame-threads", "1");
        p->bEnableWavefront = 1;
        x265_param_parse(p, "lookahead-slices", "0");
        apply_rate(p);
        x265_ = x265_encoder_open(p);
        // param_ is kept even on failure so that close_x265 frees it.
        param_ = p;
        if (x265_ == nullptr) {
            close_x265();  // a later picture tries again with fresh parameters
            return false;
        }
        // The output type stays pinned to this format until the encoder is closed.
        encoding_ = *input_;
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        sequence_header_.clear();
        // The headers become the output type's MF_MT_MPEG_SEQUENCE_HEADER; if libx265 gives none,
        // the type carries none.
        if (x265_encoder_headers(x265_, &nals, &count) >= 0) {
            for (uint32_t i = 0; i < count; ++i) {
                sequence_header_.insert(sequence_header_.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
            }
        }
        return true;
    }

    void apply_rate(x265_param* p) const {
        // bitrate_ is in bits per second, and libx265 takes kilobits. 0 means 4,000,000, and
        // anything below 1000 is raised to 1000. Example: 6,000,000 gives 6000 kbps.
        const int kbps = static_cast<int>(std::max<UINT32>(bitrate_ > 0 ? bitrate_ : 4'000'000, 1000) / 1000);
        p->rc.rateControlMode = X265_RC_ABR;
        p->rc.bitrate = kbps;
        p->rc.vbvMaxBitrate = 0;
        p->rc.vbvBufferSize = 0;
        // CBR caps the rate and the buffer at the mean: 6000 and 6000. Peak-constrained caps them
        // at 1.5 times the mean: 9000 and 9000. Quality switches to constant quality 28. Other
        // modes stay plain average bitrate.
        if (rate_control_ == eAVEncCommonRateControlMode_CBR) {
            p->rc.vbvMaxBitrate = kbps;
            p->rc.vbvBufferSize = kbps;
        } else if (rate_control_ == eAVEncCommonRateControlMode_PeakConstrainedVBR) {
            p->rc.vbvMaxBitrate = kbps * 3 / 2;
            p->rc.vbvBufferSize = kbps * 3 / 2;
        } else if (rate_control_ == eAVEncCommonRateControlMode_Quality) {
            p->rc.rateControlMode = X265_RC_CRF;
            p->rc.rfConstant = 28;
        }
    }

    void close_x265() {
        if (x265_ != nullptr) x265_encoder_close(x265_);
        if (param_ != nullptr) x265_param_free(param_);
        // Safe to call again: the pointers are cleared, so a second call closes nothing.
        x265_ = nullptr;
        param_ = nullptr;
    }

    // Outputs of one encode call, from the worker thread, under lock_.
    void take_outputs(x265_nal* nals, uint32_t count, const x265_picture& picture) {
        Output out;
        // All NAL units of one encode call are joined into one Annex B access unit.
        for (uint32_t i = 0; i < count; ++i) out.bytes.insert(out.bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        out.time = picture.pts;
        // With B pictures, outputs leave in a different order from inputs, so the duration is
        // looked up by the output's timestamp. An unknown timestamp gives 0.
        const auto duration = durations_.find(picture.pts);
        if (duration != durations_.end()) {
            out.duration = duration->second;
            durations_.erase(duration);
        }
        out.key = picture.sliceType == X265_TYPE_IDR;
        ++outputs_made_;
        const EncoderFaults f = current_faults();
        // outputs_made_ counts from 1 across the transform's life. Example: a
        // stream_change_at_output of 3 marks the third output.
        out.announce_change = f.stream_change_at_output && *f.stream_change_at_output == outputs_made_;
        outputs_.push_back(std::move(out));
        events_.queue(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
    }

    bool stalled() const {
        const EncoderFaults f = current_faults();
        // Once the fault's count of outputs is reached, the worker takes no jobs and drains
        // nothing until the faults change and it is woken.
        return f.stall_after_outputs && outputs_made_ >= *f.stall_after_outputs;
    }

    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            work_.wait(hold, [&] {
                // Shutdown and restart are handled even while stalled.
                return shut_ || restart_ || (!stalled() && (!jobs_.empty() || draining_));
            });
            if (shut_) break;
            if (restart_) {
                // A flush closes the encoder, and the next job opens a fresh one.
                restart_ = false;
                close_x265();
                durations_.clear();
                continue;
            }
            // An empty job queue here means a drain is pending.
            if (jobs_.empty()) {
                // Draining: everything the encoder holds comes out, then a new stream starts.
                drain_x265();
                draining_ = false;
                events_.queue(METransformDrainComplete, GUID_NULL, S_OK, nullptr);
                // draining_ is false again, so new requests go out only if the stream is still
                // running.
                request_inputs();
                continue;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            ++inputs_taken_;
            const EncoderFaults f = current_faults();
            // The fault lets its count of inputs through and fails the next one. Example: with 5,
            // the sixth input raises MEError.
            if (f.error_after_inputs && inputs_taken_ > *f.error_after_inputs) {
                error_ = f.error;
                events_.queue(MEError, GUID_NULL, f.error, nullptr);
                hold.unlock();
                // The job, and the caller's sample in it, is released with lock_ let go.
                job = Job{};
                hold.lock();
                continue;
            }
            // A failed open raises an error; that job's picture is dropped.
            if (x265_ == nullptr && !open_x265()) {
                error_ = E_FAIL;
                events_.queue(MEError, GUID_NULL, E_FAIL, nullptr);
                continue;
            }
            if (reconfigure_) {
                reconfigure_ = false;
                // The same parameter block is updated and handed to libx265 for the next pictures.
                apply_rate(param_);
                x265_encoder_reconfig(x265_, param_);
            }
            // The picture in flight still counts against the input window and against an immediate
            // drain.
            encoding_job_ = true;
            const unsigned generation = generation_;
            // Durations are keyed by timestamp, so two inputs with the same time keep only the
            // later duration.
            durations_[job.time] = job.duration;
            x265_picture in;
            x265_picture_init(param_, &in);
            in.planes[0] = job.y.data();
            in.planes[1] = job.u.data();
            in.planes[2] = job.v.data();
            // The strides match the tight planes made by copy_picture.
            in.stride[0] = static_cast<int>(encoding_.width);
            in.stride[1] = in.stride[2] = static_cast<int>(encoding_.width / 2);
            in.pts = job.time;
            in.sliceType = job.idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
            x265_picture out;
            x265_picture_init(param_, &out);
            x265_nal* nals = nullptr;
            uint32_t count = 0;
            // Only the worker opens and closes libx265, and the destructor does so only after the
            // join. The encoder therefore stays open while lock_ is let go for the encode, and
            // ProcessInput and ProcessOutput can run meanwhile.
            x265_encoder* encoder = x265_;
            hold.unlock();
            const int got = x265_encoder_encode(encoder, &nals, &count, &in, &out);
            // The hardware is done with the picture: the sample goes back.
            job.sample = {};
            hold.lock();
            encoding_job_ = false;
            // A flush during the encode makes its result stale, so it is dropped.
            if (generation != generation_) continue;  // flushed meanwhile
            if (got < 0) {
                error_ = E_FAIL;
                events_.queue(MEError, GUID_NULL, E_FAIL, nullptr);
                continue;
            }
            // A result of 0 means libx265 is holding the picture back for B pictures, so no output
            // is made yet.
            if (got > 0) take_outputs(nals, count, out);
            request_inputs();
        }
    }

    void drain_x265() {
        if (x265_ == nullptr) return;
        for (;;) {
            x265_picture out;
            x265_picture_init(param_, &out);
            x265_nal* nals = nullptr;
            uint32_t count = 0;
            // Null input asks libx265 for the pictures it still holds, until it has none left.
            if (x265_encoder_encode(x265_, &nals, &count, nullptr, &out) <= 0) break;
            take_outputs(nals, count, out);
        }
        // After a drain the encoder is closed, so the next picture starts a new stream with fresh
        // headers.
        close_x265();
        durations_.clear();
    }

    const LUID adapter_;
    Ref<IMFAttributes> attributes_;
    EventQueue events_;
    std::thread worker_;

    std::mutex lock_;
    std::condition_variable work_;
    bool shut_ = false;
    std::optional<VideoFormat> input_, output_;
    AttributeItems input_items_, output_items_;
    std::vector<UINT8> sequence_header_;
    Ref<IMFDXGIDeviceManager> manager_;
    Ref<ID3D11Device> device_;
    bool streaming_ = false;
    bool draining_ = false;
    bool restart_ = false;
    // Counts flushes, so the worker can tell whether one happened while it encoded.
    unsigned generation_ = 0;
    // METransformNeedInput events sent but not yet answered by ProcessInput.
    unsigned credits_ = 0;
    std::deque<Job> jobs_;
    bool encoding_job_ = false;
    std::deque<Output> outputs_;
    bool change_reported_ = false;
    unsigned outputs_made_ = 0;
    unsigned inputs_taken_ = 0;
    HRESULT error_ = S_OK;
    // ICodecAPI values.
    bool low_latency_ = false;
    UINT32 rate_control_ = eAVEncCommonRateControlMode_CBR;
    UINT32 bitrate_ = 0;
    bool mean_bitrate_set_ = false;
    UINT32 gop_size_ = 0;
    UINT32 b_pictures_ = 0;
    bool force_key_ = false;
    bool reconfigure_ = false;
    // The worker's libx265 encoder.
    x265_param* param_ = nullptr;
    x265_encoder* x265_ = nullptr;
    // The format the open encoder was made for.
    VideoFormat encoding_{};
    // The duration of each picture inside libx265, keyed by its timestamp.
    std::map<LONGLONG, LONGLONG> durations_;
};

}  // namespace

IMFTransform* create_hevc_encoder_transform(LUID adapter) {
    // The caller owns the returned transform.
    return static_cast<IMFTransform*>(new HevcEncoderTransform(adapter));
}

void shut_down_hevc_encoder_transform(IMFTransform* transform) {
    // Transforms of other classes are left alone.
    if (auto* encoder = dynamic_cast<HevcEncoderTransform*>(transform)) encoder->shut_down();
}

void set_encoder_faults(const EncoderFaults& wanted) {
    {
        std::lock_guard<std::mutex> hold(faults_lock);
        faults = wanted;
    }
    std::lock_guard<std::mutex> hold(encoder_registry_lock);
    // The registry lock is held while poking. A transform being destroyed therefore cannot finish
    // leaving the registry, or go on to shut down, in the middle of a poke.
    for (HevcEncoderTransform* transform : encoder_registry()) transform->poke();
}

EncoderRecord last_encoder_record() {
    std::lock_guard<std::mutex> hold(hevc_record_lock);
    // Returns a copy taken under the lock.
    return record;
}

}  // namespace corvantine_platform

// libx265 pins each thread of its pool to the cores of its NUMA node through
// libnuma, which would take a process given fewer cores (taskset, a CI runner's
// share) onto all of them. Its threads stay on the cores their process may use:
// this definition, in the program, answers libx265's call in libnuma's place.
extern "C" __attribute__((visibility("default"))) int numa_run_on_node_mask(struct bitmask*) { return 0; }

