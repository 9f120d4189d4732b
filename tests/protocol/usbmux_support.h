#pragma once
// The USB multiplexer stand-in (tests/peers/usbmux_standin.py) as a child
// process, and an owner of the follower's events that records what it is told.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "protocol/usbmux/usbmux_events.h"

namespace corvantine::test {

using nlohmann::json;
using namespace std::chrono_literals;

class Multiplexer {
public:
    explicit Multiplexer(std::vector<std::string> options = {})
        : process_(arguments(std::move(options)), /*with_input=*/true) {
        const auto first = until([](const json& r) { return r["event"] == "listening"; });
        if (first) port_ = (*first)["port"].get<int>();
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    // Starts from the real service address and replaces only its port, reading the storage as
    // sockaddr_in; htons puts the port in network byte order.
    protocol::SocketAddress address() const {
        protocol::SocketAddress address = protocol::usbmux_service_address();
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port());
        return address;
    }
    // The address is copied into the lambda, so the connector can be handed to a follower thread
    // and called after this returns.
    protocol::UsbmuxConnector connector() const {
        const protocol::SocketAddress at = address();
        return [at](const protocol::StopCheck& stopped) { return protocol::connect_usbmux_at(at, stopped); };
    }

    // The first record not handed out before that matches; waits for it.
    std::optional<json> until(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 20s) {
        // One deadline covers every read in the call, so a run of non-matching records cannot
        // stretch the wait past `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each call scans from the first record: earlier unmatched records stay available and
        // taken ones are skipped, so two waits for the same kind, as the follower test's two waits
        // for a Connect from device 11, get two distinct records.
        for (std::size_t i = 0;; ++i) {
            while (i == records_.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                const auto line = process_.read_line(left);
                if (!line) return std::nullopt;
                // Parsed without exceptions; a line that is not JSON is dropped and can never
                // match.
                json record = json::parse(*line, nullptr, false);
                if (!record.is_discarded()) records_.push_back({record, false});
            }
            if (!records_[i].taken && match(records_[i].value)) {
                records_[i].taken = true;
                return records_[i].value;
            }
        }
    }
    std::optional<json> request(const std::string& type) {
        return until([&](const json& r) { return r["event"] == "request" && r["message"]["MessageType"] == type; });
    }
    // A "Listen" answered: events sent from now on reach that connection.
    bool listening() {
        const auto listen = request("Listen");
        if (!listen) return false;
        // The Listen request's `n` field pairs it with its own reply, so a reply to an earlier
        // Listen does not count.
        const json n = (*listen)["n"];
        return until([&](const json& r) { return r["event"] == "replied" && r["n"] == n; }).has_value();
    }
    // Counts every record read so far, taken or not; it reads no further output.
    std::size_t count(const std::string& event) const {
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                      [&](const Seen& s) { return s.value["event"] == event; }));
    }
    // A command, once the stand-in has carried it out.
    void order(json command) {
        // The `do` field is read before sending so the "done" record is matched to this command's
        // kind; two orders of one kind in a row match in turn because each "done" is taken once.
        const std::string what = command["do"];
        ASSERT_TRUE(process_.write_line(command.dump()));
        ASSERT_TRUE(until([&](const json& r) { return r["event"] == "done" && r["do"] == what; }));
    }

