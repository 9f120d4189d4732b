/*
 * Updates a link's shared state and watcher list under its state lock, then interrupts or closes
 * the watchers' queues so they see the change.
 */
#include "plugin/direct/phone_link.h"

#include <utility>

namespace corvantine::plugin {

void set_link_state(PhoneLink& link, PhoneLinkState state) {
    const std::lock_guard hold(link.state_lock);
    link.state = std::move(state);
    for (const auto& queue : link.watchers) queue->interrupt();
}

void add_link_watcher(PhoneLink& link, const std::shared_ptr<PhoneQueue>& queue) {
    const std::lock_guard hold(link.state_lock);
    if (link.ended) queue->close();
    // The connection then asks the phone for a key frame for the new watcher.
    if (link.configuration) link.new_watcher = true;
    link.watchers.push_back(queue);
}

}  // namespace corvantine::plugin
