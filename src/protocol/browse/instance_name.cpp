/*
 * Strips the DNS-SD suffix from a full instance name and undoes its escapes, so
 * "Cam\032A._x._tcp.local." with type "_x._tcp" yields "Cam A". Suffix matching folds ASCII case
 * only, and the decoded label must be non-empty, well-formed UTF-8.
 */
#include "protocol/browse/instance_name.h"

#include "protocol/wire/utf8.h"

namespace corvantine::protocol {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (ascii_lower(tail[i]) != ascii_lower(suffix[i])) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_valid_utf8_label(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = utf8_step(text, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

}  // namespace

std::optional<std::string> instance_name_from_dns(std::string_view full_name, std::string_view service_type) {
    if (!full_name.empty() && full_name.back() == '.') full_name.remove_suffix(1);
    std::string suffix;
    // Seven covers the leading dot and ".local".
    suffix.reserve(service_type.size() + 7);
    suffix.append(".").append(service_type).append(".local");
    if (!ends_with_ignoring_case(full_name, suffix)) return std::nullopt;
    const std::string_view raw = full_name.substr(0, full_name.size() - suffix.size());
    std::string label;
    for (std::size_t at = 0; at < raw.size();) {
        if (raw[at] != '\\') {
            label += raw[at++];
            continue;
        }
        // A backslash that ends the label has nothing to escape and is kept as it is.
        if (at + 1 == raw.size()) {
            label += '\\';
            break;
        }
        // Three decimal digits after the backslash, all inside the label, name one byte: \032 is
        // 32, a space, while \256 and above refuse the whole name.
        if (at + 3 < raw.size() && is_digit(raw[at + 1]) && is_digit(raw[at + 2]) && is_digit(raw[at + 3])) {
            const int value = (raw[at + 1] - '0') * 100 + (raw[at + 2] - '0') * 10 + (raw[at + 3] - '0');
            if (value > 255) return std::nullopt;
            label += static_cast<char>(value);
            at += 4;
            continue;
        }
        // Any other escaped character stands for itself, so "\." gives a dot that belongs to the
        // label.
        label += raw[at + 1];
        at += 2;
    }
    if (label.empty() || !is_valid_utf8_label(label)) return std::nullopt;
    return label;
}

}  // namespace corvantine::protocol
