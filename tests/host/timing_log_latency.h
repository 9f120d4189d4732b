#pragma once
// Capture-to-shown delays read from a camera watch's timing log, as the demo
// and the end-to-end benchmark report them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvantine::test {

// One line of a timing log, its fields as text; a trailing empty field is kept.
using TimingRow = std::vector<std::string>;

// The lines of a timing log after its header; empty lines are counted, not kept.
std::vector<TimingRow> read_timing_rows(const std::filesystem::path& log, std::size_t* empty_lines = nullptr);

// The newest timing log below root, if any.
std::optional<std::filesystem::path> newest_timing_log(const std::string& root);

struct TimingLogCounts {
    std::vector<std::int64_t> latencies;  // capture to shown in microseconds of each shown line, sorted
    std::size_t lines = 0;                // frames that reached the frame queue
    std::size_t lines_since = 0;          // of those, the ones decoded at or after since_us
    std::size_t shown_since = 0;          // and of those, the ones a tick handed to OBS
};
TimingLogCounts read_timing_log(const std::filesystem::path& log, std::uint64_t since_us);

// Capture to shown, in microseconds, of every shown line of the newest timing
// log below root, sorted; empty when there is none.
std::vector<std::int64_t> timing_log_latencies(const std::string& root);

// The p-th fraction (0 to 1) of sorted delays, in milliseconds; 0 when empty.
double percentile_ms(const std::vector<std::int64_t>& sorted, double p);

}  // namespace corvantine::test
