#pragma once
// The event queue behind an IMFMediaEventGenerator: events in order, a blocking
// GetEvent for one waiter at a time, and the shutdown that ends every wait.

#include <mfobjects.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "com/com_object.h"

namespace corvantine_platform {

class EventQueue {
public:
    // `silent` tells, each time a waiter looks, whether the queue must not answer.
    explicit EventQueue(std::function<bool()> silent) : silent_(std::move(silent)) {}

    HRESULT get(DWORD flags, IMFMediaEvent** event);
    HRESULT queue(MediaEventType type, REFGUID extended_type, HRESULT status, const PROPVARIANT* value);
    void shutdown();
    // Wakes waiters to look again at the silent condition.
    void poke();

private:
    std::function<bool()> silent_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Ref<IMFMediaEvent>> events_;
    bool waiting_ = false;
    bool shut_down_ = false;
};

}  // namespace corvantine_platform
