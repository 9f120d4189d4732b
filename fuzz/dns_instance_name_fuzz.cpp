// DNS-SD names from the network: whatever comes, an instance label is valid,
// non-empty UTF-8, and writing it again with every byte escaped reads back as
// the same label, in any letter case of the suffix and with or without the
// root's dot.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/browse/instance_name.h"
#include "protocol/wire/utf8.h"

namespace {

constexpr std::string_view kType = "_corvantine-camera._tcp";

[[noreturn]] void broken(const char* what) {
    __builtin_trap();
    (void)what;
}

// Each byte as \DDD, or as a backslash before it, chosen by the byte itself.
std::string escaped(const std::string& label) {
    std::string out;
    for (unsigned char c : label) {
        // A digit after a backslash would start a \DDD escape, so digits take that form.
        if (c % 3 == 0 || (c >= '0' && c <= '9' && c % 3 == 1)) {
            out += '\\';
            out += static_cast<char>('0' + c / 100);
            out += static_cast<char>('0' + c / 10 % 10);
            out += static_cast<char>('0' + c % 10);
        } else if (c == '\\' || c == '.' || c % 3 == 1) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto label = corvantine::protocol::instance_name_from_dns(input, kType);
    if (!label) return 0;
    if (label->empty()) broken("an empty label");
    for (std::size_t at = 0; at < label->size();) {
        const auto step = corvantine::protocol::utf8_step(*label, at);
        if (!step.valid) broken("a label that is not UTF-8");
        at += step.length;
    }
    const std::string again = escaped(*label);
    for (const std::string& full : {again + "." + std::string(kType) + ".local",
                                    again + "._CORVANTINE-camera._TCP.Local."}) {
        const auto read = corvantine::protocol::instance_name_from_dns(full, kType);
        if (!read || *read != *label) broken("an escaped label read back differently");
    }
    return 0;
}
