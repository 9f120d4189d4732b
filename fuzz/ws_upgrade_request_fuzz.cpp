// A camera's upgrade request head, as read off the socket, through the parser.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/wire/utf8.h"
#include "protocol/ws/ws_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The reader hands over at most the limit and everything up to the blank line.
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > corvantine::protocol::kMaxHeadBytes + 1) return 0;
    const std::string head = corvantine::protocol::utf8_lossy(raw.substr(0, end + 4));
    auto request = corvantine::protocol::parse_upgrade_request(head);
    if (request) {
        if (request->path.size() + 13 > head.size()) std::abort();
        (void)corvantine::protocol::ws_accept_value(request->key);
    }
    return 0;
}
