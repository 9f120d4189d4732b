// Media events and the queue that hands them out.

#include "media_foundation/event_queue.h"

#include <mferror.h>

#include <optional>

#include "media_foundation/attribute_store.h"

namespace corvantine_platform {

namespace {

// An event whose type, extended type, status and optional value are fixed at construction. It also
// carries an attribute store of its own.
class MediaEvent final : public AttributeStore<IMFMediaEvent, IMFMediaEvent> {
public:
    MediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status, std::optional<AttributeValue> value)
        : AttributeStore("IMFMediaEvent"),
          type_(type),
          extended_type_(extended_type),
          status_(status),
          value_(std::move(value)) {}

    HRESULT STDMETHODCALLTYPE GetType(MediaEventType* type) override {
        CORVANTINE_ENTER("IMFMediaEvent::GetType");
        if (type == nullptr) return E_POINTER;
        *type = type_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtendedType(GUID* extended_type) override {
        CORVANTINE_ENTER("IMFMediaEvent::GetExtendedType");
        if (extended_type == nullptr) return E_POINTER;
        *extended_type = extended_type_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) override {
        CORVANTINE_ENTER("IMFMediaEvent::GetStatus");
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(PROPVARIANT* value) override {
        CORVANTINE_ENTER("IMFMediaEvent::GetValue");
        if (value == nullptr) return E_POINTER;
        // An event queued without a value hands out an empty PROPVARIANT.
        if (!value_) {
            PropVariantInit(value);
            return S_OK;
        }
        return to_propvariant(*value_, value);
    }

private:
    MediaEventType type_;
    GUID extended_type_;
    HRESULT status_;
    std::optional<AttributeValue> value_;
};

}  // namespace

HRESULT EventQueue::get(DWORD flags, IMFMediaEvent** event) {
    if (event == nullptr) return E_POINTER;
    *event = nullptr;
    std::unique_lock<std::mutex> hold(lock_);
    // One blocking waiter at a time. While one waits, any other GetEvent gets
    // MF_E_MULTIPLE_SUBSCRIBERS, even with MF_EVENT_FLAG_NO_WAIT.
    if (waiting_) return MF_E_MULTIPLE_SUBSCRIBERS;
    // While silent_ answers true, nothing counts as ready, neither queued events nor shutdown.
    const auto ready = [&] { return !silent_() && (shut_down_ || !events_.empty()); };
    if (flags & MF_EVENT_FLAG_NO_WAIT) {
        // Example: after shutdown while silent, a no-wait call gets MF_E_NO_EVENTS_AVAILABLE; once
        // silent_ turns false it gets MF_E_SHUTDOWN.
        if (!ready()) return shut_down_ && !silent_() ? MF_E_SHUTDOWN : MF_E_NO_EVENTS_AVAILABLE;
    } else {
        waiting_ = true;
        changed_.wait(hold, ready);
        waiting_ = false;
    }
    // Shutdown has already emptied the queue, so a shut-down queue never hands out an event.
    if (shut_down_) return MF_E_SHUTDOWN;
    *event = events_.front().share_out();
    events_.pop_front();
    return S_OK;
}

HRESULT EventQueue::queue(MediaEventType type, REFGUID extended_type, HRESULT status, const PROPVARIANT* value) {
    std::optional<AttributeValue> stored;
    // A null or VT_EMPTY value stores none. A value from_propvariant cannot convert is refused
    // before anything is queued.
    if (value != nullptr && value->vt != VT_EMPTY) {
        stored = from_propvariant(*value);
        if (!stored) return E_INVALIDARG;
    }
    // The event is built before lock_ is taken. If the queue is shut down, made goes out of scope
    // and releases the event.
    auto made = Ref<IMFMediaEvent>::adopt(new MediaEvent(type, extended_type, status, std::move(stored)));
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (shut_down_) return MF_E_SHUTDOWN;
        events_.push_back(std::move(made));
    }
    changed_.notify_all();
    return S_OK;
}

void EventQueue::shutdown() {
    // The dropped events are released when this function returns, after lock_ has been let go.
    std::deque<Ref<IMFMediaEvent>> dropped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        shut_down_ = true;
        dropped.swap(events_);
    }
    changed_.notify_all();
}

void EventQueue::poke() {
    { std::lock_guard<std::mutex> hold(lock_); }
    changed_.notify_all();
}

}  // namespace corvantine_platform
