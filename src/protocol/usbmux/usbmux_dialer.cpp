#include "protocol/usbmux/usbmux_dialer.h"

#include <string>

namespace corvantine::protocol {

using namespace std::chrono_literals;

void DialerControl::stop_and_settle() {
    std::unique_lock hold(lock_);
    stop_.store(true);
    wake_.notify_all();
    wake_.wait(hold, [&] { return !handing_over_; });
}

void DialerControl::wait_turn(std::chrono::milliseconds longest) {
    std::unique_lock hold(lock_);
    wake_.wait_for(hold, longest, [&] { return stop_.load(); });
}

bool DialerControl::begin_hand_over() {
    const std::lock_guard hold(lock_);
    if (stop_.load()) return false;
    handing_over_ = true;
    return true;
}

void DialerControl::end_hand_over() {
    const std::lock_guard hold(lock_);
    handing_over_ = false;
    wake_.notify_all();
}

namespace {

Result<Socket, IoError> dial(const UsbmuxConnector& connector, const UsbDevice& device, const StopCheck& stopped) {
    auto connection = connector(stopped);
    if (!connection) return fail(std::move(connection).error());
    if (auto connected = usbmux_connect(*connection, device.device_id, kPhoneCameraPort, stopped, 5s); !connected) {
        return fail(std::move(connected).error());
    }
    return std::move(*connection);
}

}  // namespace

void usbmux_dial_phone(UsbmuxEvents& events, const UsbmuxConnector& connector, const UsbDevice& device,
                       const std::shared_ptr<DialerControl>& control) {
    const StopCheck stopped = [&] { return control->stopped() || events.stopping(); };
    std::string last_logged;
    while (!stopped()) {
        if (events.is_new_device(device)) {
            auto socket = dial(connector, device, stopped);
            if (socket) {
                // The phone may have gone while it was dialed: then the socket
                // is dropped, and the follower's forget_device stands.
                if (!control->begin_hand_over()) break;
                {
                    // Ended however the owner returns, so that a stop never waits for it.
                    struct HandOver {
                        DialerControl& control;
                        ~HandOver() { control.end_hand_over(); }
                    } const hand_over{*control};
                    events.take_phone_socket(device, std::move(*socket));
                }
                last_logged.clear();
            } else if (!stopped()) {
                const IoError& error = socket.error();
                const std::string text =
                    error.kind == IoErrorKind::ConnectionRefused ? "the camera app is not running" : error.text;
                if (text != last_logged) {
                    events.log("USB: iPhone " + device.serial + ": " + text);
                    last_logged = text;
                }
            }
        }
        control->wait_turn(1s);
    }
    control->mark_ended();
}

}  // namespace corvantine::protocol
