#pragma once
// The watch's decoded pictures in arrival order, which is also due order: every
// due time is at least the one before it.

#include <cstddef>
#include <utility>

#include "common/ring_queue.h"
#include "plugin/source/queue/queued_frame.h"

namespace corvantine::plugin {

// Entry: anything with a FrameTiming `timing`; the watch queues QueuedFrame.
template <class Entry>
class BasicFrameQueue {
public:
    void push_back(Entry entry) { entries_.push_back(std::move(entry)); }
    Entry pop_front() {
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }
    Entry remove_at(std::size_t index) {
        Entry entry = std::move(entries_[index]);
        entries_.erase_at(index);
        return entry;
    }
    RingQueue<Entry> drain() { return std::exchange(entries_, {}); }

    void reserve(std::size_t count) { entries_.reserve(count); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entry& operator[](std::size_t index) const { return entries_[index]; }
    const Entry& front() const { return entries_.front(); }
    const Entry& back() const { return entries_.back(); }

private:
    // Kept storage: a watch at its usual queue length allocates nothing here.
    RingQueue<Entry> entries_;
};

using FrameQueue = BasicFrameQueue<QueuedFrame>;

}  // namespace corvantine::plugin
