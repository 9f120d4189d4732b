#pragma once
// The life of the camera sender's connections: `camera-sender` dials the hub,
// introduces the camera, waits for a stream configuration and then writes
// every frame of the connection; `camera-sender-reader` applies what the hub
// sends back.

#include <memory>
#include <optional>
#include <string>

#include "protocol/sender/sender_state.h"
#include "protocol/sender/sender_types.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::protocol {

inline constexpr std::string_view kIngestPath = "/local/camera/v1/ingest";

// Nothing when the answer's identity headers fit the target, else the error.
std::optional<std::string> check_hub_identity(const HubTarget& target, const AnswerIdentity& answer);

// Whether the live pairing still names the hub that was dialed.
bool hub_matches(const HubTarget& target, const HubPairing& pairing);

// The socket send buffer, in bytes, for a target rate in bit/s and the
// connection's smallest round trip.
std::uint32_t send_buffer_bytes(std::uint32_t rate, std::uint32_t smallest_rtt_us);

// The body of `camera-sender`; returns once `stop` is set.
void run_camera_sender(std::shared_ptr<SenderState> state, SenderConfig config);

// The body of `camera-sender-reader`, one per connection.
void run_sender_reader(std::shared_ptr<SenderState> state, Socket socket);

}  // namespace corvantine::protocol
