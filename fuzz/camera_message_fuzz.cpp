// Any bytes read as a camera message either fail with a wire error or read to a
// message whose bytes, written and read again, are stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/wire/camera_message.h"

using corvantine::protocol::Bytes;
using corvantine::protocol::CameraMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = CameraMessage::decode({data, size});
    if (!read) return 0;
    Bytes first;
    if (!CameraMessage::encode(*read, first)) std::abort();
    // A hello of another version may lack texts, which are written as empty ones.
    if (first.size() > size + 3) std::abort();
    auto again = CameraMessage::decode(first);
    if (read->is<CameraMessage::Other>()) {
        if (!first.empty()) std::abort();
        return 0;
    }
    if (!again) std::abort();
    Bytes second;
    if (!CameraMessage::encode(*again, second)) std::abort();
    if (second != first) std::abort();
    return 0;
}
