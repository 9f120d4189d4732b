#include <algorithm>
#include <cstring>

#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {

void build_ws_frame(std::vector<std::uint8_t>& scratch, std::uint8_t opcode, WsPayloadParts parts,
                    const std::optional<WsMaskKey>& mask) {
    std::uint64_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::uint8_t header[14];
    std::size_t header_length = 0;
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    header[header_length++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    if (total < 126) {
        header[header_length++] = static_cast<std::uint8_t>(mask_bit | total);
    } else if (total <= 0xFFFF) {
        header[header_length++] = static_cast<std::uint8_t>(mask_bit | 126);
        header[header_length++] = static_cast<std::uint8_t>(total >> 8);
        header[header_length++] = static_cast<std::uint8_t>(total);
    } else {
        header[header_length++] = static_cast<std::uint8_t>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) header[header_length++] = static_cast<std::uint8_t>(total >> shift);
    }
    if (mask) {
        std::copy(mask->begin(), mask->end(), header + header_length);
        header_length += 4;
    }
    // Every byte is written below, so a warm array of the same size is not
    // cleared first: only growth is filled.
    scratch.resize(header_length + total);
    std::copy(header, header + header_length, scratch.data());
    std::uint8_t* out = scratch.data() + header_length;
    std::size_t offset = 0;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (mask) {
            // The key runs on across parts: byte i of the payload takes key[i % 4].
            const WsMaskKey& k = *mask;
            const WsMaskKey rotated = {k[offset % 4], k[(offset + 1) % 4], k[(offset + 2) % 4], k[(offset + 3) % 4]};
            ws_mask_copy(out + offset, part.data(), part.size(), rotated);
        } else {
            std::memcpy(out + offset, part.data(), part.size());
        }
        offset += part.size();
    }
}

Result<void, IoError> send_ws_frame(const Socket& target, std::uint8_t opcode, WsPayloadParts parts,
                                    const std::optional<WsMaskKey>& mask, std::vector<std::uint8_t>& scratch) {
    build_ws_frame(scratch, opcode, parts, mask);
    return target.write_all(scratch);
}

Result<void, IoError> send_ws_frame(const Socket& target, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                    const std::optional<WsMaskKey>& mask, std::vector<std::uint8_t>& scratch) {
    const std::span<const std::uint8_t> parts[] = {payload};
    return send_ws_frame(target, opcode, parts, mask, scratch);
}

}  // namespace corvantine::protocol
