#pragma once
// One picture drawn for the worker: which shared texture holds it and what it shows.

#include <cstdint>

namespace corvantine::send {

struct CapturedFrame {
    std::uint64_t texture_slot = 0;  // 0, 1 or 2
    std::uint64_t time_us = 0;       // OBS's frame time
    std::uint32_t generation = 0;    // of the exchange the texture belongs to
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t fps = 0;
    bool parent_active = false;
};

}  // namespace corvantine::send
