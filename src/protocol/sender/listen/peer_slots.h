#pragma once
// The direct-mode decisions on the sender's state. Every function here
// expects the caller to hold the state's lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/sender/sender_state.h"

namespace corvantine::protocol {

inline constexpr std::uint16_t kCloseWithTessary = 4003;
inline constexpr std::uint16_t kCloseNotAllowed = 4004;

// A Close frame's payload: the code big-endian and the reason of 4003 or 4004.
Bytes close_frame_payload(std::uint16_t code);

// Writes one masked Close with the code without waiting (errors ignored), then
// shuts the socket down both ways. The caller closes it.
void close_with_code(const Socket& socket, std::uint16_t code);

// Refuses the parked and the waiting viewer with 4003.
void reject_pending_peers(SenderState& state);

// A viewer on this computer, offered for streaming.
void offer_loopback_peer(SenderState& state, DialedPeer peer);

// Tessary on this computer dialed the camera: its connection replaces any
// other handed over, and the live connection gives way.
void install_hub_connection(SenderState& state, Socket socket, std::optional<std::string> hub_name);

// Waits at most 250 ms for a live direct peer's connection to end, then cuts
// it. Leaves the lock released.
void retire_direct_peer(SenderState& state, std::unique_lock<std::mutex>& guard);

// Whether a viewer with this id differs from the one streaming or parked.
bool differs_from_paired_id(const SenderState& state, const std::string& id);

// Drops the tracked handle of an ended dialed thread and wakes the writer.
void forget_dialed_socket(SenderState& state, std::uint64_t serial);

}  // namespace corvantine::protocol
