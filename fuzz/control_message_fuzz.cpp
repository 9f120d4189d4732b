// Any bytes read as a control message either fail with a wire error or read to
// a message whose bytes, written and read again, are stable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/wire/control_message.h"

using corvantine::protocol::Bytes;
using corvantine::protocol::ControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = ControlMessage::decode({data, size});
    if (!read) return 0;
    const Bytes first = ControlMessage::to_bytes(*read);
    if (first.size() > size) std::abort();
    if (read->is<ControlMessage::Other>()) {
        if (!first.empty()) std::abort();
        return 0;
    }
    auto again = ControlMessage::decode(first);
    if (!again || ControlMessage::to_bytes(*again) != first) std::abort();
    return 0;
}
