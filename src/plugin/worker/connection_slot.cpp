#include "plugin/worker/connection_slot.h"

#include <utility>

namespace corvantine::plugin {

void set_connection(ConnectionSlot& slot, ConnectionSlot::Content content) {
    ConnectionSlot::Content previous;
    {
        std::lock_guard<std::mutex> hold(slot.lock_);
        previous = std::exchange(slot.content_, std::move(content));
    }
    // The previous duplicate closes here, outside the lock.
}

void cut_connection(ConnectionSlot& slot) {
    std::lock_guard<std::mutex> hold(slot.lock_);
    if (const auto* socket = std::get_if<protocol::Socket>(&slot.content_)) {
        // A failed shutdown leaves nothing to do: the worker's own read ends the connection.
        (void)socket->shutdown(SD_BOTH);
    } else if (const auto* queue = std::get_if<std::shared_ptr<PhoneQueue>>(&slot.content_)) {
        (*queue)->interrupt();
    }
}

void clear_connection(ConnectionSlot& slot) { set_connection(slot, std::monostate{}); }

bool connection_held(ConnectionSlot& slot) {
    std::lock_guard<std::mutex> hold(slot.lock_);
    return !std::holds_alternative<std::monostate>(slot.content_);
}

Result<std::optional<HubSocket>, std::string> connect_and_register(SlotOwner owner, const std::string& url,
                                                                   const std::string& key, std::uint64_t generation) {
    auto opened = open_hub_socket(url, key);
    if (!opened) return fail(std::move(opened.error()));
    HubSocket hub = std::move(*opened);
    auto duplicate = hub.socket().duplicate();
    if (!duplicate) return fail(std::move(duplicate.error().text));
    set_connection(owner.slot, std::move(*duplicate));
    // A cut that came while connecting found nothing to shut down; honour it now.
    if (owner.stopping.load() || owner.generation.load() != generation) {
        return std::optional<HubSocket>{};
    }
    return std::optional<HubSocket>{std::move(hub)};
}

}  // namespace corvantine::plugin
