#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {

void build_ws_frame(std::vector<std::uint8_t>& scratch, std::uint8_t opcode, WsPayloadParts parts,
                    const std::optional<WsMaskKey>& mask) {
    scratch.clear();
    std::uint64_t total = 0;
    for (const auto& part : parts) total += part.size();
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    scratch.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0F)));
    if (total < 126) {
        scratch.push_back(static_cast<std::uint8_t>(mask_bit | total));
    } else if (total <= 0xFFFF) {
        scratch.push_back(static_cast<std::uint8_t>(mask_bit | 126));
        scratch.push_back(static_cast<std::uint8_t>(total >> 8));
        scratch.push_back(static_cast<std::uint8_t>(total));
    } else {
        scratch.push_back(static_cast<std::uint8_t>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) scratch.push_back(static_cast<std::uint8_t>(total >> shift));
    }
    if (mask) scratch.insert(scratch.end(), mask->begin(), mask->end());
    const std::size_t header = scratch.size();
    scratch.resize(header + total);
    std::uint8_t* out = scratch.data() + header;
    std::size_t offset = 0;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (mask) {
            // The key runs on across parts: byte i of the payload takes key[i % 4].
            const WsMaskKey& k = *mask;
            const WsMaskKey rotated = {k[offset % 4], k[(offset + 1) % 4], k[(offset + 2) % 4], k[(offset + 3) % 4]};
            ws_mask_copy(out + offset, part.data(), part.size(), rotated);
        } else {
            std::copy(part.begin(), part.end(), out + offset);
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
