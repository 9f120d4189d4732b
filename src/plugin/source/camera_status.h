#pragma once
// What a camera source knows about its connection and its camera list, and the
// rule that turns it into the text of the "status" property.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin/hub/camera_choices.h"
#include "plugin/hub/camera_list.h"
#include "plugin/source/camera_settings.h"

namespace corvantine::plugin {

struct ConnectionStatus {
    // OBS's clock in microseconds when OBS last reported a picture of this source shown.
    std::optional<std::uint64_t> last_shown;
    // The reason no picture comes; cleared when a newer picture is shown.
    std::shared_ptr<const std::string> error;
    // The error as the decoding stage set it, when it did: one that no decoder
    // opening is the decoder's to clear, and only while it is still the error.
    std::shared_ptr<const std::string> decoder_error;
    // The phone on which the user must tap Allow.
    std::shared_ptr<const std::string> allow_pending;
    bool recent = false;       // a picture was shown less than 1 s ago
    bool hub_failing = false;  // the last watch ended with a failure of Tessary
    // With hub failing: what Tessary said when it refused the watch; none when it did not answer.
    std::shared_ptr<const std::string> hub_refusal;
};

// What building the property list learned, kept for the status text.
struct CameraListSnapshot {
    std::variant<CameraList, std::string> tessary;  // the list, or the request's failure
    std::vector<DirectPhone> phones;

    bool list_failed() const { return std::holds_alternative<std::string>(tessary); }
    const CameraList* list() const { return std::get_if<CameraList>(&tessary); }
};

// Under the source's status lock.
struct CameraSourceStatus {
    ConnectionStatus connection;
    std::string text;
    std::optional<CameraListSnapshot> snapshot;
    std::uint64_t generation = 0;
    // The last failure logged for this source, by its worker or by building its
    // properties, as its name and cause: a refused connection that both find is
    // logged once, though the list's line says more than the watch's.
    std::string last_failure;
};

inline constexpr std::uint64_t kRecentUs = 1'000'000;

// A picture shown less than 1 s before now_us.
bool shown_recently(const ConnectionStatus& status, std::uint64_t now_us);

// The first rule that applies: no choice, live, an error, Allow pending,
// Tessary failing, then the waiting texts of the role or the camera.
std::string camera_status_text(const CameraSettings& settings, const CameraListSnapshot* snapshot,
                               const ConnectionStatus& connection);

}  // namespace corvantine::plugin
