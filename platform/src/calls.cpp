#include "calls.h"

#include <corvantine_platform/calls.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvantine_platform {

namespace {

struct CallFailure {
    HRESULT result;
    unsigned skip;
    unsigned times;  // 0: every later call
};

struct CallTable {
    std::mutex lock;
    std::map<std::string, CallFailure, std::less<>> failures;
    std::vector<const CallSite*> sites;
    std::map<std::string, unsigned, std::less<>> counts;  // of the calls entered by name
};

// Never destroyed: calls still come while the process ends, from a module's
// unload that runs after the statics are gone.
CallTable& table() {
    static auto* calls = new CallTable;
    return *calls;
}

// Set while any failure is: until then a call takes no lock.
std::atomic<bool> failures_set{false};

thread_local int layer_depth = 0;
thread_local int call_depth = 0;
thread_local bool logging = false;
thread_local std::vector<std::string> call_log;

}  // namespace

CallSite::CallSite(std::string_view call) : name_(call) {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    calls.sites.push_back(this);
}

LayerScope::LayerScope() { ++layer_depth; }
LayerScope::~LayerScope() { --layer_depth; }

namespace {

void enter_depth() {
    ++call_depth;
    if (corvantine_platform_layer_call != nullptr) corvantine_platform_layer_call(1);
}

void leave_depth() {
    --call_depth;
    if (corvantine_platform_layer_call != nullptr) corvantine_platform_layer_call(-1);
}

}  // namespace

CallScope::CallScope(CallSite& site) : fault(enter_call(site)) { enter_depth(); }
CallScope::~CallScope() { leave_depth(); }

InsideCall::InsideCall() { enter_depth(); }
InsideCall::~InsideCall() { leave_depth(); }


bool inside_layer_call() { return call_depth > 0; }

namespace {

// The failure set for the call, if any; the table's lock is held.
std::optional<HRESULT> take_failure(CallTable& calls, std::string_view call) {
    auto failure = calls.failures.find(call);
    if (failure == calls.failures.end()) return std::nullopt;
    CallFailure& f = failure->second;
    if (f.skip > 0) {
        --f.skip;
        return std::nullopt;
    }
    const HRESULT result = f.result;
    if (f.times > 0 && --f.times == 0) calls.failures.erase(failure);
    return result;
}

}  // namespace

std::optional<HRESULT> enter_call(CallSite& site) {
    if (layer_depth > 0) return std::nullopt;
    if (logging) call_log.emplace_back(site.name());
    site.count();
    if (!failures_set.load(std::memory_order_acquire)) return std::nullopt;
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    return take_failure(calls, site.name());
}

std::optional<HRESULT> enter_call(std::string_view call) {
    if (layer_depth > 0) return std::nullopt;
    if (logging) call_log.emplace_back(call);
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    auto count = calls.counts.find(call);
    if (count == calls.counts.end()) {
        calls.counts.emplace(std::string(call), 1);
    } else {
        ++count->second;
    }
    return take_failure(calls, call);
}

void fail_call(std::string_view call, HRESULT result, unsigned skip, unsigned times) {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    calls.failures.insert_or_assign(std::string(call), CallFailure{result, skip, times});
    failures_set.store(true, std::memory_order_release);
}

void clear_call_failures() {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    calls.failures.clear();
    failures_set.store(false, std::memory_order_release);
}

unsigned call_count(std::string_view call) {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    const auto named = calls.counts.find(call);
    unsigned total = named == calls.counts.end() ? 0 : named->second;
    for (const CallSite* site : calls.sites) {
        if (site->name() == call) total += site->counted();
    }
    return total;
}

void start_call_log() {
    call_log.clear();
    logging = true;
}

std::vector<std::string> take_call_log() {
    logging = false;
    return std::move(call_log);
}

}  // namespace corvantine_platform
