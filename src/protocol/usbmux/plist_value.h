#pragma once
// A property list as the USB multiplexer service writes it: the few element
// kinds the client reads, everything else kept as an opaque Other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvantine::protocol {

struct PlistValue {
    struct Other {
        bool operator==(const Other&) const = default;
    };
    // Pairs in document order; a key may occur more than once.
    using Dict = std::vector<std::pair<std::string, PlistValue>>;
    using Array = std::vector<PlistValue>;

    std::variant<Dict, Array, std::string, std::uint64_t, Other> value;

    // The value of the first pair whose key is `key` byte for byte; nothing
    // when none matches or this is not a Dict.
    const PlistValue* get(std::string_view key) const;

    const Dict* as_dict() const { return std::get_if<Dict>(&value); }
    const Array* as_array() const { return std::get_if<Array>(&value); }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    const std::uint64_t* as_integer() const { return std::get_if<std::uint64_t>(&value); }
    bool is_other() const { return std::holds_alternative<Other>(value); }

    bool operator==(const PlistValue&) const = default;
};

}  // namespace corvantine::protocol
