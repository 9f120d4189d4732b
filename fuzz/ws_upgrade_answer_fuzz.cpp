// A hub's or an OBS's answer head through the client's checks.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/ws/percent_coding.h"
#include "protocol/wire/utf8.h"
#include "protocol/ws/ws_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > corvantine::protocol::kMaxHeadBytes + 1) return 0;
    const std::string head = corvantine::protocol::utf8_lossy(raw.substr(0, end + 4));
    // The key the seeds' accept values answer.
    auto identity = corvantine::protocol::check_upgrade_answer(head, "dGhlIHNhbXBsZSBub25jZQ==");
    if (identity && identity->obs && !corvantine::protocol::is_valid_id(identity->obs->id)) std::abort();
    return 0;
}
