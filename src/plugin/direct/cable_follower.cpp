#include "plugin/direct/cable_follower.h"

#include <optional>
#include <span>
#include <utility>

#include "protocol/timing/now_us.h"

namespace corvantine::plugin {

void refuse_phone(const protocol::Socket& socket) {
    const std::string_view refusal = protocol::kWsRefusal;
    (void)socket.write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(refusal.data()), refusal.size()));
}

void CableFollower::keep_service_socket(protocol::Socket socket) {
    protocol::Socket old;
    std::unique_lock hold(lock_);
    if (stopping_.load()) {
        (void)socket.shutdown(SD_BOTH);
        hold.unlock();
        socket.reset();
        return;
    }
    old = std::exchange(kept_, std::move(socket));
    hold.unlock();
    old.reset();
}

CableFollower::~CableFollower() {
    cable_log_.flush();
    for (const std::string& line : damped_) log_(line);
}

void CableFollower::log(std::string_view line) {
    std::vector<std::string> lines;
    {
        const std::lock_guard hold(log_lock_);
        cable_log_.log(line, protocol::now_us());
        lines.swap(damped_);
    }
    for (const std::string& text : lines) log_(text);
}

bool CableFollower::is_new_device(const protocol::UsbDevice& device) {
    const std::lock_guard hold(registry_->lock);
    return registry_->cable_phones.count(device.device_id) == 0;
}

void CableFollower::forget_device(const protocol::UsbDevice& device) {
    const std::lock_guard hold(registry_->lock);
    registry_->cable_phones.erase(device.device_id);
}

void CableFollower::take_phone_socket(const protocol::UsbDevice& device, protocol::Socket socket) {
    auto request = protocol::read_ws_upgrade_request(socket, kCableRequestTimeout);
    if (!request) return;  // closed here; the device stays new and is dialed again

    std::unique_lock hold(registry_->lock);
    std::shared_ptr<PhoneLink> waiter;
    if (request->camera) {
        if (const auto found = registry_->cable_waiters.find(request->camera->id);
            found != registry_->cable_waiters.end()) {
            waiter = found->second;
        }
    }
    registry_->cable_phones[device.device_id] =
        request->camera ? CablePhone{request->camera->name, request->camera->id} : CablePhone{};
    if (!waiter) {
        hold.unlock();
        refuse_phone(socket);
        return;
    }
    std::optional<PendingCable> replaced;
    {
        const std::lock_guard pending(waiter->pending_lock);
        replaced = std::exchange(waiter->pending,
                                 PendingCable{std::move(socket), std::move(*request), device.device_id});
        if (replaced) refuse_phone(replaced->socket);
    }
    hold.unlock();
    // The replaced socket is closed as it goes here.
}

void CableFollower::stop() {
    protocol::Socket kept;
    {
        const std::lock_guard hold(lock_);
        stopping_.store(true);
        kept = std::move(kept_);
        if (kept.valid()) (void)kept.shutdown(SD_BOTH);
    }
    kept.reset();
}

}  // namespace corvantine::plugin
