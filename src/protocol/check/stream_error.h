#pragma once
// Why a camera stream was refused, with the WebSocket close code and reason
// that the receiver closes the link with.

#include <cstdint>
#include <string>

#include "protocol/wire/byte_cursor.h"

namespace corvantine::protocol {

inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseCameraTooOld = 4001;
inline constexpr std::uint16_t kCloseComputerTooOld = 4002;

inline constexpr const char* kExpectedHelloFirst = "expected hello first";
inline constexpr const char* kUpdateCameraApp = "Update Corvantine Camera from the App Store";
inline constexpr const char* kUpdateComputer = "Update Corvantine on the computer";
inline constexpr const char* kHelloSentTwice = "hello sent twice";
inline constexpr const char* kFrameBeforeConfig = "frame before stream-config";
inline constexpr const char* kFrameFromAnotherEpoch = "frame from another epoch";
inline constexpr const char* kSequenceWentBackwards = "sequence number went backwards";

struct StreamError {
    std::string reason;
    std::uint16_t close_code = kCloseProtocolError;

    // A Close frame's payload: the code, big-endian, then the reason.
    Bytes close_payload() const;

    friend bool operator==(const StreamError&, const StreamError&) = default;
};

}  // namespace corvantine::protocol
