// Any bytes read as a replay message either fail with a wire error or read to a
// clip order with a valid speed, or to a camera message that writes back the
// input's own bytes (see support/camera_bytes.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/wire/replay_message.h"
#include "support/camera_bytes.h"

using corvantine::protocol::CameraMessage;
using corvantine::protocol::ReplayMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = ReplayMessage::decode({data, size});
    if (!read) return 0;
    if (const auto* start = read->get_if<ReplayMessage::ClipStart>()) {
        if (start->speed_percent < 1 || start->speed_percent > 100) std::abort();
    }
    if (const auto* camera = read->get_if<ReplayMessage::Camera>()) {
        if (camera->message.is<CameraMessage::Other>()) std::abort();
        if (!corvantine::fuzz::writes_back_its_bytes(camera->message, data, size)) std::abort();
    }
    return 0;
}
