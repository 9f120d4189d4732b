#include <algorithm>
#include <limits>
#include <string>

#include "decoder/d3d11/adapter_info.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/lib/environment.h"

namespace corvantine::plugin {

namespace {

// The value of a hexadecimal or decimal digit, or -1.
int digit_value(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value;
}

// Digits with one optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text, unsigned base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        const int digit = digit_value(c, base);
        if (digit < 0) return std::nullopt;
        if (value > (most - static_cast<unsigned>(digit)) / base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

std::string no_such_adapter(std::string_view value) {
    std::string text(kAdapterVariable);
    text += ' ';
    text += value;
    text += ": no such graphics adapter";
    return text;
}

}  // namespace

std::optional<AdapterChoice> parse_adapter_choice(std::string_view value) {
    if (value.starts_with("0x")) {
        auto luid = parse_number(value.substr(2), 16);
        if (!luid) return std::nullopt;
        return AdapterChoice{AdapterChoice::Kind::luid, *luid};
    }
    auto index = parse_number(value, 10);
    if (!index) return std::nullopt;
    return AdapterChoice{AdapterChoice::Kind::index, *index};
}

Result<std::optional<std::uint64_t>, std::string> adapter_from_environment() {
    const std::wstring name(kAdapterVariable.begin(), kAdapterVariable.end());
    const std::optional<std::string> value = environment_text(name.c_str());
    if (!value) return std::optional<std::uint64_t>();
    const std::optional<AdapterChoice> choice = parse_adapter_choice(*value);
    if (!choice) return fail(no_such_adapter(*value));
    if (choice->kind == AdapterChoice::Kind::luid) return std::optional<std::uint64_t>(choice->value);
    auto adapters = decoder::list_hevc_adapters();
    if (!adapters) return fail(adapters.error().fmt());
    if (choice->value >= adapters->size()) return fail(no_such_adapter(*value));
    return std::optional<std::uint64_t>((*adapters)[static_cast<std::size_t>(choice->value)].luid);
}

bool no_adapter_decodes_hevc() {
    const auto adapters = decoder::list_hevc_adapters();
    return adapters && std::none_of(adapters->begin(), adapters->end(),
                                    [](const decoder::AdapterInfo& a) { return a.decodes; });
}

}  // namespace corvantine::plugin
