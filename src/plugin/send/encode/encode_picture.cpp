// One of OBS's pictures into the encoder: copied under its keyed mutex,
// converted to NV12 on the encoder's device and handed over as a tracked sample.

#include "plugin/send/encode/encoder_parts.h"

#include <oleauto.h>

#include <cstdio>

#include "plugin/media_loader/call_wrappers.h"
#include "plugin/send/encode/sample_release_callback.h"

namespace corvantine::send {

namespace {

using plugin::windows_error;

// Clears the caller's texture flag when it goes out of scope.
class BusyRelease {
public:
    BusyRelease(TextureExchange* exchange, std::uint64_t slot) : exchange_(exchange), slot_(slot) {}
    BusyRelease(const BusyRelease&) = delete;
    BusyRelease& operator=(const BusyRelease&) = delete;
    ~BusyRelease() { release(); }
    void release() {
        if (exchange_ != nullptr && slot_ < exchange_->busy.size()) exchange_->busy[slot_].store(false);
        exchange_ = nullptr;
    }

private:
    TextureExchange* exchange_;
    std::uint64_t slot_;
};

// Holds the device's lock while the worker uses the immediate context that the
// encoder also uses.
class DeviceLock {
public:
    explicit DeviceLock(ID3D10Multithread* multithread) : multithread_(multithread) {
        if (multithread_ != nullptr) multithread_->Enter();
    }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    ~DeviceLock() {
        if (multithread_ != nullptr) multithread_->Leave();
    }

private:
    ID3D10Multithread* multithread_;
};

std::string hresult_code(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "HRESULT(0x%08X)", static_cast<unsigned>(hr));
    return text;
}

std::string not_taken(HRESULT hr) { return "the encoder took no picture: " + windows_error(hr).text; }

// OBS's picture i into NV12 texture `nv12`.
Result<void, std::string> convert_picture(EncoderParts& parts, std::uint64_t i, std::size_t nv12) {
    if (i >= parts.obs_textures.size() || !parts.obs_textures[i] || !parts.obs_mutexes[i]) {
        return fail(std::string("no such slot"));
    }
    IDXGIKeyedMutex* mutex = parts.obs_mutexes[i].get();
    const HRESULT acquired = mutex->AcquireSync(1, 100);
    if (acquired != S_OK) return fail("OBS's picture is not there (" + hresult_code(acquired) + ")");
    {
        const DeviceLock locked(parts.multithread.get());
        parts.context->CopyResource(parts.input_texture.get(), parts.obs_textures[i].get());
    }
    if (const HRESULT hr = mutex->ReleaseSync(0); FAILED(hr)) {
        return fail("OBS's picture was not given back: " + windows_error(hr).text);
    }
    if (nv12 >= parts.nv12_views.size() || !parts.nv12_views[nv12]) return fail(std::string("no such picture"));
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = parts.input_view.get();
    HRESULT hr;
    {
        const DeviceLock locked(parts.multithread.get());
        hr = parts.video_context->VideoProcessorBlt(parts.processor.get(), parts.nv12_views[nv12].get(), 0, 1, &stream);
    }
    if (FAILED(hr)) return fail("the picture was not converted: " + windows_error(hr).text);
    return Ok{};
}

// A tracked sample over NV12 texture `nv12`, whose flag it keeps set until given back.
Result<ComRef<IMFSample>, std::string> make_sample(EncoderParts& parts, std::size_t nv12, std::uint64_t time_us) {
    ComRef<IMFMediaBuffer> buffer;
    HRESULT hr = parts.create_surface_buffer(__uuidof(ID3D11Texture2D), parts.nv12[nv12].get(), 0, FALSE,
                                             buffer.put());
    if (SUCCEEDED(hr) && !buffer) hr = E_POINTER;
    DWORD max_length = 0;
    if (SUCCEEDED(hr)) hr = buffer->GetMaxLength(&max_length);
    if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(max_length);
    ComRef<IMFTrackedSample> tracked;
    if (SUCCEEDED(hr)) hr = parts.create_tracked_sample(tracked.put());
    if (SUCCEEDED(hr) && !tracked) hr = E_POINTER;
    if (FAILED(hr)) return fail(not_taken(hr));

    ComRef<IMFAsyncCallback>& callback = parts.release_callbacks[nv12];
    if (!callback) callback = ComRef<IMFAsyncCallback>(SampleReleaseCallback::make(parts.slot_flags, nv12));
    parts.slot_flags->busy[nv12].store(true);
    if (auto set = plugin::set_sample_allocator(tracked.get(), callback.get(), nullptr); !set) {
        parts.slot_flags->busy[nv12].store(false);
        return fail("the encoder took no picture: " + set.error().text);
    }
    // From here the sample's release gives the texture back.
    auto sample = tracked.query<IMFSample>(&hr);
    if (!sample) return fail(not_taken(FAILED(hr) ? hr : E_NOINTERFACE));
    hr = sample->AddBuffer(buffer.get());
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime(static_cast<LONGLONG>(time_us * 10));
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(10'000'000 / std::max<LONGLONG>(parts.fps, 1));
    if (FAILED(hr)) return fail(not_taken(hr));
    return sample;
}

}  // namespace

