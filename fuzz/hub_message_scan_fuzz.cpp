// Received hub socket bytes, fed in two parts as two receives would bring them:
// the message scan and the frame reader over whatever it finds complete.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugin/socket/hub_socket.h"
#include "plugin/socket/message_scan.h"
#include "protocol/ws/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> buffer(data + 1, data + size);
    const std::size_t split = std::min<std::size_t>(data[0], buffer.size());
    std::size_t read_pos = 0;
    std::size_t scan_pos = 0;
    for (const std::size_t end : {split, buffer.size()}) {
        for (;;) {
            const auto scan = corvantine::plugin::scan_ws_message(buffer.data(), read_pos, scan_pos, end);
            if (scan.state == corvantine::plugin::MessageScan::TooLong) return 0;
            if (scan.state == corvantine::plugin::MessageScan::Incomplete) {
                if (scan.end < read_pos || scan.end > end) __builtin_trap();
                scan_pos = scan.end;
                break;
            }
            std::span<std::uint8_t> cursor(buffer.data() + read_pos, scan.end - read_pos);
            auto message = corvantine::protocol::decode_ws_frames(cursor, corvantine::plugin::kHubMessagePayloadLimit);
            if (!message) return 0;
            read_pos = scan.end - cursor.size();
            scan_pos = read_pos;
        }
    }
    return 0;
}
