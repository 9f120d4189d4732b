// Any value of the adapter variable read as an adapter choice agrees with a
// second reader built on std::from_chars: the same kind and number, or both
// refuse it. Every accepted value, written back in its own base with the
// prefix, reads to the same choice.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/decode/d3d11/camera_decoder.h"

using corvantine::plugin::AdapterChoice;
using corvantine::plugin::parse_adapter_choice;

namespace {

std::optional<AdapterChoice> second_reader(std::string_view value) {
    const bool hex = value.size() >= 2 && value[0] == '0' && value[1] == 'x';
    if (hex) value.remove_prefix(2);
    if (!value.empty() && value[0] == '+') value.remove_prefix(1);
    // from_chars takes no sign, and would stop early at a stray character.
    if (value.empty() || value[0] == '-' || value[0] == '+') return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number, hex ? 16 : 10);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return AdapterChoice{hex ? AdapterChoice::Kind::luid : AdapterChoice::Kind::index, number};
}

bool same(const std::optional<AdapterChoice>& a, const std::optional<AdapterChoice>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->kind == b->kind && a->value == b->value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto choice = parse_adapter_choice(value);
    if (!same(choice, second_reader(value))) std::abort();
    if (!choice) return 0;
    char digits[32];
    const bool luid = choice->kind == AdapterChoice::Kind::luid;
    const auto written = std::to_chars(digits, digits + sizeof digits, choice->value, luid ? 16 : 10);
    const std::string again = (luid ? "0x" : "") + std::string(digits, written.ptr);
    if (!same(parse_adapter_choice(again), choice)) std::abort();
    return 0;
}
