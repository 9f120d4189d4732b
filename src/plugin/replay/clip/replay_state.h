#pragma once
// The shared state of one replay source, held by OBS's data record, the tick
// callback and the worker thread. The settings lock, the status lock and the
// connection-slot lock are never held together.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/lib/settings.h"
#include "plugin/worker/connection_slot.h"
#include "plugin/worker/park_token.h"

namespace corvantine::plugin {

// 0: no replay connection is open; 1: connected, no clip playing; 2: a clip plays;
// 3: Tessary answered the replay watch and refused it.
enum class ReplayStatusIndex : std::uint8_t { not_answering = 0, ready = 1, playing = 2, refused = 3 };

// The text of every index but refused, whose text is Tessary's status line.
std::string replay_status_words(ReplayStatusIndex index);

struct ReplayStatus {
    ReplayStatusIndex index = ReplayStatusIndex::not_answering;
    std::uint64_t generation = 0;
    std::string text = replay_status_words(ReplayStatusIndex::not_answering);
};

class ReplayState {
public:
    // interval_us: OBS's frame interval in microseconds now.
    ReplayState(obs_source_t* source, std::uint64_t interval_us, SourceSettings settings);
    ~ReplayState();
    ReplayState(const ReplayState&) = delete;
    ReplayState& operator=(const ReplayState&) = delete;

    std::mutex settings_lock;
    SourceSettings settings;  // under settings_lock
    // Raised under settings_lock; read without it.
    std::atomic<std::uint64_t> generation{0};

    PictureOutput output;
    obs_source_t* const source;  // not referenced: valid while OBS keeps the source
    obs_weak_source_t* const weak_source;

    std::mutex status_lock;
    ReplayStatus status;  // under status_lock

    ConnectionSlot slot;
    std::atomic<bool> stopping{false};  // set once by destroy
    // The worker's wake-up token: update and destroy unpark it.
    ParkToken park;

    SlotOwner slot_owner() { return {slot, stopping, generation}; }
    // Stopping, or the settings moved past `g`.
    bool outdated(std::uint64_t g) const { return stopping.load() || generation.load() != g; }
};

// hub, key, meet and platform; the camera source's other strings stay empty.
SourceSettings read_replay_settings(obs_data_t* settings);

// Equal settings change nothing; others are stored under a new generation and
// the current connection is cut.
void apply_replay_settings(ReplayState& state, const SourceSettings& settings);

std::pair<SourceSettings, std::uint64_t> snapshot_replay_settings(ReplayState& state);

// Stores the status of a current generation when it differs, and asks OBS to
// rebuild the properties when its text changed.
void set_replay_status(ReplayState& state, std::uint64_t generation, ReplayStatusIndex index);
// The same for Tessary's refusal of the replay watch, with the answer's status line.
void set_replay_refused(ReplayState& state, std::uint64_t generation, std::string_view status_line);

// The text the "status" property shows now.
std::string replay_status_text(ReplayState& state);

}  // namespace corvantine::plugin
