#pragma once
// The plug-in's side of following phones on a USB cable: what the follower and
// its dialers tell Direct to OBS, run on the "corvantine-cable" thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/direct/direct_state.h"
#include "plugin/direct/phone_registry.h"
#include "plugin/direct/cable_log.h"
#include "protocol/usbmux/usbmux_events.h"

namespace corvantine::plugin {

// How long a phone on the cable has to send its upgrade request.
inline constexpr std::chrono::milliseconds kCableRequestTimeout{2000};

class CableFollower : public protocol::UsbmuxEvents {
public:
    CableFollower(std::shared_ptr<PhoneRegistry> registry, LogSink log)
        : registry_(std::move(registry)),
          log_(std::move(log)),
          cable_log_([this](std::string_view line) { damped_.emplace_back(line); }) {}
    ~CableFollower() override;

    bool stopping() const override { return stopping_.load(); }
    void keep_service_socket(protocol::Socket socket) override;
    void log(std::string_view line) override;
    bool is_new_device(const protocol::UsbDevice& device) override;
    void take_phone_socket(const protocol::UsbDevice& device, protocol::Socket socket) override;
    void forget_device(const protocol::UsbDevice& device) override;

    // Shut-down's part before the join: sets stopping and shuts the kept service
    // socket down, which ends the follower's blocking reads.
    void stop();

private:
    std::shared_ptr<PhoneRegistry> registry_;
    LogSink log_;
    // The service's lines, damped and bounded: a phone plugged in and out in a
    // loop, thousands of phones coming and going, or a dialer's failure, are
    // counted rather than logged each time.
    std::mutex log_lock_;
    std::vector<std::string> damped_;  // lines to log, taken out of the lock
    CableLog cable_log_;
    std::mutex lock_;
    protocol::Socket kept_;
    std::atomic<bool> stopping_{false};
};

// The 503 refusal, a write failure ignored; the socket is closed by its owner.
void refuse_phone(const protocol::Socket& socket);

}  // namespace corvantine::plugin
