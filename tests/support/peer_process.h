#pragma once
// A test peer that runs beside the test: started with its standard output
// connected to the test, read line by line while it runs, and reaped at the end.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvantine::test {

class PeerProcess {
public:
    // with_input: the caller writes its standard input with write_line.
    explicit PeerProcess(const std::vector<std::string>& argv, bool with_input = false)
        : child_(argv), with_input_(with_input) {}
    // The child helper ends a peer that is still running.

    // The next line it prints, or nothing when it ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Writes one line to its standard input (with_input only); false when it is gone.
    bool write_line(const std::string& line);
    // Waits for its end; its exit code.
    int wait() { return child_.wait(); }

private:
    ChildProcess child_;
    bool with_input_;
    std::string pending_;
};

// For peers that print one JSON record a line: the next record that matches,
// reading on (and skipping lines that are not JSON) until the time runs out;
// every record read is appended to `seen` when one is given.
std::optional<nlohmann::json> next_event(PeerProcess& peer, const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout,
                                         std::vector<nlohmann::json>* seen = nullptr);
// The next record whose "event" is `event`.
std::optional<nlohmann::json> next_event(PeerProcess& peer, const std::string& event,
                                         std::chrono::milliseconds timeout);

}  // namespace corvantine::test
