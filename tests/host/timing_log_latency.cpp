#include "timing_log_latency.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvantine::test {

namespace fs = std::filesystem;

std::vector<TimingRow> read_timing_rows(const fs::path& log, std::size_t* empty_lines) {
    std::ifstream in(log);
    std::string line;
    std::vector<TimingRow> rows;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (empty_lines != nullptr) ++*empty_lines;
            continue;
        }
        TimingRow row;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(field);
        if (line.back() == ',') row.push_back("");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<fs::path> newest_timing_log(const std::string& root) {
    std::optional<fs::path> newest;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().ends_with("-frames.csv") &&
            (!newest || entry.last_write_time() > fs::last_write_time(*newest))) {
            newest = entry.path();
        }
    }
    return newest;
}

TimingLogCounts read_timing_log(const fs::path& log, std::uint64_t since_us) {
    TimingLogCounts counts;
    for (const TimingRow& fields : read_timing_rows(log)) {
        // capture_us is the fifth column, decoded_us the seventh, shown_us the ninth (empty when not shown).
        const bool since = fields.size() >= 8 && std::stoull(fields[6]) >= since_us;
        if (fields.size() >= 8) {
            ++counts.lines;
            if (since) ++counts.lines_since;
        }
        if (fields.size() < 9 || fields[8].empty()) continue;
        if (since) ++counts.shown_since;
        counts.latencies.push_back(std::stoll(fields[8]) - std::stoll(fields[4]));
    }
    std::sort(counts.latencies.begin(), counts.latencies.end());
    return counts;
}

std::vector<std::int64_t> timing_log_latencies(const std::string& root) {
    const auto newest = newest_timing_log(root);
    return newest ? read_timing_log(*newest, 0).latencies : std::vector<std::int64_t>{};
}

double percentile_ms(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace corvantine::test
