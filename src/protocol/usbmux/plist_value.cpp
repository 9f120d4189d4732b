#include "protocol/usbmux/plist_value.h"

namespace corvantine::protocol {

const PlistValue* PlistValue::get(std::string_view key) const {
    const Dict* dict = as_dict();
    if (dict == nullptr) return nullptr;
    for (const auto& [name, member] : *dict) {
        if (name == key) return &member;
    }
    return nullptr;
}

}  // namespace corvantine::protocol
