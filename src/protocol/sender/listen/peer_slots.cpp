/*
 * Fills and empties the sender state's peer slots for the direct-mode listener, whose calls hold
 * the state's lock. Viewers are refused with a WebSocket close frame that carries a code and a
 * reason, then shut down both ways. A hub connection replaces any pending viewers, and a live
 * direct peer is asked to end or is cut.
 */
#include "protocol/sender/listen/peer_slots.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "protocol/sender/mask_keys.h"
#include "protocol/timing/now_us.h"
#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {

namespace {
constexpr auto kRetireGrace = std::chrono::milliseconds(250);
}

Bytes close_frame_payload(std::uint16_t code) {
    std::string_view reason;
    if (code == kCloseWithTessary) reason = "This camera is with Tessary.";
    if (code == kCloseNotAllowed) reason = "Not allowed on the phone.";
    Bytes payload(2 + reason.size());
    // The code goes first, big-endian: 1000 gives 0x03, 0xE8. Then comes the reason, which is
    // empty for codes other than the two named ones.
    payload[0] = static_cast<std::uint8_t>(code >> 8);
    payload[1] = static_cast<std::uint8_t>(code);
    std::copy(reason.begin(), reason.end(), payload.begin() + 2);
    return payload;
}

void close_with_code(const Socket& socket, std::uint16_t code) {
    // The frame is sent only on a non-blocking socket, so a full send buffer cannot hold the
    // caller. The shutdown below happens either way.
    if (socket.set_nonblocking(true)) {
        const Bytes payload = close_frame_payload(code);
        std::vector<std::uint8_t> scratch;
        MaskKeys keys(now_us());
        (void)send_ws_frame(socket, kWsClose, std::span<const std::uint8_t>(payload), keys.next(), scratch);
    }
    (void)socket.shutdown(SD_BOTH);
}

void reject_pending_peers(SenderState& state) {
    for (std::optional<DialedPeer>* slot : {&state.parked_peer, &state.waiting_peer}) {
        if (!*slot) continue;
        // Moved out before the slot is reset, so the peer's destructor does not shut the socket
        // down before the close frame is sent.
        Socket socket = std::move((*slot)->socket);
        slot->reset();
        close_with_code(socket, kCloseWithTessary);
    }
}

void offer_loopback_peer(SenderState& state, DialedPeer peer) {
    // While a local viewer is parked, another local viewer with a different id is ignored.
    if (state.parked_peer && state.parked_peer->local && state.parked_peer->id != peer.id) return;
    if (!state.current_direct_peer()) {
        state.parked_peer = std::move(peer);
        return;
    }
    // If the live direct peer has the same id or is remote, it is asked to end and its handle is
    // cut. The new local viewer is then parked in its place.
    if (state.direct_peer.id == peer.id || !state.direct_peer.local) {
        state.close_request = {CloseRequest::end, 0};
        if (state.shutdown_handle) (void)state.shutdown_handle->shutdown(SD_BOTH);
        state.parked_peer = std::move(peer);
    }
    // Otherwise a local viewer with another id streams: the new one is dropped.
}

void install_hub_connection(SenderState& state, Socket socket, std::optional<std::string> hub_name) {
    state.hub_handover = HubHandover{std::move(socket), std::move(hub_name)};
    if (state.live == LiveConnection::direct) {
        // The writer closes a live direct peer with kCloseWithTessary unless another close is
        // already asked. Without a live direct peer, any live connection's handle is cut instead.
        if (state.close_request.kind == CloseRequest::none) state.close_request = {CloseRequest::code, kCloseWithTessary};
        reject_pending_peers(state);
    } else {
        reject_pending_peers(state);
        if (state.shutdown_handle) (void)state.shutdown_handle->shutdown(SD_BOTH);
    }
}

void retire_direct_peer(SenderState& state, std::unique_lock<std::mutex>& guard) {
    const auto deadline = std::chrono::steady_clock::now() + kRetireGrace;
    const auto live = [&] { return state.live == LiveConnection::direct && state.shutdown_handle.has_value(); };
    // Waits up to 250 ms for the direct connection to end and release its handle, then cuts it.
    // The lock is released on return in every case.
    state.writer_wake.wait_until(guard, deadline, [&] { return !live(); });
    if (live()) (void)state.shutdown_handle->shutdown(SD_BOTH);
    guard.unlock();
}

bool differs_from_paired_id(const SenderState& state, const std::string& id) {
    // True when the id differs from the current direct peer's or from the parked peer's; with
    // neither present, any id passes.
    if (state.current_direct_peer() && state.direct_peer.id != id) return true;
    return state.parked_peer && state.parked_peer->id != id;
}

void forget_dialed_socket(SenderState& state, std::uint64_t serial) {
    auto& tracked = state.tracked_dialed;
    tracked.erase(std::remove_if(tracked.begin(), tracked.end(), [&](const TrackedSocket& t) { return t.serial == serial; }),
                  tracked.end());
    state.writer_wake.notify_all();
}

}  // namespace corvantine::protocol
