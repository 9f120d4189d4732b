#pragma once
// A child program with its standard input and output connected to the test:
// written to, read with a time-out, and waited for. On Linux through pipes; in
// the Windows build (run under wine, children are Linux programs) through
// loopback sockets, see child_process_windows.cpp.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantine::test {

// Entries are set (a value) or removed (nothing) for the child only.
using ChildEnvironment = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
public:
    // argv[0] is the program's absolute path.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& environment = {});
    ~ChildProcess();  // ends a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    // Writes every byte; false when the child takes no more.
    bool write(std::string_view bytes);
    // The child reads the end of its input.
    void close_input();

    enum class Read { Data, End, TimedOut };
    // Appends what arrives within the time-out (at least one byte for Data).
    Read read(std::string& into, std::chrono::milliseconds timeout);

    // Closes the input and waits for the end: the exit code, 128 + the signal
    // for a child ended by one, -1 when it could not be learnt.
    int wait();
    // Ends the child at once and reaps it.
    void kill();

    struct Parts;

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace corvantine::test
