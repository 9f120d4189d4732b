#include "plugin/socket/message_scan.h"

namespace corvantine::plugin {

MessageScan scan_ws_message(const std::uint8_t* data, std::size_t start, std::size_t from, std::size_t end,
                            std::uint64_t before) {
    std::size_t pos = from;
    for (;;) {
        if (end - pos < 2) return {MessageScan::Incomplete, pos, 0};
        const std::uint8_t first = data[pos];
        const std::uint8_t second = data[pos + 1];
        std::size_t header = 2;
        std::uint64_t length = second & 0x7F;
        if (length == 126) {
            header += 2;
            if (end - pos < header) return {MessageScan::Incomplete, pos, 0};
            length = (static_cast<std::uint64_t>(data[pos + 2]) << 8) | data[pos + 3];
        } else if (length == 127) {
            header += 8;
            if (end - pos < header) return {MessageScan::Incomplete, pos, 0};
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | data[pos + 2 + i];
        }
        if (second & 0x80) header += 4;
        // Compared piece by piece, so that a length near 2^64 cannot wrap.
        const std::uint64_t counted = before + (pos - start) + header;
        if (length > kHubMessageFrameLimit || counted > kHubMessageFrameLimit ||
            counted + length > kHubMessageFrameLimit) {
            return {MessageScan::TooLong, pos, 0};
        }
        const std::size_t frame_end = pos + header + static_cast<std::size_t>(length);
        if (frame_end > end) return {MessageScan::Incomplete, pos, 0};
        if (first & 0x88) return {MessageScan::Complete, frame_end, pos};
        pos = frame_end;
    }
}

}  // namespace corvantine::plugin
