#pragma once
// The platform layer's two switches that fail and count calls, under names that
// say which: every call's (calls.h) and the simulated graphics card's
// (video_device.h). Both are named fail_call and call_count there, with skip and
// times in other orders, so in a unit that sees both headers a call with literal
// arguments is ambiguous or picks the card's.

#include <corvantine_platform/calls.h>
#include <corvantine_platform/video_device.h>

#include <string>
#include <string_view>

namespace corvantine::test {

// calls.h: the call answers `result` after `skip` normal calls, `times` times in a row (0: every later call).
inline void fail_layer_call(std::string_view call, HRESULT result, unsigned skip = 0, unsigned times = 1) {
    corvantine_platform::fail_call(call, result, skip, times);
}
inline unsigned layer_call_count(std::string_view call) { return corvantine_platform::call_count(call); }

// video_device.h: the card's call fails with `code` after `skip` calls, `times` times in a row (-1: every time).
inline void fail_device_call(const std::string& call, HRESULT code, int times = 1, int skip = 0) {
    corvantine_platform::fail_call(call, code, times, skip);
}
inline int device_call_count(const std::string& call) { return corvantine_platform::call_count(call); }

}  // namespace corvantine::test