private:
    struct Seen {
        json value;
        bool taken;
    };
    static std::vector<std::string> arguments(std::vector<std::string> options) {
        std::vector<std::string> argv = {CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/usbmux_standin.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    PeerProcess process_;
    int port_ = 0;
    std::vector<Seen> records_;
};

// The follower's owner, recording each call in order ("take 5", "forget 5")
// and the phones it holds as a registry would.
class RecordingEvents : public protocol::UsbmuxEvents {
public:
    // Read without the lock, so the follower can poll it while a callback holds lock_.
    bool stopping() const override { return stopping_.load(); }
    void keep_service_socket(protocol::Socket socket) override {
        const std::lock_guard hold(lock_);
        // Checked under the same lock stop() takes, so a socket offered after the stop is shut
        // down here instead of kept where no later stop would reach it.
        if (stopping_) {
            (void)socket.shutdown();
            return;
        }
        // A later socket replaces the one kept before; kept_count_ counts each hand-over, the
        // follower test expecting 2 after one reconnection.
        kept_ = std::move(socket);
        ++kept_count_;
        changed_.notify_all();
    }
    void log(std::string_view line) override {
        // The time is read before waiting for the lock, so logged_at gives when the follower
        // logged, not when the lock came free.
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard hold(lock_);
        logs_.emplace_back(line);
        logged_at_.push_back(now);
        changed_.notify_all();
    }
    bool is_new_device(const protocol::UsbDevice& device) override {
        const std::lock_guard hold(lock_);
        // Recorded first, so a test sees the question even when nothing will be dialed.
        asked_.insert(device.device_id);
        if (dials_nothing) return false;
        // A device whose socket is already held answers false, so a held phone is not reported as
        // new again.
        return phones_.count(device.device_id) == 0;
    }
    void take_phone_socket(const protocol::UsbDevice& device, protocol::Socket socket) override {
        // Runs before the lock so a test can block or throw here while other callbacks go on; a
        // throw leaves no "take" call and no phone recorded.
        if (before_take) before_take(device.device_id);
        const std::lock_guard hold(lock_);
        phones_[device.device_id] = std::move(socket);
        calls_.push_back("take " + std::to_string(device.device_id));
        changed_.notify_all();
    }
    void forget_device(const protocol::UsbDevice& device) override {
        const std::lock_guard hold(lock_);
        // Erasing an id never held does nothing, yet the call is still recorded.
        phones_.erase(device.device_id);
        calls_.push_back("forget " + std::to_string(device.device_id));
        changed_.notify_all();
    }

    // Called on the dialer's thread as a hand-over begins, outside the lock.
    std::function<void(std::uint64_t)> before_take;
    // Set before the follower starts: no device is new, so nothing is dialed.
    bool dials_nothing = false;

    // As the owner stops: the flag, then the kept handle shut down.
    void stop() {
        const std::lock_guard hold(lock_);
        // Set under lock_ so it cannot fall between keep_service_socket's check and its store.
        stopping_ = true;
        if (kept_.valid()) (void)kept_.shutdown();
    }

    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock hold(lock_);
        // The condition runs with lock_ held, so it must use the *_locked accessors; the locking
        // ones would lock this non-recursive mutex again. Returns false if `timeout` passes with
        // the condition still false.
        return changed_.wait_for(hold, timeout, condition);
    }
    bool wait_for_log(const std::string& line, std::chrono::milliseconds timeout = 20s) {
        return wait_for([&] { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); }, timeout);
    }
    std::vector<std::string> logs() {
        const std::lock_guard hold(lock_);
        return logs_;
    }
    // When `line` was first logged, as the follower's thread read the clock.
    std::optional<std::chrono::steady_clock::time_point> logged_at(const std::string& line) {
        const std::lock_guard hold(lock_);
        const auto found = std::find(logs_.begin(), logs_.end(), line);
        if (found == logs_.end()) return std::nullopt;
        // logs_ and logged_at_ grow together under one lock, so the index of the first match picks
        // its time.
        return logged_at_[static_cast<std::size_t>(found - logs_.begin())];
    }
    std::vector<std::string> calls() {
        const std::lock_guard hold(lock_);
        return calls_;
    }
    // The devices whose dialers asked whether to dial.
    std::set<std::uint64_t> asked() {
        const std::lock_guard hold(lock_);
        return asked_;
    }
    std::size_t kept_count() {
        const std::lock_guard hold(lock_);
        return kept_count_;
    }
    // Takes a phone's socket out.
    std::optional<protocol::Socket> phone(std::uint64_t id) {
        const std::lock_guard hold(lock_);
        const auto found = phones_.find(id);
        if (found == phones_.end()) return std::nullopt;
        // The socket is moved out but the map entry stays, so phone_ids still lists the id
        // afterward.
        return std::move(found->second);
    }
    std::vector<std::uint64_t> phone_ids() {
        const std::lock_guard hold(lock_);
        std::vector<std::uint64_t> ids;
        // Ids come out in ascending order, as std::map keeps them.
        for (const auto& [id, socket] : phones_) ids.push_back(id);
        return ids;
    }
    // Needed under the lock by wait_for conditions.
    const std::vector<std::string>& logs_locked() const { return logs_; }
    const std::vector<std::string>& calls_locked() const { return calls_; }
    std::size_t kept_count_locked() const { return kept_count_; }

private:
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    protocol::Socket kept_;
    std::size_t kept_count_ = 0;
    std::vector<std::string> logs_;
    std::vector<std::chrono::steady_clock::time_point> logged_at_;  // one for each log line
    std::vector<std::string> calls_;
    // One socket per device id; a second take for the same id overwrites the first.
    std::map<std::uint64_t, protocol::Socket> phones_;
    std::set<std::uint64_t> asked_;
};

}  // namespace corvantine::test
