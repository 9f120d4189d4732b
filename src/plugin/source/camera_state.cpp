#include "plugin/source/camera_state.h"

#include <util/platform.h>

#include "plugin/hub/fetch_camera_list.h"

namespace corvantine::plugin {

CameraState::CameraState(obs_source_t* source_, std::uint64_t interval_us, CameraSettings settings_)
    : output(source_, interval_us),
      source(source_),
      weak_source(source_ != nullptr ? obs_source_get_weak_source(source_) : nullptr),
      settings(std::move(settings_)) {}

CameraState::~CameraState() {
    if (weak_source != nullptr) obs_weak_source_release(weak_source);
}

std::uint64_t obs_now_us() { return os_gettime_ns() / 1000; }

std::pair<CameraSettings, std::uint64_t> snapshot_camera_settings(CameraState& state) {
    std::lock_guard<std::mutex> hold(state.settings_lock);
    return {state.settings, state.generation.load()};
}

bool apply_camera_settings(CameraState& state, const CameraSettings& settings) {
    {
        std::lock_guard<std::mutex> hold(state.settings_lock);
        if (state.settings == settings) return false;
        state.settings = settings;
        state.generation.fetch_add(1);
    }
    cut_connection(state.slot);
    return true;
}

void reset_camera_choice(CameraSourceStatus& status, std::uint64_t generation) {
    if (status.generation == generation) return;
    status.generation = generation;
    status.connection = ConnectionStatus{};
    status.snapshot.reset();
}

bool refresh_camera_status(CameraSourceStatus& status, const CameraSettings& settings) {
    std::string text =
        camera_status_text(settings, status.snapshot ? &*status.snapshot : nullptr, status.connection);
    if (text == status.text) return false;
    status.text = std::move(text);
    return true;
}

void publish_camera_status(CameraState& state, const CameraSettings& settings, std::uint64_t generation,
                           const ConnectionStatus& connection) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        if (state.outdated(generation)) return;
        reset_camera_choice(state.status, generation);
        state.status.connection = connection;
        changed = refresh_camera_status(state.status, settings);
    }
    if (!changed || state.outdated(generation) || state.weak_source == nullptr) return;
    if (obs_source_t* source = obs_weak_source_get_source(state.weak_source)) {
        obs_source_update_properties(source);
        obs_source_release(source);
    }
}

bool claim_failure_line(CameraSourceStatus& status, std::string_view name, std::string_view text) {
    std::string failure = std::string(name) + ": ";
    failure += camera_list_failure_cause(text);
    if (status.last_failure == failure) return false;
    status.last_failure = std::move(failure);
    return true;
}

bool claim_failure_line(CameraState& state, std::string_view name, std::string_view text) {
    std::lock_guard<std::mutex> hold(state.status_lock);
    return claim_failure_line(state.status, name, text);
}

void update_camera_list(CameraState& state, const CameraSettings& settings, std::uint64_t generation) {
    if (settings.hub.empty() && settings.key.empty() && settings.meet.empty()) return;
    const auto holds_failure = [&] {
        return !state.outdated(generation) && state.status.generation == generation && state.status.snapshot &&
               state.status.snapshot->list_failed();
    };
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        if (!holds_failure()) return;
    }
    // Held in the connection slot meanwhile, so that a cut does not wait for Tessary's answer.
    auto list = fetch_camera_list_cuttable(state.slot_owner(), settings, generation);
    if (!list) return;
    std::lock_guard<std::mutex> hold(state.status_lock);
    if (holds_failure()) state.status.snapshot->tessary = std::move(*list);
}

}  // namespace corvantine::plugin
