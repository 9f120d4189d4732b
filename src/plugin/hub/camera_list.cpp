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
    json top;
    try {
        top = json::parse(body);
    } catch (const json::exception& error) {
        return fail(std::string(error.what()));
    }
    CameraList list;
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
