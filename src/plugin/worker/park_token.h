#pragma once
// A worker's one wake-up token: unpark sets it, park returns at once when it is
// set (clearing it), else after the time-out.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvantine::plugin {

class ParkToken {
public:
    void unpark() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            token_ = true;
        }
        wake_.notify_all();
    }

    // Until the token is set; clears it.
    void park() {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return token_; });
        token_ = false;
    }

    // True when woken by the token.
    bool park_for(std::chrono::steady_clock::duration timeout) {
        std::unique_lock<std::mutex> hold(lock_);
        const bool woken = wake_.wait_for(hold, timeout, [this] { return token_; });
        token_ = false;
        return woken;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool token_ = false;
};

}  // namespace corvantine::plugin
