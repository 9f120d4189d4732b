// The camera source's status text: the first rule that applies wins.

#include "plugin/source/camera_status.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvantine::plugin {
namespace {

// Builds the settings a case chooses from; an empty role and camera means nothing is chosen, and a
// meet is given only where a case turns on it.
CameraSettings choose(std::string role, std::string camera, std::string meet = "") {
    CameraSettings s;
    s.role = std::move(role);
    s.camera = std::move(camera);
    s.meet = std::move(meet);
    return s;
}

CameraListSnapshot listed(CameraList list, std::vector<DirectPhone> phones = {}) {
    return {std::move(list), std::move(phones)};
}

// The snapshot holds the failure text in place of a camera list, with no phones, so the case takes
// the failed-list path.
CameraListSnapshot failed(std::string text) { return {std::move(text), {}}; }

// A null error or Allow name leaves that field unset, as for a connection that has neither.
ConnectionStatus with(bool recent, const char* error = nullptr, const char* allow = nullptr, bool failing = false) {
    ConnectionStatus c;
    c.recent = recent;
    if (error) c.error = std::make_shared<const std::string>(error);
    if (allow) c.allow_pending = std::make_shared<const std::string>(allow);
    c.hub_failing = failing;
    return c;
}

// One row per rule: `what` names the case in a failure message, and `text` is the status the rule
// must give.
struct StatusCase {
    const char* what;
    CameraSettings settings;
    std::optional<CameraListSnapshot> snapshot;
    ConnectionStatus connection;
    std::string text;
};

TEST(CameraStatusText, FirstRuleThatAppliesWins) {
    // Role "main" has a first record with no camera and a later one naming c1 as "Gym main";
    // "replay" and "roaming" have a camera but no usable name. Camera c2's listed name is empty,
    // so its phone's name is used.
    const CameraList gym{{{"c1", "Gym", true}, {"c2", "", false}},
                         {{"main", std::nullopt, std::nullopt, false},
                          {"main", "c1", "Gym main", true},
                          {"replay", "c2", std::nullopt, false},
                          {"roaming", "c3", "", false}}};
    // The rows run from the strongest rule down: nothing chosen, live, error, Allow, then an
    // unanswering hub, where a meet chooses "Tessary isn't answering" over "Waiting for the
    // camera", then the names.
    const StatusCase cases[] = {
        {"nothing chosen, even when live", choose("", "", "m"), std::nullopt, with(true, "gone"), "No camera chosen"},
        {"live over an error", choose("main", ""), std::nullopt, with(true, "gone", "Pixel", true), "Live"},
        {"error over Allow", choose("", "c1"), std::nullopt, with(false, "phone went away", "Pixel"),
         "phone went away"},
        {"Allow over Tessary failing", choose("", "c1", "m"), failed("x"), with(false, nullptr, "Pixel 7", true),
         "Waiting for Allow on Pixel 7"},
        {"list failed with a meet", choose("main", "", "m"), failed("Tessary is not answering: refused"), with(false),
         "Tessary isn't answering"},
        {"hub failing with a meet", choose("", "c1", "m"), std::nullopt, with(false, nullptr, nullptr, true),
         "Tessary isn't answering"},
        {"hub failing with neither hub, key nor meet", choose("", "c1"), std::nullopt,
         with(false, nullptr, nullptr, true), "Waiting for the camera"},
        {"list failed with neither hub, key nor meet", choose("main", ""), failed("x"), with(false),
         "Waiting for the camera"},
        {"role named by its first record with a camera", choose("main", "c9"), listed(gym), with(false),
         "Waiting for Gym main"},
        {"role record without a name", choose("replay", ""), listed(gym), with(false), "Waiting for the camera"},
        {"role record with an empty name", choose("roaming", ""), listed(gym), with(false),
         "Waiting for the camera"},
        {"no record with a camera", choose("other", ""), listed(gym), with(false), "No camera has this role"},
        {"role without a list", choose("main", ""), std::nullopt, with(false), "Waiting for the camera"},
        {"camera named by Tessary", choose("", "c1"), listed(gym, {{"c1", "Phone"}}), with(false), "Waiting for Gym"},
        {"empty Tessary name falls to the phone", choose("", "c2"), listed(gym, {{"c2", "Pixel"}}), with(false),
         "Waiting for Pixel"},
        {"camera only a phone knows", choose("", "c5"), listed({}, {{"c5", "Direct"}}), with(false),
         "Waiting for Direct"},
        {"camera nobody knows", choose("", "c5"), listed(gym), with(false), "Waiting for the camera"},
    };
    // A case without a snapshot passes nullptr, which tests the path with no list fetched yet.
    for (const StatusCase& c : cases) {
        EXPECT_EQ(camera_status_text(c.settings, c.snapshot ? &*c.snapshot : nullptr, c.connection), c.text)
            << c.what;
    }
}

TEST(CameraStatusText, RecentMeansShownLessThanOneSecondAgo) {
    ConnectionStatus c;
    EXPECT_FALSE(shown_recently(c, 5));
    // Traced from 1'000'000: 1'999'999 is still recent and 2'000'000 is not, so the window is half
    // open and a million units long.
    c.last_shown = 1'000'000;
    EXPECT_TRUE(shown_recently(c, 1'000'000));
    EXPECT_TRUE(shown_recently(c, 1'999'999));
    EXPECT_FALSE(shown_recently(c, 2'000'000));
}

}  // namespace
}  // namespace corvantine::plugin
