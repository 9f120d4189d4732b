#pragma once
// A camera source's road straight from its phone: joining or starting the
// camera id's link, reading its state, and leaving it.

#include <memory>
#include <optional>
#include <string>

#include "common/function_ref.h"
#include "common/result.h"
#include "plugin/hub/camera_list.h"

#include "plugin/direct/direct_state.h"
#include "plugin/direct/phone_link.h"
#include "plugin/direct/phone_queue.h"
#include "plugin/lib/settings.h"

namespace corvantine::plugin {

// One source's place on a link: the state, the link and the source's queue.
// Dropping it leaves the link; the last watcher to leave stops it.
class DirectWatch {
public:
    DirectWatch(std::shared_ptr<DirectState> state, std::shared_ptr<PhoneLink> link,
                std::shared_ptr<PhoneQueue> queue)
        : state_(std::move(state)), link_(std::move(link)), queue_(std::move(queue)) {}
    DirectWatch(DirectWatch&& other) noexcept = default;
    DirectWatch& operator=(DirectWatch&& other) noexcept;
    DirectWatch(const DirectWatch&) = delete;
    DirectWatch& operator=(const DirectWatch&) = delete;
    ~DirectWatch();

    const std::shared_ptr<PhoneQueue>& queue() const { return queue_; }
    const std::shared_ptr<PhoneLink>& link() const { return link_; }

private:
    friend void leave_direct_camera(DirectWatch& watch);
    std::shared_ptr<DirectState> state_;
    std::shared_ptr<PhoneLink> link_;
    std::shared_ptr<PhoneQueue> queue_;
};

// Called on the source's worker thread. A watch when the settings choose a
// camera by id whose phone can be reached and which Tessary does not list as
// live; nothing otherwise. May wait up to half a second for phones on a cable
// to be found, and for Tessary's camera list.
std::optional<DirectWatch> start_direct_camera(const std::shared_ptr<DirectState>& state,
                                               const SourceSettings& settings, bool wants_sound);

// How the camera list is asked for: a source's worker asks so that its cut ends the wait.
using TessaryListFetch = FunctionRef<Result<CameraList, std::string>(const SourceSettings&)>;
std::optional<DirectWatch> start_direct_camera(const std::shared_ptr<DirectState>& state,
                                               const SourceSettings& settings, bool wants_sound,
                                               TessaryListFetch fetch);

// A copy of the link's state, taken under its lock.
PhoneLinkState link_state(const DirectWatch& watch);

// Takes the watch's queue out of its link and releases the handles; a link
// left without watchers stops. Runs when the watch is dropped.
void leave_direct_camera(DirectWatch& watch);

}  // namespace corvantine::plugin
