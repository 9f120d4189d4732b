#pragma once
// One watching source's queue of a phone's raw camera messages. The phone's
// link pushes, marks and closes; the source's worker pops; the source's OBS
// thread interrupts and writes the on-air flag. A push never waits: a full
// queue is emptied at once and then takes nothing until the next key frame,
// which enters behind the latest stream configuration, so a watcher always
// resumes with a configuration followed by a key frame.
//
// Lock order: a link takes its own state lock before this queue's lock; the
// queue calls out to nothing while it holds its lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace corvantine::plugin {

// One camera message as the phone sent it, shared by the link and every queue
// it was pushed to, never copied.
using PhoneMessage = std::shared_ptr<const std::vector<std::uint8_t>>;

// What a pop hands back: the link has ended and the queue is drained
// (closed), or the oldest message (null when there is none).
struct PhonePop {
    bool closed = false;
    PhoneMessage message;
};

class PhoneQueue {
public:
    static constexpr std::size_t kLimit = 31;
    static constexpr std::size_t kSoundLimit = 55;

    // A new queue waits for a key frame: it is overflowed, open and empty.
    explicit PhoneQueue(bool wants_sound);

    PhoneQueue(const PhoneQueue&) = delete;
    PhoneQueue& operator=(const PhoneQueue&) = delete;

    // A sound frame. True when this push found the queue full and emptied it
    // (the link then asks the phone for a key frame).
    bool push(PhoneMessage message);
    // A video frame, with the link's latest stream configuration (null when it
    // has none). While overflowed only a key frame with a configuration
    // enters, behind that configuration. True as for push.
    bool push_frame(const PhoneMessage& configuration, PhoneMessage message, bool key_frame);
    // The phone sent a new stream configuration: take nothing more until the
    // next key frame; what is queued stays.
    void mark_awaiting_key_frame();

    // The oldest message; waits at most timeout_us while there is none and the
    // queue is neither closed nor interrupted. Every pop consumes an interrupt.
    PhonePop pop(std::uint64_t timeout_us);
    // The link has ended: no more messages will come. Final.
    void close();
    // Wakes the watcher once: its next pop returns at once when it finds nothing.
    void interrupt();

    // Written by the watching source, read by the link, without the lock.
    void set_on_air(bool on_air) { on_air_.store(on_air, std::memory_order_relaxed); }
    bool on_air() const { return on_air_.load(std::memory_order_relaxed); }

    bool wants_sound() const { return wants_sound_; }
    // 55 entries when the queue wants sound, 31 when it does not.
    std::size_t limit() const { return wants_sound_ ? kSoundLimit : kLimit; }

    // How many messages wait now.
    std::size_t size() const;

private:
    // Appends when there is room; empties a full queue and sets overflowed.
    bool append_or_overflow(PhoneMessage message);
    PhoneMessage take_oldest();

    mutable std::mutex lock_;
    std::deque<PhoneMessage> entries_;
    bool overflowed_ = true;
    bool closed_ = false;
    bool interrupted_ = false;
    std::condition_variable wake_;
    std::atomic<bool> on_air_{false};
    const bool wants_sound_;
};

}  // namespace corvantine::plugin
