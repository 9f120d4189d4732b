#pragma once
// The camera sender's direct mode: the camera listens on a TCP port so that
// viewers can dial it. `camera-sender-listen` accepts, one `camera-sender-dialed`
// per accepted connection upgrades it (the camera is the WebSocket client even
// here) and admits or refuses the viewer, `camera-sender-hub-watch` takes the
// camera back to its paired hub when that answers, and `camera-sender-announce`
// keeps the camera registered by DNS-SD. The listener only fills the sender's
// slots; `camera-sender` streams.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "protocol/sender/sender_state.h"
#include "protocol/sender/sender_types.h"

namespace corvantine::protocol {

inline constexpr std::size_t kMostDialedSockets = 8;
inline constexpr char kCameraServiceType[] = "_corvantine-camera._tcp";

class CameraListener {
public:
    // Starts the listen, hub-watch and (with the announce flag) announce
    // threads; a thread the system will not start is refused with its text,
    // after those already started are stopped.
    static Result<std::unique_ptr<CameraListener>, std::string> spawn(std::shared_ptr<SenderState> state,
                                                                      const SenderConfig& config, std::uint16_t port);

    CameraListener(const CameraListener&) = delete;
    CameraListener& operator=(const CameraListener&) = delete;
    ~CameraListener();

    // Called once `stop` is set in the state. Cuts every dialed socket and
    // slot, joins the listener's threads, and then every dialed thread, each
    // of which ends within its handshake's or peek's time-out. Safe twice.
    void stop();

    struct DialedThreads;

private:
    CameraListener(std::shared_ptr<SenderState> state, std::uint16_t port);

    std::shared_ptr<SenderState> state_;
    std::uint16_t port_;
    std::unique_ptr<DialedThreads> dialed_;
    std::thread listen_;
    std::thread hub_watch_;
    std::thread announce_;
};

}  // namespace corvantine::protocol
