// "corvantine-encode": answers the asynchronous encoder's events, feeding it on
// its input requests and handing each picture it gives to the timeline.

#include <mferror.h>

#include <util/base.h>

#include <vector>

#include "common/thread_name.h"
#include "plugin/lib/log.h"
#include "plugin/media_loader/call_wrappers.h"
#include "plugin/send/encode/encoder_parts.h"
#include "plugin/send/encode/hevc/build_hvcc.h"
#include "plugin/send/encode/hevc/mark_sps_bt709.h"
#include "plugin/send/encode/hevc/parameter_sets.h"
#include "plugin/send/timeline/picture_timeline.h"

namespace corvantine::send {

namespace {

using plugin::windows_error;

std::string no_picture(HRESULT hr) { return "the encoder gave no picture: " + windows_error(hr).text; }

bool is_key_picture(std::span<const std::uint8_t> data) {
    for (const auto unit : split_annexb(data)) {
        const std::uint8_t type = nal_unit_type_of(unit);
        if (type >= 16 && type <= 23) return true;
    }
    return false;
}

// The parameter sets of a key picture: in the picture, or else in the output type.
Result<ParameterSets, std::string> key_picture_sets(IMFTransform* transform, std::span<const std::uint8_t> data) {
    if (auto sets = find_parameter_sets(data)) return std::move(*sets);
    ComRef<IMFMediaType> type;
    HRESULT hr = transform->GetOutputCurrentType(0, type.put());
    if (SUCCEEDED(hr) && !type) hr = E_POINTER;
    UINT32 size = 0;
    if (SUCCEEDED(hr)) hr = type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size);
    std::vector<std::uint8_t> header(size);
    if (SUCCEEDED(hr) && size > 0) hr = type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, &size);
    if (FAILED(hr)) return fail("no sequence header: " + windows_error(hr).text);
    header.resize(size);
    if (auto sets = find_parameter_sets(header)) return std::move(*sets);
    return fail(std::string("the encoder gives no parameter sets"));
}

Result<Bytes, std::string> key_picture_record(IMFTransform* transform, std::span<const std::uint8_t> data) {
    auto sets = key_picture_sets(transform, data);
    if (!sets) return fail(std::move(sets).error());
    auto marked = mark_sps_bt709(std::move(*sets));
    if (!marked) return fail(std::move(marked).error());
    return build_hvcc(*marked);
}

struct TakenOutput {
    bool output = false;  // the transform gave a picture (counts against pending)
    bool copied = false;
    LONGLONG time = 0;
};

// ProcessOutput and the copy of its data, under the feed lock.
TakenOutput take_output(FeedState& feed, std::unique_lock<std::mutex>& held, std::vector<std::uint8_t>& data) {
    TakenOutput taken;
    IMFTransform* transform = feed.transform.get();
    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(transform->GetOutputStreamInfo(0, &info)) || !(info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES)) {
        record_encoder_error_locked(feed, held, "the encoder gives no pictures of its own");
        return taken;
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    DWORD status = 0;
    HRESULT hr = transform->ProcessOutput(0, 1, &out, &status);
    ComRef<IMFSample> sample(out.pSample);
    ComRef<IMFCollection> events(out.pEvents);
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
        ComRef<IMFMediaType> type;
        hr = transform->GetOutputAvailableType(0, 0, type.put());
        if (SUCCEEDED(hr) && !type) hr = E_POINTER;
        if (SUCCEEDED(hr)) hr = transform->SetOutputType(0, type.get(), 0);
        if (FAILED(hr)) record_encoder_error_locked(feed, held, no_picture(hr));
        return taken;
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return taken;
    if (FAILED(hr)) {
        record_encoder_error_locked(feed, held, no_picture(hr));
        return taken;
    }
    taken.output = true;
    if (!sample) {
        record_encoder_error_locked(feed, held, no_picture(E_POINTER));
        return taken;
    }
    if (FAILED(sample->GetSampleTime(&taken.time))) taken.time = 0;
    ComRef<IMFMediaBuffer> buffer;
    hr = sample->ConvertToContiguousBuffer(buffer.put());
    if (SUCCEEDED(hr) && !buffer) hr = E_POINTER;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&bytes, nullptr, &length);
    if (FAILED(hr)) {
        record_encoder_error_locked(feed, held, no_picture(hr));
        return taken;
    }
    data.assign(bytes, bytes + length);
    buffer->Unlock();
    taken.copied = true;
    return taken;
}

