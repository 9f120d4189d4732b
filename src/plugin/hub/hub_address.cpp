#include "plugin/hub/hub_address.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "plugin/hub/code_points.h"

namespace corvantine::plugin {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The port, when the text names one: what follows the last ':' (after the
// ']' of a bracketed IPv6 address).
std::optional<std::string_view> port_part(std::string_view text) {
    const std::size_t bracket = text.starts_with('[') ? text.find(']') : std::string_view::npos;
    const std::size_t from = bracket == std::string_view::npos ? 0 : bracket;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon < from) return std::nullopt;
    return text.substr(colon + 1);
}

// A number outside 1 to 65535, which no TCP port can be; a port that is no
// number is the resolver's to judge.
bool is_number_out_of_port_range(std::string_view port) {
    if (port.empty()) return false;
    std::uint64_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        if (value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value < 1 || value > 65535;
}

bool is_host_port(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        if (c == U'/' || is_control(c) || is_white_space(c)) return false;
    }
    // A port no TCP connection can have is the setting's fault, not a name that did not resolve.
    const auto port = port_part(text);
    return !port || !is_number_out_of_port_range(*port);
}

}  // namespace

std::string quoted_literal(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = next_code_point(text, at);
        switch (c) {
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_control(c)) {
                    char escape[16];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out.append(text, start, at - start);
                }
        }
    }
    out += '"';
    return out;
}

Result<std::string, std::string> hub_host_port(const SourceSettings& settings) {
    const std::string& hub = settings.hub;
    if (hub.empty()) return std::string(kDefaultHubHostPort);
    constexpr std::string_view scheme = "http://";
    if (hub.starts_with(scheme)) {
        std::string_view rest = std::string_view(hub).substr(scheme.size());
        if (rest.ends_with('/')) rest.remove_suffix(1);
        if (is_host_port(rest)) return std::string(rest);
    }
    return fail("the hub " + quoted_literal(hub) + " is not a base URL such as http://192.168.1.20:1432");
}

Result<std::optional<std::pair<std::string, std::string>>, std::string> camera_key_header(
    const SourceSettings& settings) {
    if (settings.key.empty()) return std::optional<std::pair<std::string, std::string>>();
    for (std::size_t at = 0; at < settings.key.size();) {
        if (is_control(next_code_point(settings.key, at)))
            return fail(std::string("the camera key holds a line break"));
    }
    return std::optional(std::pair<std::string, std::string>(kCameraKeyHeader, settings.key));
}

}  // namespace corvantine::plugin
