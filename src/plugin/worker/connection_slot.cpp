#include "plugin/worker/connection_slot.h"

#include <utility>

#include "plugin/hub/fetch_camera_list.h"

namespace corvantine::plugin {

void set_connection(ConnectionSlot& slot, ConnectionSlot::Content content) {
    ConnectionSlot::Content previous;
    {
        std::lock_guard<std::mutex> hold(slot.lock_);
        previous = std::exchange(slot.content_, std::move(content));
        slot.websocket_writing_.reset();
    }
    // The previous duplicate closes here, outside the lock.
}

void mark_websocket(ConnectionSlot& slot, std::shared_ptr<WsWrites> writing) {
    std::lock_guard<std::mutex> hold(slot.lock_);
    if (std::holds_alternative<protocol::Socket>(slot.content_)) slot.websocket_writing_ = std::move(writing);
}

void set_request(ConnectionSlot& slot, std::optional<protocol::Socket> request) {
    std::optional<protocol::Socket> previous;
    {
        std::lock_guard<std::mutex> hold(slot.lock_);
        previous = std::exchange(slot.request_, std::move(request));
    }
}

void cut_connection(ConnectionSlot& slot) {
    std::lock_guard<std::mutex> hold(slot.lock_);
    if (const auto* socket = std::get_if<protocol::Socket>(&slot.content_)) {
        // The module ends the WebSocket itself, so Tessary hears a normal
        // closure, and no frame of the worker's follows it; a frame the worker
        // is writing now is left whole, and the shutdown alone ends the
        // connection then. A failed shutdown leaves nothing to do: the
        // worker's own read ends the connection.
        if (slot.websocket_writing_ && slot.websocket_writing_->lock.try_lock()) {
            static_cast<void>(write_close_frame(*socket, *slot.websocket_writing_, kNormalClosure));
            (void)socket->shutdown(SD_BOTH);
            slot.websocket_writing_->lock.unlock();
        } else {
            (void)socket->shutdown(SD_BOTH);
        }
    } else if (const auto* queue = std::get_if<std::shared_ptr<PhoneQueue>>(&slot.content_)) {
        (*queue)->interrupt();
    }
    if (slot.request_) (void)slot.request_->shutdown(SD_BOTH);
}

void clear_connection(ConnectionSlot& slot) {
    set_connection(slot, std::monostate{});
    set_request(slot, std::nullopt);
}

bool connection_held(ConnectionSlot& slot) {
    std::lock_guard<std::mutex> hold(slot.lock_);
    return !std::holds_alternative<std::monostate>(slot.content_);
}

Result<std::optional<HubSocket>, HubOpenFailure> connect_and_register(SlotOwner owner, const std::string& url,
                                                                      const std::string& key,
                                                                      std::uint64_t generation) {
    auto dial = dial_hub(url, key);
    if (!dial) return fail(std::move(dial.error()));
    auto duplicate = dial->socket.duplicate();
    if (!duplicate) return fail(HubOpenFailure{std::move(duplicate.error().text), std::nullopt});
    set_connection(owner.slot, std::move(*duplicate));
    const auto current = [&] { return !owner.stopping.load() && owner.generation.load() == generation; };
    // A cut that came while connecting found nothing to shut down; honour it now.
    if (!current()) return std::optional<HubSocket>{};
    auto hub = upgrade_hub(std::move(*dial));
    // A handshake that a cut ended is no failure of Tessary's; a WebSocket
    // opened meanwhile is ended as the module ends every one it leaves.
    if (!current()) {
        if (hub) static_cast<void>(send_hub_close(*hub, kNormalClosure));
        return std::optional<HubSocket>{};
    }
    if (!hub) return fail(std::move(hub.error()));
    mark_websocket(owner.slot, hub->writing());
    return std::optional<HubSocket>{std::move(*hub)};
}

Result<CameraList, std::string> fetch_camera_list_cuttable(SlotOwner owner, const SourceSettings& settings,
                                                           std::uint64_t generation) {
    auto list = fetch_camera_list(settings, [&](const protocol::Socket& socket) {
        auto duplicate = socket.duplicate();
        // Without a duplicate the request is still made; it is only not cut short.
        if (duplicate) set_request(owner.slot, std::move(*duplicate));
        return !owner.stopping.load() && owner.generation.load() == generation;
    });
    set_request(owner.slot, std::nullopt);
    return list;
}

}  // namespace corvantine::plugin
