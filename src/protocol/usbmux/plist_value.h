#pragma once
// A property list as the USB multiplexer service writes it: the few element
// kinds the client reads, everything else kept as an opaque Other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantine::protocol {

class PlistValue {
public:
    enum class Kind { Dict, Array, String, Integer, Other };
    // Pairs in document order; a key may occur more than once.
    using Pairs = std::vector<std::pair<std::string, PlistValue>>;

    PlistValue() = default;  // Other
    explicit PlistValue(std::string text) : kind_(Kind::String), text_(std::move(text)) {}
    explicit PlistValue(std::uint64_t number) : kind_(Kind::Integer), integer_(number) {}
    static PlistValue dict(Pairs pairs);
    static PlistValue array(std::vector<PlistValue> items);

    Kind kind() const { return kind_; }
    // The value of the first pair whose key is `key` byte for byte; nothing
    // when none matches or this is not a Dict.
    const PlistValue* get(std::string_view key) const;
    const std::string* as_string() const { return kind_ == Kind::String ? &text_ : nullptr; }
    const std::uint64_t* as_integer() const { return kind_ == Kind::Integer ? &integer_ : nullptr; }
    // A Dict's keys (one per item) and a Dict's values or an Array's items.
    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<PlistValue>& items() const { return items_; }

    // Built by the reader, member by member.
    void append(PlistValue item) { items_.push_back(std::move(item)); }
    void append(std::string key, PlistValue item) {
        keys_.push_back(std::move(key));
        items_.push_back(std::move(item));
    }

    bool operator==(const PlistValue& other) const;

private:
    Kind kind_ = Kind::Other;
    std::string text_;
    std::uint64_t integer_ = 0;
    std::vector<std::string> keys_;
    std::vector<PlistValue> items_;
};

}  // namespace corvantine::protocol
