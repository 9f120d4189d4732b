/*
 * Queues values of T from any number of Sender copies to one Receiver through one shared State
 * guarded by one mutex. make creates the pair, and the State lives until the last Sender and the
 * Receiver are gone. send appends and wakes the receiver, and receive_until waits for the front
 * value or a deadline. Once the Receiver is destroyed it is marked gone, and every later send
 * returns false.
 */
#pragma once
// An unbounded first-in first-out channel from any number of senders to one
// receiver. A send after the receiver is gone is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvantine::protocol {

template <class T>
class EventChannel {
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<T> queue;
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        // False when nobody receives any more.
        bool send(T value) const {
            // A default-constructed Sender has no state and never delivers.
            if (!state_) return false;
            {
                std::lock_guard<std::mutex> hold(state_->lock);
                if (state_->receiver_gone) return false;
                state_->queue.push_back(std::move(value));
            }
            // Notified after the lock is released, so the woken receiver does not block on it at
            // once.
            state_->ready.notify_one();
            return true;
        }

    private:
        friend class EventChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!state_) return;
            // Declared before the lock guard, so the queued values are destroyed after the lock is
            // released rather than while it is held.
            std::deque<T> dropped;
            std::lock_guard<std::mutex> hold(state_->lock);
            state_->receiver_gone = true;
            dropped.swap(state_->queue);
        }

        // The next value, or nothing when the deadline passed first.
        std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock<std::mutex> hold(state_->lock);
            // The predicate guards against spurious wakeups, and a queue that is already non-empty
            // returns at once even if the deadline has passed.
            if (!state_->ready.wait_until(hold, deadline, [&] { return !state_->queue.empty(); })) {
                return std::nullopt;
            }
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

    private:
        friend class EventChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace corvantine::protocol
