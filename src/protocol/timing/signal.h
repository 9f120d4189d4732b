#pragma once

#include <cstdint>

namespace corvantine::protocol {

// How well a camera's stream arrives, as a receiver reports it back.
enum class Signal : std::uint8_t { Poor = 1, Fair = 2, Good = 3 };

}  // namespace corvantine::protocol
