#include "protocol/usbmux/usbmux_follower.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "protocol/usbmux/usbmux_dialer.h"

namespace corvantine::protocol {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPause = 2s;
constexpr auto kPauseStep = 50ms;

struct Dialer {
    UsbDevice device;
    std::shared_ptr<DialerControl> control;
};

struct Started {
    std::thread thread;
    std::shared_ptr<DialerControl> control;
};

class Follower {
public:
    Follower(UsbmuxEvents& events, const UsbmuxConnector& connector) : events_(events), connector_(connector) {}

    void run() {
        while (!events_.stopping()) {
            IoError error = follow_one_connection();
            end_connection();
            if (events_.stopping()) break;
            if (error.text != last_logged_) {
                events_.log("USB: Apple's USB service: " + error.text);
                last_logged_ = error.text;
            }
            const auto until = Clock::now() + kPause;
            while (!events_.stopping() && Clock::now() < until) std::this_thread::sleep_for(kPauseStep);
        }
        for (Started& started : started_) started.thread.join();
    }

private:
    // One service connection, to its end: always an error.
    IoError follow_one_connection() {
        const StopCheck stopping = [this] { return events_.stopping(); };
        auto connection = connector_(stopping);
        if (!connection) return IoError{connection.error().kind, kUsbmuxNotRunning, connection.error().os_code};
        auto second = connection->duplicate();
        if (!second) return std::move(second).error();
        events_.keep_service_socket(std::move(*second));
        if (auto sent = usbmux_send_plist(*connection, "Listen", ""); !sent) return std::move(sent).error();
        if (auto listening = usbmux_read_result(*connection, stopping); !listening) {
            return std::move(listening).error();
        }
        if (auto set = connection->set_nonblocking(true); !set) return std::move(set).error();
        for (;;) {
            auto event = read_usbmux_message(*connection, stopping);
            if (!event) return std::move(event).error();
            if (auto handled = dispatch(*event); !handled) return std::move(handled).error();
        }
    }

    Result<void, IoError> dispatch(const PlistValue& event) {
        const PlistValue* id = event.get("DeviceID");
        const PlistValue* type = event.get("MessageType");
        const std::uint64_t* device_id = id != nullptr ? id->as_integer() : nullptr;
        const std::string* message_type = type != nullptr ? type->as_string() : nullptr;
        if (device_id == nullptr || message_type == nullptr) return Ok{};
        if (*message_type == "Attached") return attached(event, *device_id);
        if (*message_type == "Detached") detached(*device_id);
        return Ok{};
    }

    Result<void, IoError> attached(const PlistValue& event, std::uint64_t device_id) {
        const PlistValue* properties = event.get("Properties");
        const PlistValue* connection_type = properties != nullptr ? properties->get("ConnectionType") : nullptr;
        const std::string* how = connection_type != nullptr ? connection_type->as_string() : nullptr;
        if (how == nullptr || *how != "USB") return Ok{};
        const PlistValue* serial = properties->get("SerialNumber");
        UsbDevice device{serial != nullptr && serial->as_string() != nullptr ? *serial->as_string() : std::string{},
                         device_id};
        if (table_.size() >= kMostUsbPhones && table_.count(device_id) == 0) {
            // Said once until a phone goes: a lying service may report thousands.
            if (!refusing_) {
                events_.log("USB: iPhone " + device.serial + " is not followed: " + std::to_string(kMostUsbPhones) +
                            " iPhones are followed already");
                refusing_ = true;
            }
            return Ok{};
        }
        events_.log("USB: iPhone " + device.serial + " plugged in");
        reap();
        wait_for_ending_dialers();
        auto control = std::make_shared<DialerControl>();
        try {
            std::thread thread([this, device, control] {
                name_this_thread("camera-usb-dial");
                // A fault ends this phone's dialer, never the process.
                try {
                    usbmux_dial_phone(events_, connector_, device, control);
                } catch (const std::exception& fault) {
                    control->mark_ended();
                    events_.log("USB: iPhone " + device.serial + ": " + fault.what());
                } catch (...) {
                    control->mark_ended();
                    events_.log("USB: iPhone " + device.serial + ": an unknown fault");
                }
            });
            started_.push_back({std::move(thread), control});
        } catch (const std::system_error& failure) {
            return fail(IoError{IoErrorKind::Other, failure.what()});
        }
        // A second attach replaces the dialer; the device is not forgotten. A
        // hand-over of the old one is waited out, so a later detach comes after it.
        if (auto held = table_.find(device_id); held != table_.end()) held->second.control->stop_and_settle();
        table_[device_id] = Dialer{std::move(device), std::move(control)};
        return Ok{};
    }

    void detached(std::uint64_t device_id) {
        const auto held = table_.find(device_id);
        if (held == table_.end()) return;
        const Dialer dialer = std::move(held->second);
        table_.erase(held);
        refusing_ = false;
        dialer.control->stop_and_settle();
        events_.log("USB: iPhone " + dialer.device.serial + " unplugged");
        events_.forget_device(dialer.device);
    }

    void end_connection() {
        for (auto& [id, dialer] : table_) {
            dialer.control->stop_and_settle();
            events_.forget_device(dialer.device);
        }
        table_.clear();
        refusing_ = false;
        reap();
    }

    // Joins the dialers that have ended.
    void reap() {
        for (auto it = started_.begin(); it != started_.end();) {
            if (it->control->ended()) {
                it->thread.join();
                it = started_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Joins the oldest stopped dialers until fewer than kMostEndingDialers are
    // still ending, so that phones coming and going do not gather threads.
    void wait_for_ending_dialers() {
        const auto ending = [](const Started& started) { return started.control->stopped(); };
        while (static_cast<std::size_t>(std::count_if(started_.begin(), started_.end(), ending)) >=
               kMostEndingDialers) {
            const auto oldest = std::find_if(started_.begin(), started_.end(), ending);
            oldest->thread.join();
            started_.erase(oldest);
        }
    }

    UsbmuxEvents& events_;
    const UsbmuxConnector& connector_;
    std::map<std::uint64_t, Dialer> table_;
    std::vector<Started> started_;
    std::string last_logged_;
    bool refusing_ = false;  // the refusal of a phone past the bound was logged
};

}  // namespace

void usbmux_follow(UsbmuxEvents& events, const UsbmuxConnector& connector) { Follower(events, connector).run(); }

}  // namespace corvantine::protocol
