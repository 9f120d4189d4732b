#pragma once
// The bytes of a text, as a span over it (it must outlive the span).

#include <cstdint>
#include <span>
#include <string_view>

namespace corvantine::test {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvantine::test
