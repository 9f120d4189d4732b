#include "plugin/send/worker/frame_time.h"

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <util/platform.h>

#include "protocol/timing/now_us.h"

namespace corvantine::send {

namespace {

struct Reading {
    std::uint64_t t = 0;
    std::uint64_t spread = 0;  // b - a
};

Reading read_once(std::uint64_t obs_time_us, const ClockReadings& clocks) {
    const std::uint64_t a = clocks.obs_us(clocks.context);
    const std::uint64_t n = clocks.now_us(clocks.context);
    const std::uint64_t b = clocks.obs_us(clocks.context);
    const std::uint64_t age = a > obs_time_us ? a - obs_time_us : 0;
    return {n > age ? n - age : 0, b > a ? b - a : 0};
}

std::uint64_t obs_clock_us(void*) { return os_gettime_ns() / 1000; }
std::uint64_t links_clock_us(void*) { return protocol::now_us(); }

}  // namespace

std::uint64_t map_frame_time(std::uint64_t obs_time_us, const ClockReadings& clocks) {
    const Reading first = read_once(obs_time_us, clocks);
    if (first.spread <= 100) return first.t;
    const Reading second = read_once(obs_time_us, clocks);
    if (second.spread < first.spread || (second.spread == first.spread && second.t < first.t)) return second.t;
    return first.t;
}

std::uint64_t map_frame_time(std::uint64_t obs_time_us) {
    return map_frame_time(obs_time_us, ClockReadings{obs_clock_us, links_clock_us, nullptr});
}

}  // namespace corvantine::send
