// Any bytes read as a control message either fail with a wire error or read to
// a message that writes back the input's own bytes up to the end of its fields.
// A name read is cleaned as the camera sender cleans it: what is left is a
// piece of the name, at most 63 bytes of UTF-8, and cleaning it again changes
// nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/wire/clean_display_name.h"
#include "protocol/wire/control_message.h"
#include "protocol/wire/text.h"

using corvantine::protocol::Bytes;
using corvantine::protocol::ControlMessage;

namespace {

void check_cleaned_name(const std::string& name) {
    using namespace corvantine::protocol;
    const auto cleaned = clean_display_name(name);
    if (!cleaned) return;
    if (cleaned->empty() || cleaned->size() > kMaxDisplayNameBytes || !is_valid_utf8(*cleaned)) std::abort();
    if (name.find(*cleaned) == std::string::npos) std::abort();
    if (clean_display_name(*cleaned) != cleaned) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = ControlMessage::decode({data, size});
    if (!read) return 0;
    if (const auto* name = read->get_if<ControlMessage::Name>()) check_cleaned_name(name->text);
    const Bytes written = ControlMessage::to_bytes(*read);
    if (read->is<ControlMessage::Other>()) {
        if (!written.empty()) std::abort();
        return 0;
    }
    if (written.size() > size || !std::equal(written.begin(), written.end(), data)) std::abort();
    auto again = ControlMessage::decode(written);
    if (!again || ControlMessage::to_bytes(*again) != written) std::abort();
    return 0;
}
