#include "protocol/usbmux/plist_value.h"

namespace corvantine::protocol {

PlistValue PlistValue::dict(Pairs pairs) {
    PlistValue value;
    value.kind_ = Kind::Dict;
    for (auto& [key, item] : pairs) value.append(std::move(key), std::move(item));
    return value;
}

PlistValue PlistValue::array(std::vector<PlistValue> items) {
    PlistValue value;
    value.kind_ = Kind::Array;
    value.items_ = std::move(items);
    return value;
}

const PlistValue* PlistValue::get(std::string_view key) const {
    if (kind_ != Kind::Dict) return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) return &items_[i];
    }
    return nullptr;
}

bool PlistValue::operator==(const PlistValue& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && integer_ == other.integer_ && keys_ == other.keys_ &&
           items_ == other.items_;
}

}  // namespace corvantine::protocol
