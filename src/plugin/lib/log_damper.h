#pragma once
// One peer's log lines with their repeats damped: a line is logged the first
// time, its repeats are counted and shown as "{line} (repeated N times)" at
// most once a second, and a line quiet for a second is forgotten, so that it
// is logged afresh when it comes again. A peer that sends the same fault
// thousands of times a second so writes a few lines, not thousands.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantine::plugin {

class LogDamper {
public:
    using Sink = std::function<void(int level, std::string_view line)>;

    // Lines go to sink (log_to_obs when none is given).
    explicit LogDamper(Sink sink = {});
    ~LogDamper();
    LogDamper(const LogDamper&) = delete;
    LogDamper& operator=(const LogDamper&) = delete;

    // now_us: any steadily rising clock in microseconds.
    void log(int level, std::string_view line, std::uint64_t now_us);
    // Shows the repeats still counted (the peer's end).
    void flush();

private:
    struct Entry {
        int level = 0;
        std::string line;
        std::uint64_t shown_us = 0;  // when the line or its count was last shown
        std::uint64_t repeats = 0;   // since then
    };

    void show_repeats(Entry& entry);
    void settle(std::uint64_t now_us);

    Sink sink_;
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace corvantine::plugin
