#include "plugin/direct/direct_phones.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "plugin/direct/cable_follower.h"
#include "plugin/hub/unicode_lower.h"
#include "protocol/usbmux/usbmux_follower.h"

namespace corvantine::plugin {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDiscoveryWait = 500ms;
constexpr auto kDiscoveryStep = 20ms;

// The body of "corvantine-cable": a fault ends following, never the process.
void run_cable_follower(const std::shared_ptr<CableFollower>& follower, const protocol::UsbmuxConnector& connector) {
    name_this_thread("corvantine-cable");
    try {
        protocol::usbmux_follow(*follower, connector);
    } catch (const std::exception& fault) {
        follower->log(std::string("USB: phones on a cable are no longer followed: ") + fault.what());
    } catch (...) {
        follower->log("USB: phones on a cable are no longer followed: an unknown fault");
    }
}

}  // namespace

PhoneSnapshot snapshot_phones(DirectState& state) {
    std::shared_ptr<PhoneBrowse> browse;
    {
        const std::lock_guard hold(state.lock);
        browse = state.browse;
    }
    PhoneSnapshot snapshot;
    if (browse) snapshot.browsed = browse->browsed_phones();
    snapshot.registry = state.registry;
    snapshot.held = std::unique_lock(snapshot.registry->lock);
    keep_present_endpoints(snapshot.registry->blocked, snapshot.browsed);
    return snapshot;
}

std::vector<DirectPhone> list_direct_phones(DirectState& state) {
    std::vector<DirectPhone> phones;
    {
        PhoneSnapshot snapshot = snapshot_phones(state);
        std::set<std::string> listed;
        for (const auto& [device_id, phone] : snapshot.registry->cable_phones) {
            if (!phone.camera_id.empty() && listed.insert(phone.camera_id).second) {
                phones.push_back({phone.camera_id, phone.name});
            }
        }
        for (const protocol::BrowsedCamera& camera : snapshot.browsed) {
            if (!is_blocked_endpoint(snapshot.registry->blocked, camera) && listed.insert(camera.camera_id).second) {
                phones.push_back({camera.camera_id, camera.instance_name});
            }
        }
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(phones.size());
    for (std::size_t i = 0; i < phones.size(); ++i) keys.emplace_back(to_lower_full(phones[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return phones[a.second].camera_id < phones[b.second].camera_id;
    });
    std::vector<DirectPhone> sorted;
    sorted.reserve(phones.size());
    for (const auto& [key, at] : keys) sorted.push_back(std::move(phones[at]));
    return sorted;
}

void start_cable_follower(DirectState& state) {
    Clock::time_point start;
    std::optional<std::string> failure;
    {
        const std::lock_guard hold(state.lock);
        if (state.stopping) return;
        if (!state.follower_start) {
            if (state.usb_connector) {
                auto follower = std::make_shared<CableFollower>(state.registry, state.log);
                try {
                    std::thread thread(run_cable_follower, follower, *state.usb_connector);
                    state.follower.emplace(FollowerThread{std::move(follower), std::move(thread)});
                } catch (const std::system_error& error) {
                    failure = error.what();
                }
            }
            state.follower_start = Clock::now();
        }
        start = *state.follower_start;
    }
    if (failure) state.log("USB: phones on a cable are not followed: " + *failure);
    while (Clock::now() - start < kDiscoveryWait) {
        if (!list_direct_phones(state).empty()) return;
        std::this_thread::sleep_for(kDiscoveryStep);
    }
}

}  // namespace corvantine::plugin
