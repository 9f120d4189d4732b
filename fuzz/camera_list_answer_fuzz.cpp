// Tessary's camera list answer, from the raw bytes of the HTTP answer to the
// "pick" entries built from it (names pass through the sort key's lower-casing).

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "plugin/hub/camera_choices.h"
#include "plugin/hub/camera_list.h"
#include "plugin/hub/fetch_camera_list.h"

namespace {

const std::string& kept_key(const corvantine::plugin::HubCamera& camera) { return camera.id; }
const std::string& kept_key(const corvantine::plugin::HubRole& role) { return role.role; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto list = corvantine::plugin::read_camera_list_answer(answer);
    if (list) {
        // However long the answer, only the first entries of each list are kept,
        // the same as a full reading of the body gives first.
        const std::string_view body = answer.substr(answer.find("\r\n\r\n") + 4);
        if (nlohmann::json::accept(body)) {
            const nlohmann::json full = nlohmann::json::parse(body);
            const auto first_entries = [&](const char* member, const char* key, const auto& kept) {
                const bool listed = full.is_object() && full.contains(member) && full[member].is_array();
                const std::size_t count = listed ? full[member].size() : 0;
                if (kept.size() != std::min(count, corvantine::plugin::kCameraListEntryLimit)) __builtin_trap();
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    const nlohmann::json& element = full[member][i];
                    const bool named = element.is_object() && element.contains(key) && element[key].is_string();
                    if (kept_key(kept[i]) != (named ? element[key].template get<std::string>() : "")) __builtin_trap();
                }
            };
            first_entries("cameras", "id", list->cameras);
            first_entries("roles", "role", list->roles);
        } else if (list->cameras.size() > corvantine::plugin::kCameraListEntryLimit ||
                   list->roles.size() > corvantine::plugin::kCameraListEntryLimit) {
            __builtin_trap();
        }
        corvantine::plugin::SourceSettings settings;
        settings.meet = "m";
        settings.day = "d";
        settings.platform = "p";
        settings.camera = "c";
        std::vector<corvantine::plugin::DirectPhone> phones;
        for (const auto& camera : list->cameras) phones.push_back({camera.id + "x", camera.name});
        const auto choices = corvantine::plugin::build_camera_choices(settings, &*list, phones);
        if (choices.empty()) __builtin_trap();
    }
    return 0;
}
