#pragma once
// Stream epochs: strictly increasing within the process, and following the wall
// clock across restarts.

#include <cstdint>
#include <optional>

namespace corvantine::protocol {

// The epoch after `previous` when the wall clock reads `unix_seconds` (nothing
// when the clock is before 1970).
std::uint32_t epoch_after(std::uint32_t previous, std::optional<std::uint64_t> unix_seconds);

// The process-wide next epoch, under its own lock.
std::uint32_t next_epoch();

}  // namespace corvantine::protocol
