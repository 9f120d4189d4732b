#pragma once
// A test peer that runs beside the test: started with its standard output on
// a pipe, read line by line while it runs, and reaped at the end.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvantine::test {

class PeerProcess {
public:
    // with_input: its standard input on a pipe for write_line, else inherited.
    explicit PeerProcess(const std::vector<std::string>& argv, bool with_input = false);
    ~PeerProcess();  // ends a peer that is still running
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line it prints, or nothing when it ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Writes one line to its standard input (with_input only); false when it is gone.
    bool write_line(const std::string& line);
    // Waits for its end; its exit code.
    int wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string pending_;
};

}  // namespace corvantine::test
