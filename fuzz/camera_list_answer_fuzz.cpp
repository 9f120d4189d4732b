// Tessary's camera list answer, from the raw bytes of the HTTP answer to the
// "pick" entries built from it (names pass through the sort key's lower-casing).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugin/hub/camera_choices.h"
#include "plugin/hub/camera_list.h"
#include "plugin/hub/fetch_camera_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto list = corvantine::plugin::read_camera_list_answer(answer);
    if (list) {
        // However long the answer, only the first entries of each list are kept.
        if (list->cameras.size() > corvantine::plugin::kCameraListEntryLimit ||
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
