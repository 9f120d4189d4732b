#pragma once
// The shared state of one camera source, held by OBS's data record, the tick
// callback and the worker thread. The settings lock, the status lock and the
// connection-slot lock are never held together.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/source/camera_settings.h"
#include "plugin/source/camera_status.h"
#include "plugin/worker/connection_slot.h"
#include "plugin/worker/park_token.h"

namespace corvantine::plugin {

class CameraState {
public:
    // interval_us: OBS's frame interval in microseconds now.
    CameraState(obs_source_t* source, std::uint64_t interval_us, CameraSettings settings);
    ~CameraState();
    CameraState(const CameraState&) = delete;
    CameraState& operator=(const CameraState&) = delete;

    PictureOutput output;
    obs_source_t* const source;  // not referenced: valid while OBS keeps the source
    obs_weak_source_t* const weak_source;

    std::mutex settings_lock;
    CameraSettings settings;  // under settings_lock

    std::mutex status_lock;
    CameraSourceStatus status;  // under status_lock

    // Raised under settings_lock; read without it.
    std::atomic<std::uint64_t> generation{0};
    ConnectionSlot slot;
    std::atomic<bool> stopping{false};  // set once by destroy
    std::atomic<bool> active{false};    // between activate and deactivate
    // The worker's wake-up token: update and destroy unpark it.
    ParkToken park;

    SlotOwner slot_owner() { return {slot, stopping, generation}; }
    // Stopping, or the settings moved past `g`.
    bool outdated(std::uint64_t g) const { return stopping.load() || generation.load() != g; }
};

// A copy of the settings and their generation, read under the settings lock.
std::pair<CameraSettings, std::uint64_t> snapshot_camera_settings(CameraState& state);

// Equal settings change nothing; others are stored under a new generation and
// the current connection is cut. True when they changed.
bool apply_camera_settings(CameraState& state, const CameraSettings& settings);

// Makes a status record of another generation this one's, with no connection facts and no snapshot.
void reset_camera_choice(CameraSourceStatus& status, std::uint64_t generation);

// Recomputes the text; true when it changed.
bool refresh_camera_status(CameraSourceStatus& status, const CameraSettings& settings);

// Stores the connection status and, when the text changed, asks OBS to rebuild
// the source's properties. A stopping source or an old generation changes nothing.
void publish_camera_status(CameraState& state, const CameraSettings& settings, std::uint64_t generation,
                           const ConnectionStatus& connection);

// True when the failure `text` of the watch named `name` is not the last
// failure logged for the source, which it then becomes; the caller logs it.
// The first takes the status lock, the second is called holding it.
bool claim_failure_line(CameraState& state, std::string_view name, std::string_view text);
bool claim_failure_line(CameraSourceStatus& status, std::string_view name, std::string_view text);

// Asks Tessary again for the list when the snapshot of this generation holds a
// failure; stores a list that came. Does not publish.
void update_camera_list(CameraState& state, const CameraSettings& settings, std::uint64_t generation);

// OBS's clock in microseconds.
std::uint64_t obs_now_us();

}  // namespace corvantine::plugin
