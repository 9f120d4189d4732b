#include "plugin/hub/camera_list.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvantine::plugin {

namespace {

using nlohmann::json;

const json* member(const json& element, const char* key) {
    if (!element.is_object()) return nullptr;
    const auto found = element.find(key);
    return found == element.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& element, const char* key) {
    const json* value = member(element, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool live_member(const json& element) {
    const json* value = member(element, "live");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

const json* array_member(const json& top, const char* key) {
    const json* value = member(top, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

// The deepest nesting of arrays and objects, brackets inside strings not counted.
bool nests_within(std::string_view body, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The body without the elements of the top object's "cameras" and "roles"
// arrays past the limit, and how many each lost; nothing when none is that
// long. One pass over the bytes, so that a huge list costs no JSON reading of
// the entries nobody keeps. The elements left out are not checked for JSON
// syntax; what is kept is read in full.
struct TrimmedBody {
    std::string body;
    std::size_t left_out[2] = {0, 0};  // cameras, roles
};

std::optional<TrimmedBody> trim_long_lists(std::string_view body, std::size_t limit) {
    TrimmedBody trimmed;
    std::size_t depth = 0;
    bool in_string = false;
    bool expect_key = false;
    bool key = false;
    std::size_t key_start = 0;
    std::string_view last_key;
    int which = -1;           // the list whose array is open at depth 2
    std::size_t commas = 0;   // its elements ended so far
    bool omitting = false;
    std::size_t omit_from = 0;
    std::size_t copied_to = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
                if (key) last_key = body.substr(key_start, i - key_start);
                key = false;
            }
        } else if (c == '"') {
            in_string = true;
            key = depth == 1 && expect_key;
            key_start = i + 1;
            expect_key = false;
        } else if (c == '[' || c == '{') {
            if (depth == 1 && c == '[' && which < 0) {
                which = last_key == "cameras" ? 0 : last_key == "roles" ? 1 : -1;
                commas = 0;
            }
            ++depth;
            if (depth == 1 && c == '{') expect_key = true;
        } else if (c == ']' || c == '}') {
            if (depth == 2 && which >= 0) {
                if (omitting) {
                    trimmed.body.append(body.substr(copied_to, omit_from - copied_to));
                    copied_to = i;
                    omitting = false;
                }
                which = -1;
            }
            if (depth > 0) --depth;
        } else if (c == ',') {
            if (depth == 1) expect_key = true;
            if (depth == 2 && which >= 0) {
                ++commas;
                if (omitting) {
                    ++trimmed.left_out[which];
                } else if (commas >= limit) {
                    // Another element follows the last one kept: it and the rest go.
                    omitting = true;
                    omit_from = i;
                    ++trimmed.left_out[which];
                }
            }
        }
    }
    if (trimmed.left_out[0] == 0 && trimmed.left_out[1] == 0) return std::nullopt;
    // An array left open loses the rest too; the reader then finds the body cut short, as it was.
    trimmed.body.append(omitting ? body.substr(copied_to, omit_from - copied_to) : body.substr(copied_to));
    return trimmed;
}

}  // namespace

Result<CameraList, std::string> parse_camera_list(std::string_view body) {
    if (!nests_within(body, kCameraListNestingLimit)) return fail(std::string(kCameraListTooDeep));
    CameraList list;
    std::optional<TrimmedBody> trimmed = trim_long_lists(body, kCameraListEntryLimit);
    if (trimmed) {
        body = trimmed->body;
        list.cameras_left_out = trimmed->left_out[0];
        list.roles_left_out = trimmed->left_out[1];
    }
    // Elements of the two lists past the limit that the trim did not see (a
    // name written with escapes, say) are dropped as they are read,
    // so a huge list costs its reading only. The top object's members are at
    // depth 1, the elements of its arrays at depth 2.
    std::string member_name;
    std::size_t kept[2] = {0, 0};
    std::size_t* left_out[2] = {&list.cameras_left_out, &list.roles_left_out};
    const auto keep = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
            member_name = parsed.get<std::string>();
            // A member given twice is read as its last value: that one's entries are kept.
            if (member_name == "cameras") kept[0] = 0;
            if (member_name == "roles") kept[1] = 0;
            return true;
        }
        const bool element_read = event == json::parse_event_t::object_end ||
                                  event == json::parse_event_t::array_end || event == json::parse_event_t::value;
        if (depth != 2 || !element_read) return true;
        const int which = member_name == "cameras" ? 0 : member_name == "roles" ? 1 : -1;
        if (which < 0) return true;
        if (kept[which] < kCameraListEntryLimit) {
            ++kept[which];
            return true;
        }
        ++*left_out[which];
        return false;
    };
    json top;
    try {
        top = json::parse(body, keep);
    } catch (const json::exception& error) {
        return fail(std::string(error.what()));
    }
    if (const json* cameras = array_member(top, "cameras")) {
        for (const json& element : *cameras) {
            list.cameras.push_back({string_member(element, "id").value_or(""),
                                    string_member(element, "name").value_or(""), live_member(element)});
        }
    }
    if (const json* roles = array_member(top, "roles")) {
        for (const json& element : *roles) {
            list.roles.push_back({string_member(element, "role").value_or(""), string_member(element, "cameraId"),
                                  string_member(element, "name"), live_member(element)});
        }
    }
    return list;
}

}  // namespace corvantine::plugin
