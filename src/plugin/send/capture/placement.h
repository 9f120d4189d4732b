#pragma once
// Where a parent's picture lands in the 1920x1080 send picture: as large as it
// fits, its shape kept, centred on black.

#include <cstdint>

namespace corvantine::send {

struct Placement {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Placement&) const = default;
};

Placement send_placement(std::uint32_t width, std::uint32_t height);

}  // namespace corvantine::send
