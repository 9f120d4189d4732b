#pragma once
// What the DNS-SD callbacks and the browser's owner tell the browse thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/browse/event_channel.h"

namespace corvantine::protocol {

// A resolve's answer: the instance's IPv4 address, port and TXT "id".
struct Resolution {
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;
    std::optional<std::string> camera_id;
};

struct PtrRecord {
    bool lost;              // its TTL was 0
    std::string full_name;  // as the record gave it
};
struct BrowseEnded {};
struct Resolved {
    std::uint64_t request_id;
    std::optional<Resolution> result;  // nothing: the resolve failed
};
struct Stop {};

using BrowseEvent = std::variant<PtrRecord, BrowseEnded, Resolved, Stop>;
using BrowseEvents = EventChannel<BrowseEvent>;

}  // namespace corvantine::protocol
