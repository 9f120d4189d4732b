#include "protocol/wire/replay_message.h"

namespace corvantine::protocol {

Result<ReplayMessage, WireError> ReplayMessage::decode(ByteView bytes) {
    if (!bytes.empty()) {
        switch (bytes[0]) {
            case 0xC8: {
                if (bytes.size() < 21) return fail(WireError::Truncated);
                const std::uint8_t speed = bytes.size() > 21 ? bytes[21] : 100;
                if (speed < 1 || speed > 100) return fail(WireError::ReplaySpeedOutOfRange);
                return ReplayMessage(ClipStart{load_u32(&bytes[1]), load_u64(&bytes[5]), load_u64(&bytes[13]), speed});
            }
            case 0xC9:
                if (bytes.size() < 5) return fail(WireError::Truncated);
                return ReplayMessage(Play{load_u32(&bytes[1])});
            case 0xCA:
                if (bytes.size() < 5) return fail(WireError::Truncated);
                return ReplayMessage(End{load_u32(&bytes[1])});
            default: break;
        }
    }
    auto camera = CameraMessage::decode(bytes);
    if (!camera) return fail(camera.error());
    if (camera->is<CameraMessage::Other>()) return ReplayMessage(Other{});
    return ReplayMessage(Camera{std::move(*camera)});
}

}  // namespace corvantine::protocol
