#pragma once
// The Tessary stand-in (tests/peers/tessary_standin.py) as a child process:
// started with a script, it reports its port, then one JSON record per event.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace corvantine::test {

class StandinProcess {
public:
    explicit StandinProcess(const nlohmann::json& script);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    int port() const { return port_; }
    std::string hub() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string watch_url(const std::string& query = "") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + "/local/camera/v1/watch" + query;
    }

    // The next record, or nothing when none comes within the time-out. The default
    // is an outer bound for a record that is due, which a loaded machine under the
    // sanitizers still meets; a test that expects no record names a time-out of its own.
    std::optional<nlohmann::json> next_record(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The next record of this event, skipping others.
    std::optional<nlohmann::json> next_event(const std::string& event,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Releases the script's next "await_cue" step.
    void cue();

private:
    std::string script_path_;
    ChildProcess child_;
    int port_ = 0;
    std::string pending_;
};

}  // namespace corvantine::test
