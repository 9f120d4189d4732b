#pragma once
// Direct to OBS's process-wide state: the identity shown to phones, the log
// sink, the phone registry, the connector to Apple's USB service, and under
// the direct lock the links, their threads, the browse and the cable follower.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugin/direct/phone_link.h"
#include "plugin/direct/phone_registry.h"
#include "protocol/browse/camera_browser.h"
#include "protocol/usbmux/usbmux_events.h"

namespace corvantine::plugin {

class CableFollower;

inline constexpr const char* kPhoneServiceType = "_corvantine-camera._tcp";

// Writes a line of Direct to OBS at LOG_INFO.
using LogSink = std::function<void(std::string_view)>;
void log_direct_line(std::string_view text);

// The phones found on the network. Browsing starts on the first call; when it
// cannot start, that is logged once and every call gives an empty list.
class PhoneBrowse {
public:
    explicit PhoneBrowse(LogSink log, protocol::BrowseTiming timing = {})
        : log_(std::move(log)), timing_(timing) {}
    PhoneBrowse(const PhoneBrowse&) = delete;
    PhoneBrowse& operator=(const PhoneBrowse&) = delete;

    std::vector<protocol::BrowsedCamera> browsed_phones();

private:
    void start_phone_browse_once();

    LogSink log_;
    protocol::BrowseTiming timing_;
    std::once_flag started_;
    std::optional<protocol::CameraBrowser> browser_;
};

struct FollowerThread {
    std::shared_ptr<CableFollower> follower;
    std::thread thread;
};

struct DirectState {
    std::string host_name;
    std::string plugin_id;
    LogSink log;
    std::shared_ptr<PhoneRegistry> registry;
    std::optional<protocol::UsbmuxConnector> usb_connector;

    // The direct lock, over everything below. Held only for bookkeeping:
    // never while dialing, reading, joining or logging.
    std::mutex lock;
    std::vector<std::thread> direct_threads;
    std::optional<std::chrono::steady_clock::time_point> follower_start;
    std::map<std::string, std::shared_ptr<PhoneLink>> links;
    std::map<std::string, std::string> last_lines;
    std::shared_ptr<PhoneBrowse> browse;
    std::optional<FollowerThread> follower;
    bool stopping = false;
};

std::shared_ptr<DirectState> new_direct_state(std::string host_name, std::string plugin_id,
                                              std::optional<protocol::UsbmuxConnector> connector,
                                              protocol::BrowseTiming timing = {});

// Builds the state the first time it is asked for (concurrent first callers
// wait for that one), and gives the same answer ever after: no state when the
// plug-in ID could not be kept.
class DirectSlot {
public:
    std::shared_ptr<DirectState> get(const std::function<std::string()>& folder, bool cable_on,
                                     const std::function<protocol::UsbmuxConnector()>& make_connector);
    // What was built, without building; nothing when never asked or absent.
    std::shared_ptr<DirectState> built();

private:
    std::mutex lock_;
    bool filled_ = false;
    std::shared_ptr<DirectState> state_;
};

// The process's state, built on first use from the module's folder and the cable flag.
std::shared_ptr<DirectState> start_direct_once();

// obs_module_unload's part: shuts the process's state down when one was built.
void stop_direct_at_unload();

// Stops every link and joins its thread, stops the cable follower, drops the browse.
void shutdown_direct(DirectState& state);

}  // namespace corvantine::plugin
