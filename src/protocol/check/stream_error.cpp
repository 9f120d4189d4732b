/*
 * Builds a Close payload: code 1002 becomes bytes 0x03 0xEA, followed by the reason's bytes
 * unchanged.
 */
#include "protocol/check/stream_error.h"

namespace corvantine::protocol {

Bytes StreamError::close_payload() const {
    Bytes payload;
    payload.reserve(2 + reason.size());
    payload.push_back(static_cast<std::uint8_t>(close_code >> 8));
    payload.push_back(static_cast<std::uint8_t>(close_code & 0xFF));
    payload.insert(payload.end(), reason.begin(), reason.end());
    return payload;
}

}  // namespace corvantine::protocol
