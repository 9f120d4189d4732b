#include "plugin/direct/direct_camera.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "plugin/direct/direct_phones.h"
#include "plugin/direct/run_direct_camera.h"
#include "plugin/hub/fetch_camera_list.h"

namespace corvantine::plugin {

DirectWatch& DirectWatch::operator=(DirectWatch&& other) noexcept {
    if (this != &other) {
        leave_direct_camera(*this);
        state_ = std::move(other.state_);
        link_ = std::move(other.link_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

DirectWatch::~DirectWatch() { leave_direct_camera(*this); }

namespace {

bool phone_reachable(DirectState& state, const std::string& camera_id) {
    PhoneSnapshot snapshot = snapshot_phones(state);
    return !std::holds_alternative<NotFound>(find_phone_route(*snapshot.registry, snapshot.browsed, camera_id));
}

bool live_in_tessary(const SourceSettings& settings, TessaryListFetch fetch) {
    const auto list = fetch(settings);
    if (!list) return false;
    return std::any_of(list->cameras.begin(), list->cameras.end(),
                       [&](const HubCamera& camera) { return camera.id == settings.camera && camera.live; });
}

}  // namespace

std::optional<DirectWatch> start_direct_camera(const std::shared_ptr<DirectState>& state,
                                               const SourceSettings& settings, bool wants_sound) {
    return start_direct_camera(state, settings, wants_sound,
                               [](const SourceSettings& asked) { return fetch_camera_list(asked); });
}

std::optional<DirectWatch> start_direct_camera(const std::shared_ptr<DirectState>& state,
                                               const SourceSettings& settings, bool wants_sound,
                                               TessaryListFetch fetch) {
    if (!settings.role.empty() || settings.camera.empty()) return std::nullopt;
    start_cable_follower(*state);
    bool linked = false;
    {
        const std::lock_guard hold(state->lock);
        linked = state->links.count(settings.camera) != 0;
    }
    if (!linked && !phone_reachable(*state, settings.camera)) return std::nullopt;
    if (live_in_tessary(settings, fetch)) return std::nullopt;

    std::string not_dialed;
    {
        const std::lock_guard hold(state->lock);
        if (state->stopping) return std::nullopt;
        join_finished_direct_threads(*state);
        auto queue = std::make_shared<PhoneQueue>(wants_sound);
        if (const auto found = state->links.find(settings.camera); found != state->links.end()) {
            bool ended = false;
            {
                const std::lock_guard link_hold(found->second->state_lock);
                ended = found->second->ended;
            }
            if (!ended) {
                add_link_watcher(*found->second, queue);
                return DirectWatch(state, found->second, std::move(queue));
            }
        }
        auto link = std::make_shared<PhoneLink>(settings.camera);
        add_link_watcher(*link, queue);
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([state, link, done] {
                run_direct_camera(state, link);
                done->store(true);
            });
            state->direct_threads.push_back({std::move(thread), std::move(done)});
            state->links[settings.camera] = link;
            return DirectWatch(state, std::move(link), std::move(queue));
        } catch (const std::system_error& error) {
            not_dialed = settings.camera + ": not dialed: " + error.what();
        }
    }
    state->log(not_dialed);
    return std::nullopt;
}

PhoneLinkState link_state(const DirectWatch& watch) {
    const std::lock_guard hold(watch.link()->state_lock);
    return watch.link()->state;
}

void leave_direct_camera(DirectWatch& watch) {
    if (!watch.link_) return;
    {
        const std::lock_guard hold(watch.state_->lock);
        const std::lock_guard link_hold(watch.link_->state_lock);
        auto& watchers = watch.link_->watchers;
        watchers.erase(std::remove(watchers.begin(), watchers.end(), watch.queue_), watchers.end());
        // A stopping link stays in the links map until its thread ends, so
        // that the next source of the camera joins it instead of dialing the
        // phone a second time beside it.
        if (watchers.empty()) watch.link_->stop.store(true);
    }
    watch.queue_.reset();
    watch.link_.reset();
    watch.state_.reset();
}

}  // namespace corvantine::plugin
