#include "plugin/direct/cable_log.h"

#include <string>

#include <obs-module.h>

namespace corvantine::plugin {

namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;

// The line without the damper's " (repeated N times)": a repeat has its line's shape.
std::string_view without_repeats(std::string_view line) {
    const auto at = line.rfind(" (repeated ");
    if (at == std::string_view::npos || !line.ends_with(" times)")) return line;
    return line.substr(0, at);
}

}  // namespace

CableLog::CableLog(Sink sink)
    : sink_(std::move(sink)), damper_([this](int, std::string_view line) { pass(line); }) {}

CableLog::~CableLog() { flush(); }

void CableLog::show_not_logged(Shape shape) {
    Second& second = seconds_[shape];
    if (second.not_logged == 0) return;
    static constexpr const char* kWhat[shapes] = {"iPhones plugged in", "iPhones unplugged", "iPhones not followed",
                                                  "lines about Apple's USB service", "lines about iPhones"};
    sink_("USB: " + std::to_string(second.not_logged) + " more " + kWhat[shape] + " (not logged)");
    second.not_logged = 0;
}

// A second over with lines counted: the count is shown and a new second begins.
void CableLog::settle() {
    for (std::size_t s = 0; s < shapes; ++s) {
        Second& second = seconds_[s];
        if (second.not_logged == 0 || now_us_ - second.start_us < kSecondUs) continue;
        show_not_logged(static_cast<Shape>(s));
        second = Second{true, now_us_, 0, 0};
    }
}

void CableLog::pass(std::string_view line) {
    const std::string_view core = without_repeats(line);
    Shape shape = phone;
    if (core.starts_with("USB: Apple's USB service: ")) {
        shape = service;
    } else if (core.find(" is not followed: ") != std::string_view::npos) {
        shape = not_followed;
    } else if (core.ends_with(" plugged in")) {
        shape = plugged;
    } else if (core.ends_with(" unplugged")) {
        shape = unplugged;
    }
    Second& second = seconds_[shape];
    if (!second.begun || now_us_ - second.start_us >= kSecondUs) {
        show_not_logged(shape);
        second = Second{true, now_us_, 0, 0};
    }
    if (second.shown < kCableLinesEachSecond) {
        ++second.shown;
        sink_(line);
    } else {
        ++second.not_logged;
    }
}

void CableLog::log(std::string_view line, std::uint64_t now_us) {
    // The clock only rises: a second never ends early.
    if (now_us > now_us_) now_us_ = now_us;
    settle();
    damper_.log(LOG_INFO, line, now_us_);
}

void CableLog::flush() {
    damper_.flush();
    for (std::size_t s = 0; s < shapes; ++s) show_not_logged(static_cast<Shape>(s));
}

}  // namespace corvantine::plugin
