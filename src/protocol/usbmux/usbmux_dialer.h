#pragma once
// One phone's dialer: the body of a "camera-usb-dial" thread, which has the
// service connect it to the camera app and hands the socket to the owner.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "protocol/usbmux/usbmux_events.h"

namespace corvantine::protocol {

// Shared by the follower's table and one dialer thread.
class DialerControl {
public:
    bool stopped() const { return stop_.load(); }
    bool ended() const { return ended_.load(); }

    // Sets the stop flag, wakes the dialer and waits out a hand-over in
    // progress, so that what the caller does next (forgetting the device)
    // comes after it.
    void stop_and_settle();

    // The dialer's side.
    void wait_turn(std::chrono::milliseconds longest);
    // Under the lock: false once stopped, else marks a hand-over begun.
    bool begin_hand_over();
    void end_hand_over();
    void mark_ended() { ended_.store(true); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool handing_over_ = false;
};

// Dials turn after turn, while the owner calls the device new, until its stop
// flag or the owner's stopping flag is seen.
void usbmux_dial_phone(UsbmuxEvents& events, const UsbmuxConnector& connector, const UsbDevice& device,
                       const std::shared_ptr<DialerControl>& control);

}  // namespace corvantine::protocol
