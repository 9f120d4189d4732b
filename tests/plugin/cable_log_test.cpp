// The cable follower's lines on an injected clock: each shape of line bounded
// a second whatever the serial numbers, the rest counted, repeats damped.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/direct/cable_log.h"

namespace {

using corvantine::plugin::CableLog;
using corvantine::plugin::kCableLinesEachSecond;

constexpr std::uint64_t kMs = 1000;

struct Shown {
    std::uint64_t at_us;
    std::string line;
};

class CableLines : public testing::Test {
protected:
    void log(const std::string& line, std::uint64_t at_us) {
        now_ = at_us;
        log_.log(line, at_us);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Shown& s : shown_) out.push_back(s.line);
        return out;
    }
    std::size_t count_of(const std::string& line) const {
        std::size_t n = 0;
        for (const Shown& s : shown_) n += s.line == line;
        return n;
    }

    std::uint64_t now_ = 0;
    std::vector<Shown> shown_;
    CableLog log_{[this](std::string_view line) { shown_.push_back({now_, std::string(line)}); }};
};

std::string serial(int i) { return "S" + std::to_string(i); }

// 5,000 phones with serials of their own, plugged in and out within 100 ms: a
// few lines of each shape, then each shape's count; the other shapes still show.
TEST_F(CableLines, ThousandsOfSerialsAreBoundedByShape) {
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t at = static_cast<std::uint64_t>(i) * 20;
        log("USB: iPhone " + serial(i) + " plugged in", at);
        log("USB: iPhone " + serial(i) + ": the phone is no longer attached", at);
        log("USB: iPhone " + serial(i) + " unplugged", at);
    }
    log("USB: Apple's USB service: failed to fill whole buffer", 100 * kMs);
    log_.flush();
    const std::size_t n = kCableLinesEachSecond;
    ASSERT_EQ(shown_.size(), 3 * n + 1 + 3) << testing::PrintToString(lines());
    for (std::size_t i = 0; i < n; ++i) {
        const int at = static_cast<int>(i);
        EXPECT_EQ(shown_[3 * i].line, "USB: iPhone " + serial(at) + " plugged in");
        EXPECT_EQ(shown_[3 * i + 1].line, "USB: iPhone " + serial(at) + ": the phone is no longer attached");
        EXPECT_EQ(shown_[3 * i + 2].line, "USB: iPhone " + serial(at) + " unplugged");
    }
    const std::string rest = std::to_string(5000 - n);
    EXPECT_EQ(shown_[3 * n].line, "USB: Apple's USB service: failed to fill whole buffer");
    EXPECT_EQ(count_of("USB: " + rest + " more iPhones plugged in (not logged)"), 1u);
    EXPECT_EQ(count_of("USB: " + rest + " more lines about iPhones (not logged)"), 1u);
    EXPECT_EQ(count_of("USB: " + rest + " more iPhones unplugged (not logged)"), 1u);
}

// Over many seconds: at most the bound and one count a second for the shape,
// every line either shown or counted, and a count shown once its second is over.
TEST_F(CableLines, EachSecondShowsTheBoundAndTheCountOfTheSecondBefore) {
    constexpr int kPhones = 3000;
    for (int i = 0; i < kPhones; ++i) log("USB: iPhone " + serial(i) + " plugged in", static_cast<std::uint64_t>(i) * kMs);
    std::size_t shown = 0;
    std::uint64_t counted = 0;
    std::vector<std::uint64_t> counts_at;
    for (const Shown& s : shown_) {
        const std::string head = "USB: ";
        const std::string tail = " more iPhones plugged in (not logged)";
        if (s.line.ends_with(tail)) {
            counted += std::stoull(s.line.substr(head.size()));
            counts_at.push_back(s.at_us);
        } else {
            ++shown;
        }
    }
    // Three seconds of lines: the first two counts are out, the third's waits.
    EXPECT_EQ(shown, 3 * kCableLinesEachSecond);
    ASSERT_EQ(counts_at.size(), 2u);
    EXPECT_EQ(counts_at[0], 1000 * kMs);
    EXPECT_EQ(counts_at[1], 2000 * kMs);
    // A line of another shape shows it once the second is over.
    log("USB: iPhone X: the camera app is not running", 3000 * kMs);
    EXPECT_EQ(shown_.back().line, "USB: iPhone X: the camera app is not running");
    EXPECT_EQ(shown_[shown_.size() - 2].line, "USB: 990 more iPhones plugged in (not logged)");
    EXPECT_EQ(shown + counted + 990, static_cast<std::size_t>(kPhones));
}

// One phone plugged in and out in a loop is still logged once and its repeats
// counted as before; the repeats count toward its shape.
TEST_F(CableLines, RepeatsOfOneLineAreDampedFirst) {
    for (int i = 0; i < 500; ++i) {
        log("USB: iPhone C1 plugged in", static_cast<std::uint64_t>(i) * kMs);
        log("USB: iPhone C1 unplugged", static_cast<std::uint64_t>(i) * kMs);
    }
    log_.flush();
    EXPECT_EQ(lines(), (std::vector<std::string>{"USB: iPhone C1 plugged in", "USB: iPhone C1 unplugged",
                                                 "USB: iPhone C1 plugged in (repeated 499 times)",
                                                 "USB: iPhone C1 unplugged (repeated 499 times)"}));
}

}  // namespace