Result<bool, std::string> encode_picture(HevcEncoder& encoder, std::uint64_t texture_slot, std::uint64_t time_us,
                                         bool key) {
    EncoderParts& parts = encoder.parts();
    TextureExchange* exchange = parts.link ? parts.link->exchange.get() : nullptr;
    BusyRelease busy(exchange, texture_slot);
    if (exchange == nullptr) return fail(std::string("no picture memory"));
    {
        FeedState& feed = *parts.feed;
        std::lock_guard<std::mutex> hold(feed.lock);
        if (feed.error) return fail(*feed.error);
        if (encoder_stalled(feed.pending, feed.last_output, FeedState::Clock::now())) {
            return fail(std::string("the encoder gave no picture"));
        }
    }
    std::size_t nv12 = kNv12Count;
    for (std::size_t i = 0; i < kNv12Count; ++i) {
        if (!parts.slot_flags->busy[i].load(std::memory_order_acquire)) {
            nv12 = i;
            break;
        }
    }
    // Every converted picture is still inside the encoder: this one is dropped.
    if (nv12 == kNv12Count) return false;

    auto converted = convert_picture(parts, texture_slot, nv12);
    busy.release();
    if (!converted) return fail(std::move(converted).error());

    auto sample = make_sample(parts, nv12, time_us);
    if (!sample) return fail(std::move(sample).error());
    if (auto submitted = submit_sample(*parts.feed, std::move(*sample), key); !submitted) {
        return fail(std::move(submitted).error());
    }
    return true;
}

void set_encoder_bitrate(HevcEncoder& encoder, std::uint32_t bitrate) {
    EncoderParts& parts = encoder.parts();
    if (bitrate == parts.bitrate) return;
    parts.bitrate = bitrate;
    FeedState& feed = *parts.feed;
    std::lock_guard<std::mutex> hold(feed.lock);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = bitrate;
    (void)feed.codec_api->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &value);  // the old rate stays
}

std::optional<std::string> stored_encoder_error(HevcEncoder& encoder) {
    FeedState& feed = *encoder.parts().feed;
    std::lock_guard<std::mutex> hold(feed.lock);
    return feed.error;
}

bool wait_encoder_idle(HevcEncoder& encoder) {
    FeedState& feed = *encoder.parts().feed;
    std::unique_lock<std::mutex> held(feed.lock);
    const bool idle = feed.changed.wait_for(held, std::chrono::seconds(1),
                                            [&] { return feed.pending == 0 || feed.error.has_value(); });
    return idle && feed.pending == 0;
}

}  // namespace corvantine::send