// One METransformHaveOutput.
void handle_output(FeedState& feed, std::vector<std::uint8_t>& data) {
    TakenOutput taken;
    {
        std::unique_lock<std::mutex> held(feed.lock);
        taken = take_output(feed, held, data);
    }
    if (!taken.output) return;
    if (taken.copied) {
        const bool key = is_key_picture(data);
        std::optional<Bytes> record;
        bool hand_on = true;
        if (key) {
            auto made = key_picture_record(feed.transform.get(), data);
            if (made) {
                record = std::move(*made);
            } else {
                plugin::log_to_obs(LOG_ERROR, "Send to Corvantine: " + made.error());
                record_encoder_error(feed, made.error());
                hand_on = false;
            }
        }
        const Bytes units = hand_on ? annexb_to_length_prefixed(data) : Bytes{};
        if (!units.empty()) {
            EncodedPicture picture;
            picture.units = units;
            picture.capture_us = taken.time < 0 ? 0 : static_cast<std::uint64_t>(taken.time) / 10;
            if (record) picture.record = std::span<const std::uint8_t>(*record);
            picture.key = key;
            std::lock_guard<std::mutex> hold(feed.link_lock);
            if (feed.link) push_video_sample(*feed.link, picture);
        }
    }
    std::lock_guard<std::mutex> hold(feed.lock);
    if (feed.pending > 0) --feed.pending;
    feed.last_output = FeedState::Clock::now();
    feed.changed.notify_all();
}

}  // namespace

void run_encoder_events(FeedState& feed, IMFMediaEventGenerator* events) {
    std::vector<std::uint8_t> data;
    for (;;) {
        ComRef<IMFMediaEvent> event;
        const HRESULT got = events->GetEvent(0, event.put());
        if (FAILED(got) || !event) {
            std::unique_lock<std::mutex> held(feed.lock);
            if (got != MF_E_SHUTDOWN && !feed.closing) {
                record_encoder_error_locked(feed, held,
                                            "the encoder's events ended: " + windows_error(FAILED(got) ? got : E_POINTER).text);
            }
            return;
        }
        {
            std::lock_guard<std::mutex> hold(feed.lock);
            if (feed.closing) return;
        }
        MediaEventType type = MEUnknown;
        if (FAILED(event->GetType(&type))) continue;
        if (type == METransformNeedInput) {
            std::unique_lock<std::mutex> held(feed.lock);
            if (feed.waiting.empty()) {
                ++feed.credits;
            } else {
                WaitingSample next = std::move(feed.waiting.front());
                feed.waiting.pop_front();
                (void)feed_encoder(feed, held, next.sample.get(), next.key);  // a failure is recorded
            }
        } else if (type == METransformDrainComplete) {
            std::lock_guard<std::mutex> hold(feed.lock);
            feed.changed.notify_all();
        } else if (type == METransformHaveOutput) {
            handle_output(feed, data);
        } else if (type == MEError) {
            // An asynchronous encoder tells a failure it cannot get over by this
            // event alone: it may ask for no input again, so no call would show it.
            HRESULT status = S_OK;
            if (FAILED(event->GetStatus(&status)) || SUCCEEDED(status)) status = E_FAIL;
            record_encoder_error(feed, no_picture(status));
        }
    }
}

void encoder_thread_main(std::shared_ptr<FeedState> feed, ComRef<IMFMediaEventGenerator> events) {
    name_this_thread("corvantine-encode");
    auto started = plugin::MfStartupGuard::start();
    if (!started) {
        record_encoder_error(*feed, started.error());
        return;
    }
    run_encoder_events(*feed, events.get());
    // The thread's references go before Media Foundation stops on it.
    events.reset();
    feed.reset();
}

}  // namespace corvantine::send
