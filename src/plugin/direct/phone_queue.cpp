#include "plugin/direct/phone_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace corvantine::plugin {

namespace {

// A longer time-out waits this long: the clock's arithmetic must not overflow,
// and every caller wakes far sooner.
constexpr std::uint64_t kLongestWaitUs = 24ull * 3600 * 1'000'000;

}  // namespace

PhoneQueue::PhoneQueue(bool wants_sound) : wants_sound_(wants_sound) {}

bool PhoneQueue::append_or_overflow(PhoneMessage message) {
    if (entries_.size() < limit()) {
        entries_.push_back(std::move(message));
        wake_.notify_all();
        return false;
    }
    // Emptied in one step; the watcher resumes at the next key frame.
    entries_.clear();
    overflowed_ = true;
    return true;
}

bool PhoneQueue::push(PhoneMessage message) {
    std::lock_guard guard(lock_);
    if (overflowed_) return false;
    return append_or_overflow(std::move(message));
}

bool PhoneQueue::push_frame(const PhoneMessage& configuration, PhoneMessage message, bool key_frame) {
    std::lock_guard guard(lock_);
    if (!overflowed_) return append_or_overflow(std::move(message));
    if (!key_frame || !configuration) return false;
    // The configuration and the key frame enter together or not at all.
    if (entries_.size() + 2 > limit()) entries_.clear();
    entries_.push_back(configuration);
    entries_.push_back(std::move(message));
    overflowed_ = false;
    wake_.notify_all();
    return false;
}

void PhoneQueue::mark_awaiting_key_frame() {
    std::lock_guard guard(lock_);
    overflowed_ = true;
}

PhoneMessage PhoneQueue::take_oldest() {
    PhoneMessage oldest = std::move(entries_.front());
    entries_.pop_front();
    return oldest;
}

PhonePop PhoneQueue::pop(std::uint64_t timeout_us) {
    std::unique_lock guard(lock_);
    if (entries_.empty() && !closed_ && !interrupted_) {
        const std::chrono::microseconds wait(std::min(timeout_us, kLongestWaitUs));
        // Only a push that adds, a close or an interrupt ends the wait early.
        wake_.wait_for(guard, wait, [this] { return !entries_.empty() || closed_ || interrupted_; });
    }
    interrupted_ = false;
    if (!entries_.empty()) return {false, take_oldest()};
    return {closed_, nullptr};
}

void PhoneQueue::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    wake_.notify_all();
}

void PhoneQueue::interrupt() {
    std::lock_guard guard(lock_);
    interrupted_ = true;
    wake_.notify_all();
}

std::size_t PhoneQueue::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace corvantine::plugin
