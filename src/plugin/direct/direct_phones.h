#pragma once
// The phones Direct to OBS can reach: the snapshot every decision starts from,
// the list the camera source shows, and the one-time start of cable following.

#include <memory>
#include <mutex>
#include <vector>

#include "plugin/direct/direct_state.h"
#include "plugin/hub/camera_choices.h"

namespace corvantine::plugin {

// The browse list and the registry, locked, with the blocked endpoints the
// list no longer shows dropped. The caller releases the lock.
struct PhoneSnapshot {
    std::vector<protocol::BrowsedCamera> browsed;
    std::shared_ptr<PhoneRegistry> registry;
    std::unique_lock<std::mutex> held;
};
PhoneSnapshot snapshot_phones(DirectState& state);

// Phones on a cable (hiding their own network entries), then the browsed ones
// not blocked; sorted by name ignoring case, then by camera id.
std::vector<DirectPhone> list_direct_phones(DirectState& state);

// Starts following phones on a cable once (when the cable flag was on), then
// waits until a phone is listed or half a second has passed since the first call.
void start_cable_follower(DirectState& state);

}  // namespace corvantine::plugin
