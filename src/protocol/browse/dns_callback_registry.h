#pragma once
// The process-wide table through which DNS-SD callbacks find their browse
// thread: a request's context is a number, never a pointer, so a callback that
// comes after its request was given up finds nothing.

#include <cstdint>

#include "protocol/browse/browse_event.h"

namespace corvantine::protocol {

// A new id, never used before in this process, that sends to `sender`.
std::uint64_t register_dns_callback(const BrowseEvents::Sender& sender);

void remove_dns_callback(std::uint64_t id);

// Sends on the channel registered under `id`; dropped when there is none.
void send_dns_event(std::uint64_t id, BrowseEvent event);

}  // namespace corvantine::protocol
