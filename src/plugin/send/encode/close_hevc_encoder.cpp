// Closing the encoder: what is inside is waited for a little, the event
// thread is woken and given at most about a second, then everything goes.

#include <mfapi.h>

#include "plugin/send/encode/encoder_parts.h"

namespace corvantine::send {

namespace {

// Keeps this module's code mapped for a thread left running after the close.
void pin_this_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_this_module), &module);
}

}  // namespace

void close_hevc_encoder(EncoderParts& parts) {
    if (parts.feed) {
        FeedState& feed = *parts.feed;
        {
            std::unique_lock<std::mutex> held(feed.lock);
            feed.changed.wait_for(held, std::chrono::seconds(1),
                                  [&] { return feed.pending == 0 || feed.error.has_value(); });
            feed.closing = true;
        }
        {
            std::lock_guard<std::mutex> hold(feed.link_lock);
            feed.link.reset();  // no later picture is pushed
        }
    }
    if (parts.transform) (void)parts.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    // Wakes a GetEvent that is waiting.
    if (parts.events) (void)parts.events->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr);
    if (parts.activate) {
        (void)parts.activate->ShutdownObject();
        parts.activate.reset();
    }
    if (parts.thread) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!parts.thread_done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (parts.thread_done->load(std::memory_order_acquire)) {
            parts.thread->join();
        } else {
            pin_this_module();
            parts.thread->detach();
        }
        parts.thread.reset();
    }
    if (parts.feed) {
        RingQueue<WaitingSample> waiting;
        {
            std::lock_guard<std::mutex> hold(parts.feed->lock);
            waiting = std::move(parts.feed->waiting);
        }
        waiting.clear();  // their textures come back through the release callbacks
    }
}

EncoderParts::~EncoderParts() {
    if (thread && thread->joinable()) {
        // Not closed: only a failed open gets here, before the thread starts.
        thread->detach();
    }
    if (activate) (void)activate->ShutdownObject();
    feed.reset();
    device_manager.reset();
    events.reset();
    codec_api.reset();
    transform.reset();
    activate.reset();
    create_tracked_sample = nullptr;
    create_surface_buffer = nullptr;
    input_view.reset();
    input_texture.reset();
    processor.reset();
    processor_enum.reset();
    video_context.reset();
    for (auto& view : nv12_views) view.reset();
    for (auto& texture : nv12) texture.reset();
    for (auto& mutex : obs_mutexes) mutex.reset();
    for (auto& texture : obs_textures) texture.reset();
    multithread.reset();
    context.reset();
    device.reset();
    for (auto& callback : release_callbacks) callback.reset();
    link.reset();
    if (media_foundation) plugin::shut_down_media_foundation(*media_foundation);
}

HevcEncoder::HevcEncoder(std::unique_ptr<EncoderParts> parts) : parts_(std::move(parts)) {}

HevcEncoder::HevcEncoder(HevcEncoder&& other) noexcept = default;

HevcEncoder& HevcEncoder::operator=(HevcEncoder&& other) noexcept {
    if (this != &other) {
        if (parts_) close_hevc_encoder(*parts_);
        parts_ = std::move(other.parts_);
    }
    return *this;
}

HevcEncoder::~HevcEncoder() {
    if (parts_) close_hevc_encoder(*parts_);
}

std::uint16_t HevcEncoder::fps() const { return parts_->fps; }

}  // namespace corvantine::send
