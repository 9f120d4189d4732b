// Any bytes read as a replay message either fail with a wire error or read to a
// clip order with a valid speed, or to a camera message that writes back stably.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/wire/replay_message.h"

using corvantine::protocol::Bytes;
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
        Bytes first;
        if (!CameraMessage::encode(camera->message, first)) std::abort();
        auto again = CameraMessage::decode(first);
        if (!again) std::abort();
        Bytes second;
        if (!CameraMessage::encode(*again, second)) std::abort();
        if (second != first) std::abort();
    }
    return 0;
}
