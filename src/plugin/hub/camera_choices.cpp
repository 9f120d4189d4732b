#include "plugin/hub/camera_choices.h"

#include <algorithm>
#include <map>

#include "plugin/hub/unicode_lower.h"

namespace corvantine::plugin {

namespace {

struct RoleRow {
    const char* id;
    const char* label;
};

constexpr RoleRow kRoles[] = {{"main", "Main Camera"}, {"replay", "Replay Camera"}, {"roaming", "Roaming Camera"}};

constexpr const char* kSeparator = " \u00B7 ";
constexpr const char* kNotStreaming = " (not streaming)";

struct Candidate {
    std::string id;
    std::string name;
    std::string sort_key;
    std::string suffix;
};

std::string role_entry_label(const RoleRow& row, const CameraList* list) {
    if (list != nullptr) {
        for (const HubRole& role : list->roles) {
            if (role.role != row.id || !role.cameraId) continue;
            if (!role.name) break;
            return std::string(row.label) + kSeparator + *role.name + (role.live ? "" : kNotStreaming);
        }
    }
    return row.label;
}

// The first 8 bytes of the id in ASCII upper case; the whole id when it is
// short or when the cut would split a character.
std::string short_id(const std::string& id) {
    std::string out = id;
    if (id.size() >= 9 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) out.resize(8);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

}  // namespace

std::optional<std::string> role_label(const std::string& role) {
    for (const RoleRow& row : kRoles) {
        if (role == row.id) return row.label;
    }
    return std::nullopt;
}

std::vector<CameraChoice> build_camera_choices(const SourceSettings& settings, const CameraList* list,
                                               const std::vector<DirectPhone>& phones) {
    std::vector<CameraChoice> entries;
    if (!settings.meet.empty() && !settings.day.empty() && !settings.platform.empty()) {
        for (const RoleRow& row : kRoles)
            entries.push_back({role_entry_label(row, list), std::string("role:") + row.id});
    }

    std::vector<Candidate> candidates;
    if (list != nullptr) {
        for (const HubCamera& camera : list->cameras) {
            candidates.push_back(
                {camera.id, camera.name, to_lower_full(camera.name), camera.live ? "" : kNotStreaming});
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
            return a.id < b.id;
        });
    }
    for (const DirectPhone& phone : phones) {
        const bool on_tessary =
            list != nullptr && std::any_of(list->cameras.begin(), list->cameras.end(),
                                           [&](const HubCamera& c) { return c.id == phone.camera_id; });
        if (!on_tessary) candidates.push_back({phone.camera_id, phone.name, to_lower_full(phone.name), " (direct)"});
    }

    std::map<std::string, std::size_t> key_counts;
    for (const Candidate& c : candidates) ++key_counts[c.sort_key];
    for (const Candidate& c : candidates) {
        std::string label =
            key_counts[c.sort_key] == 1 ? c.name + c.suffix : c.name + kSeparator + short_id(c.id) + c.suffix;
        entries.push_back({std::move(label), "camera:" + c.id});
    }

    std::optional<std::string> current;
    if (!settings.role.empty()) {
        current = "role:" + settings.role;
    } else if (!settings.camera.empty()) {
        current = "camera:" + settings.camera;
    }
    if (current) {
        const bool listed =
            std::any_of(entries.begin(), entries.end(), [&](const CameraChoice& e) { return e.value == *current; });
        if (!listed) {
            const auto known = settings.role.empty() ? std::nullopt : role_label(settings.role);
            entries.insert(entries.begin(), {known.value_or("Chosen camera") + " (not on Tessary now)", *current});
        }
    } else if (!entries.empty()) {
        entries.insert(entries.begin(), CameraChoice{});
    }
    return entries;
}

std::pair<std::string, std::string> parse_camera_choice(const std::string& value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) return {};
    const std::string prefix = value.substr(0, colon);
    std::string rest = value.substr(colon + 1);
    if (prefix == "role") return {std::move(rest), ""};
    if (prefix == "camera") return {"", std::move(rest)};
    return {};
}

}  // namespace corvantine::plugin
