#pragma once
// Direct to OBS's process-wide state: the identity shown to phones, the log
// sink, the phone registry, the connector to Apple's USB service, and under
// the direct lock the links, their threads, the browse and the cable follower.

#include <atomic>
#include <chrono>
#include <cstdint>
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

// A "corvantine-direct" thread and the flag it raises as its last act, so that
// a finished one is joined at once and none is ever dropped while joinable.
struct DirectThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// How long a phone link waits for the phone's next message, in seconds: before
// the hello (the user may still have to tap Allow) and after it.
struct PhoneLinkLimits {
    std::uint32_t idle_before_hello_s = 60;
    std::uint32_t idle_after_hello_s = 5;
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
    PhoneLinkLimits limits;

    // The direct lock, over everything below. Held only for bookkeeping:
    // never while dialing, reading, joining or logging.
    std::mutex lock;
    std::vector<DirectThread> direct_threads;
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

// Stops every link and joins its thread, stops the cable follower (which joins
// its dialers), drops the browse.
void shutdown_direct(DirectState& state);

// Under the direct lock: joins the "corvantine-direct" threads that have finished.
void join_finished_direct_threads(DirectState& state);

}  // namespace corvantine::plugin
