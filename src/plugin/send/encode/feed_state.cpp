// The feed between the worker and the encoder: samples wait for the
// transform's input requests, and the first failure is kept.

#include "plugin/send/encode/encoder_parts.h"

#include <oleauto.h>

#include "plugin/media_loader/call_wrappers.h"

namespace corvantine::send {

bool encoder_stalled(std::uint64_t pending, FeedState::Clock::time_point last_output,
                     FeedState::Clock::time_point now) {
    return pending > 0 && now - last_output > kStallLimit;
}

void record_encoder_error_locked(FeedState& feed, std::unique_lock<std::mutex>&, const std::string& text) {
    if (!feed.error) {
        feed.error = text;
        std::lock_guard<std::mutex> hold(feed.link_lock);
        if (feed.link) feed.link->encoder_failed.store(true);
    }
    feed.changed.notify_all();
}

void record_encoder_error(FeedState& feed, const std::string& text) {
    std::unique_lock<std::mutex> held(feed.lock);
    record_encoder_error_locked(feed, held, text);
}

Result<void, std::string> feed_encoder(FeedState& feed, std::unique_lock<std::mutex>& held, IMFSample* sample,
                                       bool key) {
    HRESULT hr = S_OK;
    if (key) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = 1;
        hr = feed.codec_api->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &value);
    }
    std::string text;
    if (FAILED(hr)) {
        text = "the encoder took no picture: " + plugin::windows_error(hr).text;
    } else if (auto fed = plugin::process_input(feed.transform.get(), sample); !fed) {
        text = "the encoder took no picture: " + fed.error().text;
    } else {
        return Ok{};
    }
    if (feed.pending > 0) --feed.pending;
    record_encoder_error_locked(feed, held, text);
    return fail(std::move(text));
}

Result<void, std::string> submit_sample(FeedState& feed, ComRef<IMFSample> sample, bool key) {
    std::unique_lock<std::mutex> held(feed.lock);
    if (feed.error) return fail(*feed.error);
    // The stall clock starts with the first picture after an idle spell.
    if (feed.pending == 0) feed.last_output = FeedState::Clock::now();
    ++feed.pending;
    if (feed.credits > 0) {
        --feed.credits;
        return feed_encoder(feed, held, sample.get(), key);
    }
    feed.waiting.push_back({std::move(sample), key});
    return Ok{};
}

}  // namespace corvantine::send
