#pragma once
// The entry check of every call into the layer: counts it, logs it when the
// thread asked, and answers a failure that a test set for it.

#include <winerror.h>

#include <atomic>
#include <optional>
#include <string_view>

namespace corvantine_platform {

// One place that enters a call: its name and how often it was entered, kept
// apart so that a call needs no lock and no lookup unless a test set failures.
class CallSite {
public:
    explicit CallSite(std::string_view call);
    std::string_view name() const { return name_; }
    void count() { count_.fetch_add(1, std::memory_order_relaxed); }
    unsigned counted() const { return count_.load(std::memory_order_relaxed); }

private:
    std::string_view name_;
    std::atomic<unsigned> count_{0};
};

// The result the call must answer at once, or nothing to go on normally.
// Calls the layer makes into itself (inside a LayerScope) are not checked.
std::optional<HRESULT> enter_call(CallSite& site);
// The same for a call entered by name, counted by name.
std::optional<HRESULT> enter_call(std::string_view call);

// Held for the length of a call into the layer, so that what the layer does
// inside (its own allocations, say) can be told from what its caller does.
class CallScope {
public:
    explicit CallScope(CallSite& site);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    const std::optional<HRESULT> fault;
};

// Held for the length of a call into the layer that is checked in its own way
// (the simulated graphics card's), for the same telling apart as CallScope.
class InsideCall {
public:
    InsideCall();
    ~InsideCall();
    InsideCall(const InsideCall&) = delete;
    InsideCall& operator=(const InsideCall&) = delete;
};

// Marks the layer's own calls to its public interfaces, which tests do not see.
class LayerScope {
public:
    LayerScope();
    ~LayerScope();
    LayerScope(const LayerScope&) = delete;
    LayerScope& operator=(const LayerScope&) = delete;
};

}  // namespace corvantine_platform

// Returns the failure a test set for the call, if any; the call's scope lasts
// to the end of the enclosing block.
#define CORVANTINE_ENTER(call)                                                        \
    static ::corvantine_platform::CallSite corvantine_call_site_(call);               \
    const ::corvantine_platform::CallScope corvantine_call_scope_(corvantine_call_site_); \
    if (corvantine_call_scope_.fault) return *corvantine_call_scope_.fault
