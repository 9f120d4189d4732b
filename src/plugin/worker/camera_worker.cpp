#include "plugin/worker/camera_worker.h"

#include <obs-module.h>

#include <algorithm>
#include <chrono>

#include "common/thread_name.h"
#include "plugin/hub/refusal_text.h"
#include "plugin/lib/log.h"
#include "plugin/source/watch_camera.h"

namespace corvantine::plugin {

namespace {

ConnectionStatus stored_connection(CameraState& state) {
    std::lock_guard<std::mutex> hold(state.status_lock);
    return state.status.connection;
}

// Between turns: up to 1 s, woken early by an unpark; republishes when "Live"
// runs out meanwhile.
void wait_between_camera_turns(CameraState& state, const CameraSettings& settings, std::uint64_t generation) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!state.outdated(generation)) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        ConnectionStatus connection = stored_connection(state);
        const std::uint64_t now_us = obs_now_us();
        const bool recent = shown_recently(connection, now_us);
        if (recent != connection.recent) {
            connection.recent = recent;
            publish_camera_status(state, settings, generation, connection);
        }
        auto wait = deadline - now;
        if (recent) {
            const auto left = std::chrono::microseconds(*connection.last_shown + kRecentUs - now_us);
            wait = std::min<Clock::duration>(wait, left);
        }
        state.park.park_for(wait);
    }
}

}  // namespace

void run_camera_worker(CameraState& state, const std::string& folder) {
    std::string last_logged;
    while (!state.stopping.load()) {
        auto [settings, generation] = snapshot_camera_settings(state);
        std::optional<std::string> line;
        std::optional<std::string> failure_text;
        std::string name;
        bool current = false;
        ConnectionStatus connection;
        {
            std::lock_guard<std::mutex> hold(state.status_lock);
            if (!state.outdated(generation)) {
                reset_camera_choice(state.status, generation);
                connection = state.status.connection;
                current = true;
            }
        }
        if (current) {
            connection.recent = shown_recently(connection, obs_now_us());
            publish_camera_status(state, settings, generation, connection);
            const auto failure = watch_camera(state, settings, generation, folder, connection);
            if (failure) {
                if (failure->tessary) {
                    connection.hub_failing = true;
                    connection.hub_refusal =
                        failure->refused_status
                            ? std::make_shared<const std::string>(refusal_text(*failure->refused_status))
                            : nullptr;
                } else {
                    connection.error = std::make_shared<const std::string>(failure->text);
                }
            }
            connection.allow_pending.reset();
            publish_camera_status(state, settings, generation, connection);
            if (failure) {
                name = log_name(settings, state.source);
                line = name + ": " + failure->text;
                failure_text = failure->text;
            }
        }
        clear_connection(state.slot);
        blank_source(state.output);
        if (line && *line != last_logged) {
            // Building the properties may have logged the same failure already.
            if (claim_failure_line(state, name, *failure_text)) log_to_obs(LOG_INFO, *line);
            last_logged = std::move(*line);
        }
        wait_between_camera_turns(state, settings, generation);
    }
}

void camera_thread_main(std::shared_ptr<CameraState> state, std::string folder) {
    name_this_thread("corvantine-camera");
    run_camera_worker(*state, folder);
}

}  // namespace corvantine::plugin
