// The source's setting texts, from the user or from OBS's saved scene: the hub
// address, the key header, the query, the watch URLs and the camera choice.
// Input: seven texts separated by NUL bytes (hub, key, meet, day, platform,
// role, camera). Each result is checked against what it must say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/hub/camera_choices.h"
#include "plugin/hub/hub_address.h"
#include "plugin/hub/query.h"
#include "protocol/ws/percent_coding.h"

using namespace corvantine::plugin;

namespace {

bool is_control_or_space(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// The query's values, percent-decoded, in order; its keys must be `keys`.
std::vector<std::string> query_values(std::string_view query, const std::vector<std::string>& keys) {
    std::vector<std::string> values;
    if (query.empty()) return values;
    if (query.front() != '?') std::abort();
    query.remove_prefix(1);
    for (const std::string& key : keys) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, key.size() + 1) != key + "=") std::abort();
        const std::string_view value = pair.substr(key.size() + 1);
        for (const char c : value) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
            if (!plain) std::abort();
        }
        std::string decoded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%') {
                if (i + 2 >= value.size()) std::abort();
                decoded.push_back(static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(value[i]);
            }
        }
        values.push_back(decoded);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    if (!query.empty()) std::abort();
    return values;
}

// U+0000 to U+001F, U+007F, or U+0080 to U+009F as UTF-8 (C2 80 to C2 9F).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (texts.size() < 7) {
        const std::size_t nul = input.find('\0', start);
        texts.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        start = nul == std::string_view::npos ? input.size() : nul + 1;
    }
    const SourceSettings s{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]};

    // The address rule: what passes is the setting's host:port, with no white
    // space, control character or slash (the Unicode ones are checked by the rule).
    const auto host_port = hub_host_port(s);
    if (host_port) {
        if (s.hub.empty()) {
            if (*host_port != kDefaultHubHostPort) std::abort();
        } else {
            if (host_port->empty() || s.hub.rfind("http://", 0) != 0) std::abort();
            if (s.hub != "http://" + *host_port && s.hub != "http://" + *host_port + "/") std::abort();
            for (const char c : *host_port) {
                if (is_control_or_space(static_cast<unsigned char>(c)) || c == '/') std::abort();
            }
        }
    } else if (host_port.error().find(quoted_literal(s.hub)) == std::string::npos) {
        std::abort();
    }

    const auto header = camera_key_header(s);
    if (header) {
        if (s.key.empty() != !*header) std::abort();
        if (*header && ((*header)->first != kCameraKeyHeader || (*header)->second != s.key)) std::abort();
        if (has_control(s.key)) std::abort();
    } else if (!has_control(s.key)) {
        std::abort();  // refused with no control character in it
    }

    // The query gives back every value.
    const QueryPairs pairs = {{"meetId", s.meet}, {"dayId", s.day}, {"platformId", s.platform}};
    if (query_values(query_string(pairs), {"meetId", "dayId", "platformId"}) !=
        std::vector<std::string>{s.meet, s.day, s.platform}) {
        std::abort();
    }

    for (const bool sound : {false, true}) {
        const auto url = watch_url(s, sound);
        if (!url) continue;
        if (!host_port) std::abort();
        const std::string base = "ws://" + *host_port + "/local/camera/v1/watch";
        if (url->rfind(base, 0) != 0) std::abort();
        const std::string_view query = std::string_view(*url).substr(base.size());
        std::vector<std::string> keys;
        std::vector<std::string> values;
        if (!s.role.empty()) {
            keys = {"meetId", "dayId", "platformId", "role"};
            values = {s.meet, s.day, s.platform, s.role};
        } else {
            if (s.camera.empty()) std::abort();
            keys = {"camera"};
            values = {s.camera};
            if (!s.key.empty() && !s.meet.empty()) {
                keys.push_back("meetId");
                values.push_back(s.meet);
            }
        }
        if (sound) {
            keys.push_back("sound");
            values.push_back("1");
        }
        if (query_values(query, keys) != values) std::abort();
    }
    if (const auto replay = replay_watch_url(s)) {
        const std::string base = "ws://" + *host_port + "/local/camera/v1/replay-watch";
        if (replay->rfind(base, 0) != 0) std::abort();
        if (query_values(std::string_view(*replay).substr(base.size()), {"meetId", "platformId", "speed"}) !=
            std::vector<std::string>{s.meet, s.platform, "1"}) {
            std::abort();
        }
    }

    // A choice read back: at most one side, and "role:"/"camera:" give the rest whole.
    for (const std::string& value : {s.role, "role:" + s.camera, "camera:" + s.role}) {
        const auto [role, camera] = parse_camera_choice(value);
        if (!role.empty() && !camera.empty()) std::abort();
        if (value.rfind("role:", 0) == 0 && role != value.substr(5)) std::abort();
        if (value.rfind("camera:", 0) == 0 && camera != value.substr(7)) std::abort();
    }
    return 0;
}
