#include "plugin/handoff/handoff.h"

#include <algorithm>
#include <utility>

namespace corvantine::plugin {

namespace {

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

Handoff::Handoff(std::uint64_t interval_us) : interval_(interval_us == 0 ? kDefaultInterval : interval_us) {
    queue_.reserve(kMostQueued);
    spares_.reserve(kMostSpares);
    records_.reserve(kMostRecords);
}

std::uint64_t Handoff::tolerance() const { return std::min<std::uint64_t>(interval_ / 4, 3000); }

std::optional<std::size_t> Handoff::choose(std::int64_t t) const {
    const auto due = [&](std::size_t i) { return static_cast<std::int64_t>(queue_[i].due_us); };
    std::optional<std::size_t> k;
    for (std::size_t i = 0; i < queue_.size() && due(i) <= t; ++i) k = i;
    if (!last_pick_) return k;

    const auto interval = static_cast<std::int64_t>(interval_);
    const auto tol = static_cast<std::int64_t>(tolerance());
    const auto last_due = static_cast<std::int64_t>(last_pick_->due_us);
    const auto last_tick = static_cast<std::int64_t>(last_pick_->tick_us);
    const std::int64_t expected = last_due + interval;
    // How far behind the last pick this tick may show a picture.
    const std::int64_t reach = (t - last_tick) + interval / 2;

    const std::size_t j = k ? *k + 1 : 0;
    if (j < queue_.size() && due(j) <= t + tol) {
        if (k) return distance(due(j), expected) < distance(due(*k), expected) ? j : *k;
        if (due(j) - last_due < reach) return j;
        return std::nullopt;
    }
    if (!k) return std::nullopt;
    if (t - due(*k) >= tol) return k;
    if (*k == 0) {
        if (due(0) - last_due <= reach) return k;
        return std::nullopt;
    }
    return distance(due(*k - 1), expected) < distance(due(*k), expected) ? *k - 1 : *k;
}

std::optional<HandoffEntry> Handoff::pick(std::uint64_t tick_us, std::uint64_t interval_us) {
    if (interval_us != 0) interval_ = interval_us;
    const std::optional<std::size_t> chosen = choose(static_cast<std::int64_t>(tick_us));
    if (!chosen) return std::nullopt;
    for (std::size_t dropped = 0; dropped < *chosen; ++dropped) drop_front();
    HandoffEntry picked = std::move(queue_.front());
    queue_.erase(queue_.begin());
    last_pick_ = LastPick{picked.due_us, tick_us};
    return picked;
}

void Handoff::drop_front() {
    HandoffEntry& front = queue_.front();
    record(OutputRecord{OutputKind::dropped, 0, 0, front.record_id});
    recycle(std::move(front.picture));
    queue_.erase(queue_.begin());
}

void Handoff::drain() {
    while (!queue_.empty()) drop_front();
    last_pick_.reset();
    held_report_.reset();
}

bool Handoff::queue(HandoffEntry& entry) {
    if (queue_.size() >= kMostQueued) return false;
    queue_.push_back(std::move(entry));
    return true;
}

std::size_t Handoff::count_due_after(std::uint64_t time_us) const {
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [&](const HandoffEntry& e) { return e.due_us > time_us; }));
}

void Handoff::recycle(PictureBuffer buffer) {
    // Beyond the room made at creation the bytes are freed, never kept.
    if (spares_.size() < kMostSpares) spares_.push_back(std::move(buffer));
}

void Handoff::record(const OutputRecord& record) {
    if (records_.size() < kMostRecords) records_.push_back(record);
}

void Handoff::collect(std::vector<PictureBuffer>& spares, std::vector<OutputRecord>& records) {
    for (PictureBuffer& spare : spares_) spares.push_back(std::move(spare));
    spares_.clear();
    records.insert(records.end(), records_.begin(), records_.end());
    records_.clear();
}

}  // namespace corvantine::plugin
