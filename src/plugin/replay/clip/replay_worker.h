#pragma once
// The "corvantine-replay" thread of a replay source: one replay connection per
// turn, then a wait of at most 1 s that an update or destroy ends early.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugin/replay/clip/replay_state.h"

namespace corvantine::plugin {

// Why a replay connection failed: the text, and the status line when Tessary
// answered the replay watch and refused it.
struct ReplayFailure {
    std::string text;
    std::optional<std::string> refused_status;
};

// One replay connection: plays Tessary's clips until the connection fails, the
// source stops or its settings change. The failure, or nothing.
std::optional<ReplayFailure> run_replay_clip(ReplayState& state, const SourceSettings& settings,
                                           std::uint64_t generation, const std::string& name);

// Runs turns until the stop flag is set.
void run_replay_worker(ReplayState& state);

// Thread entry: names the thread, runs the worker, then drops its reference.
void replay_thread_main(std::shared_ptr<ReplayState> state);

}  // namespace corvantine::plugin
