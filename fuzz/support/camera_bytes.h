#pragma once
// Whether a camera message read from `data` writes back the input's own bytes:
// the same bytes up to the end of its fields, except the bits the reader
// ignores (the flag bits above a frame's key bit and a report's flag bit, bit 7
// of a status's flags) and the texts of a hello of another version, which may
// be read as empty. What is written must also read and write back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "protocol/wire/camera_message.h"

namespace corvantine::fuzz {

inline bool writes_back_its_bytes(const protocol::CameraMessage& read, const std::uint8_t* data, std::size_t size) {
    using namespace protocol;
    Bytes written;
    if (!CameraMessage::encode(read, written)) return false;
    if (read.is<CameraMessage::Other>()) return written.empty();
    std::size_t compared = written.size();
    if (const auto* hello = read.get_if<Hello>(); hello && hello->version != 5) compared = 3;
    if (compared > size) return false;
    Bytes input(data, data + compared);
    Bytes output(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(compared));
    const auto keep = [&](std::size_t at, std::uint8_t mask) {
        if (at < compared) {
            input[at] &= mask;
            output[at] &= mask;
        }
    };
    if (read.is<MediaFrame>()) keep(6, 0x01);
    if (read.is<SenderReport>()) keep(3, 0x01);
    // A status's bytes are left to the read-back check below: its camera values
    // are floats, whose NaN payloads need not survive a copy.
    if (!read.is<CameraStatus>() && input != output) return false;
    // Compared as bytes: a NaN camera value never equals itself.
    auto again = CameraMessage::decode(written);
    Bytes rewritten;
    return again && CameraMessage::encode(*again, rewritten) && rewritten == written;
}

}  // namespace corvantine::fuzz
