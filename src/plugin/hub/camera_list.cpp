#include "plugin/hub/camera_list.h"

#include <nlohmann/json.hpp>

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

}  // namespace

Result<CameraList, std::string> parse_camera_list(std::string_view body) {
    if (!nests_within(body, kCameraListNestingLimit)) return fail(std::string(kCameraListTooDeep));
    CameraList list;
    // Elements of the two lists past the limit are dropped as they are read,
    // so a huge list costs its reading only. The top object's members are at
    // depth 1, the elements of its arrays at depth 2.
    std::string member_name;
    std::size_t kept[2] = {0, 0};
    std::size_t* left_out[2] = {&list.cameras_left_out, &list.roles_left_out};
    const auto keep = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
            member_name = parsed.get<std::string>();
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
