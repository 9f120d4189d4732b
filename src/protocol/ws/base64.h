#pragma once
// Base64 with the standard alphabet and padding (RFC 4648).

#include <cstdint>
#include <span>
#include <string>

namespace corvantine::protocol {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace corvantine::protocol
