#include "plugin/lib/log_damper.h"

#include <algorithm>

#include "plugin/lib/log.h"

namespace corvantine::plugin {

namespace {

constexpr std::uint64_t kShowEveryUs = 1'000'000;
// The distinct lines remembered; a peer has few faults of its own.
constexpr std::size_t kLines = 8;

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

LogDamper::LogDamper(Sink sink) : sink_(std::move(sink)) {
    if (!sink_) sink_ = [](int level, std::string_view line) { log_to_obs(level, line); };
}

LogDamper::~LogDamper() { flush(); }

void LogDamper::show_repeats(Entry& entry) {
    if (entry.repeats == 0) return;
    // Always "times": one form that a reader of the log can search for.
    sink_(entry.level, entry.line + " (repeated " + std::to_string(entry.repeats) + " times)");
    entry.repeats = 0;
}

void LogDamper::settle(std::uint64_t now_us) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (age(now_us, it->shown_us) < kShowEveryUs) {
            ++it;
        } else if (it->repeats > 0) {
            show_repeats(*it);
            it->shown_us = now_us;
            ++it;
        } else {
            it = entries_.erase(it);
        }
    }
}

void LogDamper::log(int level, std::string_view line, std::uint64_t now_us) {
    const auto held = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.level == level && e.line == line; });
    if (held != entries_.end() && (held->repeats > 0 || age(now_us, held->shown_us) < kShowEveryUs)) {
        ++held->repeats;
    } else if (held != entries_.end()) {
        // Quiet for a second: shown afresh.
        sink_(level, line);
        held->shown_us = now_us;
    } else {
        if (entries_.size() >= kLines) {
            show_repeats(entries_.front());
            entries_.erase(entries_.begin());
        }
        sink_(level, line);
        entries_.push_back({level, std::string(line), now_us, 0});
    }
    settle(now_us);
}

void LogDamper::flush() {
    for (Entry& entry : entries_) show_repeats(entry);
    entries_.clear();
}

}  // namespace corvantine::plugin
