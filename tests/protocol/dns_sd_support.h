#pragma once
// Helpers for tests that browse and announce on the simulated DNS-SD network.

#include <corvantine_platform/calls.h>
#include <corvantine_platform/dns_sd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/browse/camera_browser.h"
#include "support/ascii_name.h"

#include <ostream>

namespace corvantine::protocol {

inline void PrintTo(const BrowsedCamera& camera, std::ostream* out) {
    *out << "{";
    corvantine::test::print_quoted_ascii(camera.instance_name, out);
    *out << ", ";
    corvantine::test::print_quoted_ascii(camera.camera_id, out);
    *out << ", " << int{camera.ipv4[0]} << "."
         << int{camera.ipv4[1]} << "." << int{camera.ipv4[2]} << "." << int{camera.ipv4[3]} << ":" << camera.port
         << "}";
}

}  // namespace corvantine::protocol

namespace corvantine::test {

namespace dns_sd = corvantine_platform::dns_sd;

inline constexpr char kCameraType[] = "_corvantine-camera._tcp";
inline const std::wstring kCameraTypeName = L"_corvantine-camera._tcp.local";

// A test name from a case's description: its letters and digits.
inline std::string case_name(const char* what) {
    std::string name;
    bool upper = true;
    for (const char* p = what; *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// Waits for a condition the code under test brings about on its own threads.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A phone's announcement: `label` as it stands in the DNS name (escaped).
inline dns_sd::Service camera_service(const std::wstring& label, std::array<std::uint8_t, 4> ipv4,
                                      std::uint16_t port, std::wstring id) {
    dns_sd::Service service;
    service.instance = label + L"." + kCameraTypeName;
    service.ipv4 = ipv4;
    service.port = port;
    service.txt = {{L"id", std::move(id)}};
    return service;
}

// The browser's list once every event so far has been handled. The browser
// handles its events in order, but the resolves it starts are answered on the
// pool's threads in any order. A first marker camera, seen, shows that every
// earlier announcement was handled and its resolve started; once the network
// is idle again those resolves have answered, and a second marker, seen,
// shows their answers were handled too.
inline std::vector<protocol::BrowsedCamera> settled_cameras(const protocol::CameraBrowser& browser) {
    static int markers = 0;
    std::vector<protocol::BrowsedCamera> seen;
    bool found = true, idle = true;
    for (int round = 0; round < 2 && found && idle; ++round) {
        idle = dns_sd::wait_idle();
        const std::wstring label = L"~marker-" + std::to_wstring(++markers);
        const std::string id = "marker-" + std::to_string(markers);
        dns_sd::publish(camera_service(label, {10, 255, 255, 254}, 1, std::wstring(id.begin(), id.end())));
        found = eventually([&] {
            seen = browser.cameras();
            for (const auto& camera : seen) {
                if (camera.camera_id == id) return true;
            }
            return false;
        });
        dns_sd::withdraw(label + L"." + kCameraTypeName);
        // Gone from the list, the marker has nothing left for a caller to count.
        found = found && eventually([&] {
            const auto now = browser.cameras();
            return std::none_of(now.begin(), now.end(), [&](const auto& camera) { return camera.camera_id == id; });
        });
    }
    std::vector<protocol::BrowsedCamera> out;
    for (auto& camera : seen) {
        if (!camera.camera_id.starts_with("marker-")) out.push_back(std::move(camera));
    }
    if (!idle) out.push_back({"network never idle", "", {}, 0});
    if (!found) out.push_back({"marker never seen or never gone", "", {}, 0});
    return out;
}

// Every test starts from an empty network and no injected failure.
class DnsSdTest : public ::testing::Test {
protected:
    void SetUp() override {
        dns_sd::reset();
        corvantine_platform::clear_call_failures();
    }
    void TearDown() override {
        corvantine_platform::clear_call_failures();
        dns_sd::release_held_resolves();
        dns_sd::wait_idle();
        dns_sd::reset();
    }
};

}  // namespace corvantine::test
