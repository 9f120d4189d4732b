#include "calls.h"

#include <corvantine_platform/calls.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvantine_platform {

namespace {

struct Failure {
    HRESULT result;
    unsigned skip;
    unsigned times;  // 0: every later call
};

struct CallTable {
    std::mutex lock;
    std::map<std::string, Failure, std::less<>> failures;
    std::map<std::string, unsigned, std::less<>> counts;
};

// Never destroyed: calls still come while the process ends, from a module's
// unload that runs after the statics are gone.
CallTable& table() {
    static auto* calls = new CallTable;
    return *calls;
}

thread_local int layer_depth = 0;
thread_local bool logging = false;
thread_local std::vector<std::string> call_log;

}  // namespace

LayerScope::LayerScope() { ++layer_depth; }
LayerScope::~LayerScope() { --layer_depth; }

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
    auto failure = calls.failures.find(call);
    if (failure == calls.failures.end()) return std::nullopt;
    Failure& f = failure->second;
    if (f.skip > 0) {
        --f.skip;
        return std::nullopt;
    }
    const HRESULT result = f.result;
    if (f.times > 0 && --f.times == 0) calls.failures.erase(failure);
    return result;
}

void fail_call(std::string_view call, HRESULT result, unsigned skip, unsigned times) {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    calls.failures.insert_or_assign(std::string(call), Failure{result, skip, times});
}

void clear_call_failures() {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    calls.failures.clear();
}

unsigned call_count(std::string_view call) {
    CallTable& calls = table();
    std::lock_guard<std::mutex> hold(calls.lock);
    const auto count = calls.counts.find(call);
    return count == calls.counts.end() ? 0 : count->second;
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
