#include "plugin/source/watch_camera.h"

#include <obs-module.h>

#include "plugin/hub/hub_address.h"
#include "plugin/hub/query.h"
#include "plugin/lib/log.h"

namespace corvantine::plugin {

namespace {
constexpr std::uint64_t kReadBudgetUs = 1'000'000;
}

std::optional<WatchFailure> watch_camera(CameraState& state, const CameraSettings& settings,
                                         std::uint64_t generation, const std::string& /*folder*/,
                                         ConnectionStatus& connection) {
    // Mistakes in the settings are found before dialing, so they never read as Tessary failing.
    if (auto header = camera_key_header(settings); !header) return WatchFailure{std::move(header.error()), false};
    auto url = watch_url(settings, settings.sound);
    if (!url) return WatchFailure{std::move(url.error()), false};

    auto connected = connect_and_register(state.slot_owner(), *url, settings.key, generation);
    if (!connected) return WatchFailure{std::move(connected.error()), true};
    if (!*connected) return std::nullopt;
    HubSocket& hub = **connected;

    log_to_obs(LOG_INFO, watch_name(settings) + ": watching on Tessary");
    update_camera_list(state, settings, generation);
    connection.hub_failing = false;
    publish_camera_status(state, settings, generation, connection);

    while (!state.outdated(generation)) {
        auto message = read_hub_message(hub, kReadBudgetUs);
        if (!message) return WatchFailure{std::move(message.error()), true};
    }
    return std::nullopt;
}

}  // namespace corvantine::plugin
