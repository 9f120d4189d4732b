#pragma once
// What one attachment of a send filter shares between OBS's callbacks, the
// graphics thread and the worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <obs.h>

#include "plugin/send/capture/frame_ring.h"
#include "plugin/send/capture/texture_exchange.h"
#include "plugin/send/sound/sound_chunk_queue.h"
#include "plugin/worker/park_token.h"

namespace corvantine::send {

struct HubState {
    enum class Kind { NotConnected, Connected, ConnectedTo };
    Kind kind = Kind::NotConnected;
    std::string name;  // ConnectedTo only
    friend bool operator==(const HubState&, const HubState&) = default;
};

struct SendState {
    SendState(obs_weak_source_t* filter_weak, std::string hub, std::string hub_id, std::string parent_name);
    ~SendState();
    SendState(const SendState&) = delete;
    SendState& operator=(const SendState&) = delete;

    std::mutex status_lock;  // guards the next four
    std::optional<std::string> error_text;
    HubState hub_state;
    bool cannot_send = false;
    bool recent_picture = false;

    std::mutex name_lock;  // guards parent_name
    std::string parent_name;

    FrameRing frame_ring;
    SoundChunkQueue sound_queue;

    std::mutex settings_lock;  // guards hub and hub_id
    std::string hub;
    std::string hub_id;
    std::atomic<std::uint64_t> settings_generation{0};

    // The worker's hand-over of a new exchange to the graphics thread.
    std::atomic<std::shared_ptr<TextureExchange>> published_exchange;

    obs_weak_source_t* const filter_weak;  // owned

    std::atomic<std::uint32_t> retired_generation{0};
    std::atomic<std::uint32_t> broken_generation{0};
    std::atomic<bool> disabled{true};
    std::atomic<bool> active{false};
    std::atomic<bool> wanted{false};
    std::atomic<bool> has_picture{false};
    std::atomic<bool> cannot_draw{false};
    std::atomic<bool> stop{false};
    // The parent makes sound and its sound is captured: the stream names a sound
    // track only then. Set before the worker starts.
    bool parent_has_sound = false;

    // The worker thread's wake-up: a frame in the ring, a registry change or stop.
    plugin::ParkToken park;
};

// "Send to Corvantine: {}" at LOG_ERROR the first time cannot_draw is set.
void set_cannot_draw(SendState& state, std::string_view text);

}  // namespace corvantine::send
