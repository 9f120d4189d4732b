#pragma once
// The OBS filter "corvantine_send": sends its parent's picture and sound to
// Tessary as a camera and leaves what OBS shows untouched.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <obs.h>

#include "common/obs_gaps.h"

#include "plugin/send/capture/send_capture.h"
#include "plugin/send/filter/send_state.h"

namespace corvantine::send {

inline constexpr const char* kSendFilterId = "corvantine_send";

// The body of an attachment's "corvantine-send" thread; it returns once the
// state's stop is set (and its park token unparked).
using SendWorkerMain = void (*)(std::string parent_uuid, std::shared_ptr<SendState> state, std::uint32_t rate,
                                std::uint32_t channels);

// What the filter type is registered with: its worker, and OBS's audio capture
// callback of the parent (its data is the SendState; null adds none).
struct SendFilterType {
    SendWorkerMain worker_main = nullptr;
    obs_source_audio_capture_t capture_sound = nullptr;
};

struct SendAttachment {
    obs_source_t* parent = nullptr;  // not referenced
    std::shared_ptr<SendState> state;
    std::unique_ptr<SendCapture> capture;
    bool sound_callback_added = false;
};

struct SendFilterData {
    obs_source_t* const filter;  // not referenced
    const SendFilterType type;
    std::mutex lock;  // guards the four below
    std::string hub;
    std::string hub_id;
    std::optional<SendAttachment> attachment;
    std::optional<std::thread> worker;  // kept after filter_remove until joined
};

// The record to register; `type` outlives every filter of it.
ObsSourceInfo send_filter_info(const SendFilterType* type);

// OBS calls these around a filter's life on its parent.
void send_filter_add(void* data, obs_source_t* parent);
void send_filter_remove(void* data, obs_source_t* parent);

}  // namespace corvantine::send
