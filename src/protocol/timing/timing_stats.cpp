#include "protocol/timing/timing_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvantine::protocol {

namespace {

constexpr std::uint64_t kFirstReportAfterUs = 500'000;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t value) { return static_cast<std::uint32_t>(std::min(value, kU32Max)); }

std::uint32_t clamp_latency(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, static_cast<std::int64_t>(kU32Max)));
}

// Nearest rank: sample number max(ceil(p * n), 1) - 1 of the sorted samples.
std::uint32_t percentile(const std::vector<std::int64_t>& sorted, double p) {
    const std::size_t n = sorted.size();
    std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(n)));
    k = std::min(k, n);
    return clamp_latency(sorted[std::max<std::size_t>(k, 1) - 1]);
}

void sort_latencies(std::vector<std::int64_t>& samples) {
    if (samples.size() > 20) {
        std::sort(samples.begin(), samples.end());
        return;
    }
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const std::int64_t value = samples[i];
        std::size_t j = i;
        for (; j > 0 && samples[j - 1] > value; --j) samples[j] = samples[j - 1];
        samples[j] = value;
    }
}

// A signed value of 65 bits and more, as a sign and a magnitude.
struct Wide {
    bool negative;
    std::uint64_t magnitude;
};

Wide difference(std::uint64_t a, std::uint64_t b) { return a >= b ? Wide{false, a - b} : Wide{true, b - a}; }

Wide of_signed(std::int64_t value) {
    // The magnitude of INT64_MIN is 2^63, which only the unsigned type holds.
    const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                              : static_cast<std::uint64_t>(value);
    return {value < 0, magnitude};
}

// a + b; a magnitude past 2^64 - 1 is held there, beyond any signed 64-bit value.
Wide add(Wide a, Wide b) {
    if (a.negative == b.negative) {
        const std::uint64_t sum = a.magnitude + b.magnitude;
        return {a.negative, sum < a.magnitude ? std::numeric_limits<std::uint64_t>::max() : sum};
    }
    if (a.magnitude >= b.magnitude) return {a.negative, a.magnitude - b.magnitude};
    return {b.negative, b.magnitude - a.magnitude};
}

std::int64_t clamp_to_signed(Wide value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!value.negative) return static_cast<std::int64_t>(std::min(value.magnitude, kMax));
    if (value.magnitude > kMax) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(value.magnitude);
}

}  // namespace

std::int64_t latency_us(std::uint64_t arrival_us, std::uint64_t capture_us, std::int64_t clock_offset_us) {
    // arrival - (capture + offset), exact, then held to the signed 64-bit range.
    const Wide minus_offset{clock_offset_us > 0, of_signed(clock_offset_us).magnitude};
    return clamp_to_signed(add(difference(arrival_us, capture_us), minus_offset));
}

void TimingStats::record_frame(const FrameArrival& frame, std::uint32_t lost_before) {
    if (frame.track != Track::Video) return;
    ++frames_;
    lost_total_ += lost_before;
    lost_interval_ += lost_before;
    if (have_last_) {
        const std::uint64_t gap = frame.arrival_us > last_arrival_us_ ? frame.arrival_us - last_arrival_us_ : 0;
        largest_gap_us_ = std::max(largest_gap_us_, gap);
    } else {
        interval_start_us_ = frame.arrival_us;
    }
    have_last_ = true;
    last_arrival_us_ = frame.arrival_us;
    if (frame.clock_offset_us) latencies_.push_back(latency_us(frame.arrival_us, frame.capture_us, *frame.clock_offset_us));
}

std::optional<TimingReport> TimingStats::report(std::uint64_t now) {
    // Compared as a difference: a start near the clock's end must not wrap.
    if (!have_last_ || now < interval_start_us_ || now - interval_start_us_ < kFirstReportAfterUs) return std::nullopt;
    interval_start_us_ = now;
    const std::uint64_t silence = now > last_arrival_us_ ? now - last_arrival_us_ : 0;
    largest_gap_us_ = std::max(largest_gap_us_, silence);

    TimingReport report;
    if (!latencies_.empty()) {
        sort_latencies(latencies_);
        report.p50_us = percentile(latencies_, 0.5);
        report.p95_us = percentile(latencies_, 0.95);
    }
    report.frames = frames_;
    report.lost_total = saturate(lost_total_);
    report.largest_gap_us = saturate(largest_gap_us_);
    if (largest_gap_us_ <= 50'000 && lost_interval_ == 0) {
        report.signal = Signal::Good;
    } else if (largest_gap_us_ <= 200'000 && lost_interval_ == 0) {
        report.signal = Signal::Fair;
    } else {
        report.signal = Signal::Poor;
    }

    frames_ = 0;
    latencies_.clear();  // keeps its capacity for the next interval
    lost_interval_ = 0;
    largest_gap_us_ = 0;
    return report;
}

}  // namespace corvantine::protocol
