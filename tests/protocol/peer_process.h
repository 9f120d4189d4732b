#pragma once
// A test peer that runs beside the test: started with its standard output
// connected to the test, read line by line while it runs, and reaped at the end.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvantine::test {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv) : child_(argv) {}
    // The child helper ends a peer that is still running.

    // The next line it prints, or nothing when it ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for its end; its exit code.
    int wait() { return child_.wait(); }

private:
    ChildProcess child_;
    std::string pending_;
};

}  // namespace corvantine::test
