// Any bytes read as a camera message either fail with a wire error or read to a
// message that writes back the input's own bytes (see support/camera_bytes.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/wire/camera_message.h"
#include "support/camera_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = corvantine::protocol::CameraMessage::decode({data, size});
    if (read && !corvantine::fuzz::writes_back_its_bytes(*read, data, size)) std::abort();
    return 0;
}
