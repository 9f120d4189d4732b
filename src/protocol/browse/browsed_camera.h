#pragma once
// One camera found on the network: what Direct to OBS needs to dial it.

#include <array>
#include <cstdint>
#include <string>

namespace corvantine::protocol {

struct BrowsedCamera {
    std::string instance_name;  // the DNS-SD instance label, decoded
    std::string camera_id;      // the TXT "id", never empty
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;

    bool operator==(const BrowsedCamera&) const = default;
};

}  // namespace corvantine::protocol
