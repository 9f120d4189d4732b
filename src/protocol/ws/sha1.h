#pragma once
// SHA-1 (FIPS 180-4), for the WebSocket accept value only.

#include <array>
#include <cstdint>
#include <span>

namespace corvantine::protocol {

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes);

}  // namespace corvantine::protocol
