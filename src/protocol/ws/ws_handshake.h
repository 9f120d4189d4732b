#pragma once
// The WebSocket upgrade in both roles, with the identity headers of the
// camera links. Every failure ends the attempt; nothing is retried here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/ws/http_head.h"
#include "protocol/ws/io_error.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

// What Direct to OBS writes, instead of an answer, to a phone it turns away.
inline constexpr std::string_view kWsRefusal = "HTTP/1.1 503 Service Unavailable\r\n\r\n";

struct PeerIdentity {
    std::string name;  // percent-decoded
    std::string id;
};

struct UpgradeRequest {
    std::string path;
    std::string key;                    // Sec-WebSocket-Key, unchecked
    std::optional<PeerIdentity> camera;  // corvantine-camera and corvantine-camera-id
};

// What a 101 answer said about the peer.
struct AnswerIdentity {
    std::optional<PeerIdentity> obs;  // corvantine-obs and corvantine-obs-id
    std::optional<std::string> hub_name;  // corvantine-hub, raw
    std::optional<std::string> hub_id;    // corvantine-hub-id, raw
};

struct UpgradeAnswer : AnswerIdentity {
    Socket socket;  // connected and upgraded
};

// Base64 of SHA-1 of the key followed by RFC 6455's GUID.
std::string ws_accept_value(std::string_view key);

// Base64 of the 64-bit seed written twice, little-endian.
std::string ws_key_from_seed(std::uint64_t seed);

// The client's request, as one piece.
std::string build_upgrade_request(std::string_view host, std::string_view path, std::string_view key,
                                  std::span<const HttpHeader> extra_headers);

// Checks a 101 answer's head against the key that was sent.
Result<AnswerIdentity, IoError> check_upgrade_answer(std::string_view head, std::string_view key);

// The status line of an answer that refused the upgrade, from the failure
// check_upgrade_answer gave; nothing for every other failure.
std::optional<std::string_view> refused_status_line(const IoError& error);

// Reads a camera's request head.
Result<UpgradeRequest, IoError> parse_upgrade_request(std::string_view head);

// Dials "ws://host:port/path" within timeout (each of connect and handshake).
Result<UpgradeAnswer, IoError> connect_hub(std::string_view url, std::chrono::milliseconds timeout,
                                           std::uint64_t key_seed, std::span<const HttpHeader> extra_headers);

// The client's handshake on a connected socket, which it owns from here on and
// closes on failure. The write time-out stays set afterwards.
Result<UpgradeAnswer, IoError> ws_client_handshake(Socket socket, std::string_view host, std::string_view path,
                                                   std::chrono::milliseconds timeout, std::uint64_t key_seed,
                                                   std::span<const HttpHeader> extra_headers);

// The server's side: the camera's request, then the 101 answer. The caller
// sets the write time-out before answering.
Result<UpgradeRequest, IoError> read_ws_upgrade_request(const Socket& stream, std::chrono::milliseconds timeout);
Result<void, IoError> send_ws_upgrade_answer(const Socket& stream, std::string_view request_key,
                                             std::span<const HttpHeader> extra_headers);

}  // namespace corvantine::protocol
