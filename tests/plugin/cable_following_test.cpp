// The cable follower run against the USB multiplexer stand-in
// (tests/peers/usbmux_standin.py): a phone plugged in is listed and routed by
// cable until it is unplugged, as OBS's log and the thread list show.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cable_phone.h"
#include "obs_host.h"
#include "plugin/direct/cable_follower.h"
#include "plugin/direct/direct_phones.h"
#include "protocol/dns_sd_support.h"
#include "protocol/usbmux_support.h"
#include "threads_named.h"

namespace corvantine::plugin {
namespace {

using corvantine::test::Multiplexer;
using nlohmann::json;
using CableStandin = corvantine::test::PhoneStandin;
using namespace std::chrono_literals;

constexpr const char* kFollowingPluginId = "0123456789abcdef0123456789abcdef";
// The follower thread's name as the kernel keeps it.
constexpr const char* kCableThread = "corvantine-cabl";
constexpr const char* kDialThread = "camera-usb-dial";

std::size_t threads_now() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// The most threads seen, in all and dialing, while it runs.
class ThreadPeaks {
public:
    ThreadPeaks()
        : sampler_([this] {
              while (!done_.load()) {
                  all_ = std::max(all_.load(), threads_now());
                  dialers_ = std::max(dialers_.load(), corvantine::test::threads_named(kDialThread));
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ThreadPeaks() { stop(); }
    void stop() {
        done_.store(true);
        if (sampler_.joinable()) sampler_.join();
    }
    std::size_t all() const { return all_.load(); }
    std::size_t dialers() const { return dialers_.load(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> all_{0};
    std::atomic<std::size_t> dialers_{0};
    std::thread sampler_;
};

// The count in a line "USB: {N} more ..." that stands for lines not logged; 0 for any other line.
std::size_t not_logged(const std::string& line, const std::string& shape) {
    const auto at = line.find("USB: ");
    if (at == std::string::npos || line.find(" more ") == std::string::npos ||
        line.find(shape) == std::string::npos || !line.ends_with("not logged)")) {
        return 0;
    }
    return std::stoull(line.substr(at + 5));
}

TEST(CableFollowing, APhonePluggedInIsListedAndRoutedByCableUntilUnplugged) {
    corvantine::test::ObsHost::get().clear_lines();
    CableStandin phone("cam-7", "Hall");
    ASSERT_GT(phone.port(), 0);
    Multiplexer service({"--bridge", "14320:" + std::to_string(phone.port())});
    ASSERT_GT(service.port(), 0);
    const auto state = new_direct_state("host", kFollowingPluginId, service.connector());
    start_cable_follower(*state);
    EXPECT_TRUE(corvantine::test::threads_named_become(kCableThread, 1));
    ASSERT_TRUE(service.listening());
    service.order({{"do", "attach"}, {"id", 21}, {"serial", "SER21"}});
    const auto refused = phone.next("refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 503);
    ASSERT_TRUE(corvantine::test::eventually([&] { return !list_direct_phones(*state).empty(); }));
    const auto phones = list_direct_phones(*state);
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].camera_id, "cam-7");
    EXPECT_EQ(phones[0].name, "Hall");
    {
        PhoneSnapshot snapshot = snapshot_phones(*state);
        EXPECT_EQ(find_phone_route(*snapshot.registry, snapshot.browsed, "cam-7"), PhoneRoute{CableRoute{21}});
    }
    service.order({{"do", "detach"}, {"id", 21}});
    EXPECT_TRUE(corvantine::test::eventually([&] { return list_direct_phones(*state).empty(); }));
    EXPECT_TRUE(corvantine::test::ObsHost::get().wait_for_line(
        [](const std::string& line) { return line == "[corvantine-camera] USB: iPhone SER21 unplugged"; }, 10s));
    shutdown_direct(*state);
    EXPECT_EQ(corvantine::test::threads_named(kCableThread), 0u);
}

}  // namespace
}  // namespace corvantine::plugin

namespace corvantine::plugin {
namespace {

struct ChurnCase {
    const char* label;
    int phones;
    json number;  // the service's answer to their dialers' Connects; null: its own
    bool one_by_one;  // each phone goes once its dialer asked for it, and the next comes
    friend void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.label; }
};

const ChurnCase kChurns[] = {
    {"answered", 5000, nullptr, false},
    // Each dialer is told to stop while it waits for the service's answer, and
    // ends only at its next look at the stop flag.
    {"connects_held", 200, "hold", true},
};

class Churn : public testing::TestWithParam<ChurnCase> {};

// A service that reports phones by the thousand, each gone before the next
// comes: OBS's log gets a few lines a second of the run, the rest counted, and
// the dialers that were told to stop end before many more start.
TEST_P(Churn, KeepsTheLogAndTheThreadsBounded) {
    const ChurnCase& c = GetParam();
    // At most this many lines for each second the run took (and one more second).
    constexpr std::size_t kLinesASecond = 60;
    auto& host = corvantine::test::ObsHost::get();
    host.clear_lines();
    Multiplexer service;
    ASSERT_GT(service.port(), 0);
    auto state = new_direct_state("host", kFollowingPluginId, service.connector());
    // Shut down on every way out, so that a failed step does not leave the follower running.
    struct Shutdown {
        std::shared_ptr<DirectState>& state;
        ~Shutdown() {
            if (state) shutdown_direct(*state);
        }
    } const shutdown{state};
    start_cable_follower(*state);
    ASSERT_TRUE(corvantine::test::threads_named_become(kCableThread, 1));
    ASSERT_TRUE(service.listening());
    const std::size_t resting = threads_now();
    const auto start = std::chrono::steady_clock::now();
    ThreadPeaks peaks;
    json churn = {{"do", "churn"}, {"id", 1000}, {"count", c.phones}};
    if (!c.number.is_null()) churn["number"] = c.number;
    if (c.one_by_one) churn["one_by_one"] = true;
    service.order(churn);
    if (c.one_by_one) {
        for (int i = 0; i < c.phones; ++i) {
            ASSERT_TRUE(service.until([](const json& r) { return r["event"] == "holding"; }, 60s));
        }
    }
    // Events are taken in order: once the end of the connection is logged, every
    // phone before it was seen.
    service.order({{"do", "end"}});
    ASSERT_TRUE(host.wait_for_line(
        [](const std::string& line) { return line.ends_with("] USB: Apple's USB service: failed to fill whole buffer"); },
        300s));
    peaks.stop();
    shutdown_direct(*state);
    state.reset();  // the follower's last counts go out with it
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    const auto lines = host.lines_containing("] USB: ");
    std::size_t plugged = 0, unplugged = 0;
    for (const std::string& line : lines) {
        plugged += line.ends_with(" plugged in") ? 1 : not_logged(line, "plugged in");
        unplugged += line.ends_with(" unplugged") ? 1 : not_logged(line, "unplugged");
    }
    // Nothing is lost: a line not logged is counted.
    EXPECT_EQ(plugged, static_cast<std::size_t>(c.phones));
    EXPECT_EQ(unplugged, static_cast<std::size_t>(c.phones));
    EXPECT_LE(lines.size(), kLinesASecond * static_cast<std::size_t>(seconds.count() + 1))
        << lines.size() << " lines in " << seconds.count() << " s";
    // One dialer per phone still attached, and a few ending; the rest of the
    // process as it was, with this test's sampler.
    EXPECT_LE(peaks.dialers(), 8u);
    EXPECT_LE(peaks.all(), resting + 8) << "resting: " << resting;
    std::cout << "[ figures  ] " << c.phones << " phones: " << lines.size() << " USB lines in " << seconds.count()
              << " s; threads " << resting << " at rest, at most " << peaks.all() << "; at most " << peaks.dialers()
              << " dialers\n";
}

INSTANTIATE_TEST_SUITE_P(Phones, Churn, testing::ValuesIn(kChurns),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantine::plugin
