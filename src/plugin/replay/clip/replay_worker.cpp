#include "plugin/replay/clip/replay_worker.h"

#include <obs-module.h>

#include <chrono>

#include "common/thread_name.h"
#include "plugin/lib/log.h"

namespace corvantine::plugin {

namespace {

bool status_belongs_to(ReplayState& state, std::uint64_t generation) {
    std::lock_guard<std::mutex> hold(state.status_lock);
    return state.status.generation == generation;
}

void wait_between_replay_turns(ReplayState& state, std::uint64_t generation) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!state.outdated(generation)) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        state.park.park_for(deadline - now);
    }
}

}  // namespace

void run_replay_worker(ReplayState& state) {
    std::string last_logged;
    while (!state.stopping.load()) {
        auto [settings, generation] = snapshot_replay_settings(state);
        // Compared under the status lock, set after it is released.
        if (!status_belongs_to(state, generation)) {
            set_replay_status(state, generation, ReplayStatusIndex::not_answering);
        }
        const std::string name = settings.platform.empty() ? "replay" : "Platform " + settings.platform + " replay";
        const auto failure = run_replay_clip(state, settings, generation, name);
        // A Tessary that refused the replay watch did answer: its refusal stays shown.
        if (failure && failure->refused_status) {
            set_replay_refused(state, generation, *failure->refused_status);
        } else {
            set_replay_status(state, generation, ReplayStatusIndex::not_answering);
        }
        clear_connection(state.slot);
        blank_source(state.output);
        if (failure) {
            std::string line = name + ": " + failure->text;
            if (line != last_logged) {
                log_to_obs(LOG_INFO, line);
                last_logged = std::move(line);
            }
        }
        wait_between_replay_turns(state, generation);
    }
}

void replay_thread_main(std::shared_ptr<ReplayState> state) {
    name_this_thread("corvantine-replay");
    run_replay_worker(*state);
}

}  // namespace corvantine::plugin
