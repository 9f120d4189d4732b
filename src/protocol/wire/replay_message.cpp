#include "protocol/wire/replay_message.h"

// GCC 12 with sanitizers at -O1 takes the moves of these message variants for
// reads of uninitialised members (a false positive of its variant analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace corvantine::protocol {

namespace {

using DecodedReplayMessage = Result<ReplayMessage, WireError>;

DecodedReplayMessage decode_clip_start(ByteView bytes) {
    if (bytes.size() < 21) return fail(WireError::Truncated);
    const std::uint8_t speed = bytes.size() > 21 ? bytes[21] : 100;
    if (speed < 1 || speed > 100) return fail(WireError::ReplaySpeedOutOfRange);
    return ReplayMessage(ReplayMessage::ClipStart{load_u32(&bytes[1]), load_u64(&bytes[5]), load_u64(&bytes[13]), speed});
}

template <class Order>
DecodedReplayMessage decode_task_order(ByteView bytes) {
    if (bytes.size() < 5) return fail(WireError::Truncated);
    return ReplayMessage(Order{load_u32(&bytes[1])});
}

DecodedReplayMessage decode_camera(ByteView bytes) {
    auto camera = CameraMessage::decode(bytes);
    if (!camera) return fail(camera.error());
    if (camera->is<CameraMessage::Other>()) return ReplayMessage(ReplayMessage::Other{});
    return ReplayMessage(ReplayMessage::Camera{std::move(*camera)});
}

}  // namespace

Result<ReplayMessage, WireError> ReplayMessage::decode(ByteView bytes) {
    if (bytes.empty()) return decode_camera(bytes);
    switch (bytes[0]) {
        case 0xC8: return decode_clip_start(bytes);
        case 0xC9: return decode_task_order<Play>(bytes);
        case 0xCA: return decode_task_order<End>(bytes);
        default: return decode_camera(bytes);
    }
}

}  // namespace corvantine::protocol
