#include "plugin/direct/direct_state.h"

#include <utility>

#include "plugin/direct/cable_follower.h"
#include "plugin/direct/plugin_id.h"
#include "plugin/lib/config_dir.h"
#include "plugin/lib/log.h"
#include "plugin/lib/module.h"
#include "protocol/announce/host_name.h"

// After the Windows headers, as mingw-w64 needs.
#include <obs-module.h>

namespace corvantine::plugin {

void log_direct_line(std::string_view text) { log_to_obs(LOG_INFO, text); }

void PhoneBrowse::start_phone_browse_once() {
    auto started = protocol::CameraBrowser::start(kPhoneServiceType, timing_);
    if (started) {
        browser_.emplace(std::move(*started));
    } else {
        log_("Bonjour: phones on the network are not looked for: " + started.error().text);
    }
}

std::vector<protocol::BrowsedCamera> PhoneBrowse::browsed_phones() {
    std::call_once(started_, [this] { start_phone_browse_once(); });
    return browser_ ? browser_->cameras() : std::vector<protocol::BrowsedCamera>{};
}

std::shared_ptr<DirectState> new_direct_state(std::string host_name, std::string plugin_id,
                                              std::optional<protocol::UsbmuxConnector> connector,
                                              protocol::BrowseTiming timing) {
    auto state = std::make_shared<DirectState>();
    state->host_name = std::move(host_name);
    state->plugin_id = std::move(plugin_id);
    state->log = log_direct_line;
    state->registry = new_phone_registry();
    state->usb_connector = std::move(connector);
    state->browse = std::make_shared<PhoneBrowse>(state->log, timing);
    return state;
}

std::shared_ptr<DirectState> DirectSlot::get(const std::function<std::string()>& folder, bool cable_on,
                                             const std::function<protocol::UsbmuxConnector()>& make_connector) {
    const std::lock_guard hold(lock_);
    if (filled_) return state_;
    filled_ = true;
    auto id = load_or_create_plugin_id(folder());
    if (!id) {
        log_to_obs(LOG_ERROR, "Direct to OBS is off: the plugin's ID could not be kept: " + id.error().text);
        return nullptr;
    }
    std::optional<protocol::UsbmuxConnector> connector;
    if (cable_on) connector = make_connector();
    state_ = new_direct_state(protocol::host_name_or_empty(), std::move(*id), std::move(connector));
    return state_;
}

std::shared_ptr<DirectState> DirectSlot::built() {
    const std::lock_guard hold(lock_);
    return state_;
}

namespace {

// Never destroyed: the unload that shuts it down may come after the statics of
// the process are gone.
DirectSlot& process_slot() {
    static DirectSlot* slot = new DirectSlot;
    return *slot;
}

}  // namespace

std::shared_ptr<DirectState> start_direct_once() {
    return process_slot().get(module_config_dir, cable_follow_enabled(),
                              [] { return protocol::UsbmuxConnector(protocol::connect_usbmux); });
}

void stop_direct_at_unload() {
    if (const auto state = process_slot().built()) shutdown_direct(*state);
}

void shutdown_direct(DirectState& state) {
    std::vector<DirectThread> threads;
    std::optional<FollowerThread> follower;
    std::shared_ptr<PhoneBrowse> browse;
    {
        const std::lock_guard hold(state.lock);
        state.stopping = true;
        for (auto& [id, link] : state.links) link->stop.store(true);
        state.links.clear();
        threads = std::exchange(state.direct_threads, {});
        follower = std::exchange(state.follower, std::nullopt);
        browse = std::exchange(state.browse, nullptr);
    }
    for (DirectThread& direct : threads) {
        if (direct.thread.joinable()) direct.thread.join();
    }
    if (follower) {
        follower->follower->stop();
        if (follower->thread.joinable()) follower->thread.join();
    }
    browse.reset();
}

void join_finished_direct_threads(DirectState& state) {
    auto& threads = state.direct_threads;
    for (auto at = threads.begin(); at != threads.end();) {
        if (at->done->load()) {
            // The thread only returns after raising its flag.
            if (at->thread.joinable()) at->thread.join();
            at = threads.erase(at);
        } else {
            ++at;
        }
    }
}

}  // namespace corvantine::plugin
