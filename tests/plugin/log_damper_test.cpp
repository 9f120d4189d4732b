// A peer's repeated log lines, damped, on an injected clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin/lib/log_damper.h"

namespace {

using corvantine::plugin::LogDamper;

constexpr std::uint64_t kMs = 1000;
constexpr int kError = 100;

struct Shown {
    std::uint64_t at_us;
    std::string line;
};

class Damping : public testing::Test {
protected:
    void log(const std::string& line, std::uint64_t at_us) {
        now_ = at_us;
        damper_.log(kError, line, at_us);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Shown& s : shown_) out.push_back(s.line);
        return out;
    }

    std::uint64_t now_ = 0;
    std::vector<Shown> shown_;
    LogDamper damper_{[this](int level, std::string_view line) {
        EXPECT_EQ(level, kError);
        shown_.push_back({now_, std::string(line)});
    }};
};

TEST_F(Damping, AFloodIsLoggedOnceThenCountedAtMostOnceASecond) {
    // 3,000 repeats, one a millisecond.
    for (std::uint64_t i = 0; i < 3000; ++i) log("main: message is truncated", i * kMs);
    damper_.flush();
    ASSERT_GE(shown_.size(), 2u);
    EXPECT_EQ(shown_.front().line, "main: message is truncated");
    std::uint64_t counted = 1;
    for (std::size_t i = 1; i < shown_.size(); ++i) {
        const std::string& line = shown_[i].line;
        const std::string head = "main: message is truncated (repeated ";
        ASSERT_TRUE(line.starts_with(head) && line.ends_with(" times)")) << line;
        counted += std::stoull(line.substr(head.size()));
        if (i + 1 < shown_.size()) {  // the last is the flush's
            EXPECT_GE(shown_[i].at_us - shown_[i - 1].at_us, 1000 * kMs);
        }
    }
    EXPECT_EQ(counted, 3000u) << "every repeat is counted";
    EXPECT_LE(shown_.size(), 5u);
}

TEST_F(Damping, LinesThatTakeTurnsAreEachDamped) {
    for (std::uint64_t i = 0; i < 100; ++i) {
        log("USB: iPhone A plugged in", i * 10 * kMs);
        log("USB: iPhone A unplugged", i * 10 * kMs + 5 * kMs);
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"USB: iPhone A plugged in", "USB: iPhone A unplugged"}));
    log("USB: iPhone A plugged in", 1000 * kMs);
    EXPECT_EQ(lines().back(), "USB: iPhone A plugged in (repeated 100 times)");
}

TEST_F(Damping, ALineQuietForASecondIsLoggedAfreshAndOneRepeatIsCounted) {
    log("cam-1: message is truncated", 0);
    log("cam-1: message is truncated", 1500 * kMs);
    log("cam-1: the decoder failed", 1600 * kMs);
    log("cam-1: the decoder failed", 1700 * kMs);
    damper_.flush();
    EXPECT_EQ(lines(), (std::vector<std::string>{"cam-1: message is truncated", "cam-1: message is truncated",
                                                 "cam-1: the decoder failed",
                                                 "cam-1: the decoder failed (repeated 1 times)"}));
}

}  // namespace
