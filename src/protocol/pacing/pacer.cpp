#include "protocol/pacing/pacer.h"

#include <algorithm>
#include <limits>

namespace corvantine::protocol {

namespace {

// How long before t an arrival came, 0 for one stamped later; a difference, so
// that a clock near the end of its range does not wrap.
std::uint64_t arrival_age(std::uint64_t t, std::uint64_t arrival) { return t > arrival ? t - arrival : 0; }

// A capture time from the wire can be anything: the sum never overflows.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

Pacer::Pacer(std::int64_t floor_us) : floor_(floor_us) {
    // Room for the window's values at twice the stream's rate and for a short
    // run of falling gaps, so that a steady stream observes without allocating.
    const std::uint64_t interval = floor_us > 0 ? static_cast<std::uint64_t>(floor_us) : 1;
    values_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(2 * kValueWindowUs / interval + 1, 1024)));
    gaps_.reserve(64);
}

std::int64_t Pacer::frame_interval_us(std::uint32_t fps) {
    const std::uint64_t f = fps == 0 ? 1 : fps;
    return static_cast<std::int64_t>((1'000'000 + f / 2) / f);
}

void Pacer::observe(std::uint64_t t, std::int64_t v) {
    values_.push_back({t, v});
    while (!values_.empty() && arrival_age(t, values_.front().arrival) >= kValueWindowUs) values_.pop_front();

    if (have_prev_) {
        const std::uint64_t gap = arrival_age(t, prev_arrival_);
        while (!gaps_.empty() && gaps_.back().gap <= gap) gaps_.pop_back();
        gaps_.push_back({t, gap});
    }
    have_prev_ = true;
    prev_arrival_ = t;

    while (!gaps_.empty() && arrival_age(t, gaps_.front().arrival) >= kGapWindowUs) gaps_.pop_front();
    // Any gap beyond the cap gives the cap; held there so that the signed difference cannot wrap.
    const std::uint64_t max_gap = gaps_.empty() ? 0 : gaps_.front().gap;
    const std::int64_t held_gap =
        static_cast<std::int64_t>(std::min<std::uint64_t>(max_gap, static_cast<std::uint64_t>(2 * kMaxDelayUs) + 1));
    const std::int64_t target = std::max(floor_, std::min(held_gap - floor_, kMaxDelayUs));

    const std::uint64_t elapsed = arrival_age(t, last_update_);
    // elapsed × 5,000 / 1,000,000 without the product overflowing; below 2^57, so the
    // difference stays in range.
    const std::uint64_t decay = elapsed / 1'000'000 * kDecayUsPerSecond +
                                elapsed % 1'000'000 * kDecayUsPerSecond / 1'000'000;
    const std::int64_t decayed = delay_ - static_cast<std::int64_t>(decay);
    delay_ = std::max(target, decayed);
    last_update_ = t;
}

std::optional<std::int64_t> Pacer::estimate() const {
    if (values_.empty()) return std::nullopt;
    std::int64_t smallest = values_.front().value;
    for (const Value& entry : values_) smallest = std::min(smallest, entry.value);
    return saturating_add(smallest, delay_);
}

}  // namespace corvantine::protocol
