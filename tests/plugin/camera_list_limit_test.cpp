// A camera list far longer than a venue's: only its first entries are kept, so
// that building the properties on OBS's interface thread stays cheap, and the
// log says that the rest were left out.

#include <gtest/gtest.h>
#include <obs-module.h>

#include <nlohmann/json.hpp>
#include <string>

#include "obs_host.h"
#include "plugin/hub/camera_list.h"
#include "source_settings.h"
#include "standin_process.h"

namespace {

using corvantine::plugin::kCameraListEntryLimit;
using corvantine::plugin::parse_camera_list;
using corvantine::test::ObsHost;
using corvantine::test::StandinProcess;
using nlohmann::json;

// `cameras` cameras c0, c1, ... named "Phone N", and `roles` roles of the role table's ids;
// `rich`: names and members that hold the characters that structure JSON.
std::string list_body(std::size_t cameras, std::size_t roles, bool rich = true) {
    json body = {{"cameras", json::array()}, {"roles", json::array()}};
    for (std::size_t i = 0; i < cameras; ++i) {
        if (!rich) {
            body["cameras"].push_back({{"id", "c" + std::to_string(i)}, {"name", "Phone " + std::to_string(i)}, {"live", true}});
            continue;
        }
        body["cameras"].push_back({{"id", "c" + std::to_string(i)},
                                   {"name", "Phone " + std::to_string(i) + ", [a] {b} \"c\" \\"},
                                   {"live", true},
                                   {"extra", {{"lenses", {1, 2, {{"x", "]"}}}}}}});
    }
    for (std::size_t i = 0; i < roles; ++i) {
        body["roles"].push_back({{"role", i == 0 ? "main" : "r" + std::to_string(i)}, {"cameraId", "c0"}, {"live", true}});
    }
    return body.dump();
}

TEST(CameraListLimit, KeepsTheFirstEntriesOfEachListAndCountsTheRest) {
    struct Case {
        std::size_t cameras, roles;
    };
    // Thousands of entries show the bound; the camera list benchmark times a far longer list.
    const Case cases[] = {{kCameraListEntryLimit, 3},
                          {kCameraListEntryLimit + 1, kCameraListEntryLimit + 7},
                          {3 * kCameraListEntryLimit, 0}};
    for (const Case& c : cases) {
        const auto list = parse_camera_list(list_body(c.cameras, c.roles));
        ASSERT_TRUE(list) << list.error();
        const std::size_t kept_cameras = std::min(c.cameras, kCameraListEntryLimit);
        ASSERT_EQ(list->cameras.size(), kept_cameras) << c.cameras;
        EXPECT_EQ(list->cameras_left_out, c.cameras - kept_cameras);
        EXPECT_EQ(list->cameras.front().id, "c0");
        EXPECT_EQ(list->cameras.back().id, "c" + std::to_string(kept_cameras - 1)) << "the first ones, in order";
        EXPECT_EQ(list->roles.size(), std::min(c.roles, kCameraListEntryLimit));
        EXPECT_EQ(list->roles_left_out, c.roles - list->roles.size());
        EXPECT_EQ(list->cameras[1].name, "Phone 1, [a] {b} \"c\" \\");
        // The same list under a member name written with an escape is bounded all the same.
        std::string escaped = list_body(c.cameras, 0);
        escaped.replace(escaped.find("\"cameras\""), 9, "\"\\u0063ameras\"");
        const auto same = parse_camera_list(escaped);
        ASSERT_TRUE(same) << same.error();
        EXPECT_EQ(same->cameras, list->cameras);
        EXPECT_EQ(same->cameras_left_out, list->cameras_left_out);
    }
    // A list given twice is read as its last value, all of whose entries within the bound are kept.
    std::string first = R"({"cameras": [1)";
    for (std::size_t i = 1; i < kCameraListEntryLimit - 100; ++i) first += ",1";
    const std::string twice = first + "], " + list_body(kCameraListEntryLimit - 100, 0, false).substr(1);
    const auto last = parse_camera_list(twice);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->cameras.size(), kCameraListEntryLimit - 100);
    // Elements that are not objects count as entries too; a member that is not one of the lists is left alone.
    std::string others = R"({"other": [)";
    for (std::size_t i = 0; i < 2 * kCameraListEntryLimit; ++i) others += i == 0 ? "1" : ",1";
    const auto kept = parse_camera_list(others + R"(], "cameras": [1, "x", {"id": "a"}]})");
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->cameras.size(), 3u);
    EXPECT_EQ(kept->cameras[2].id, "a");
    EXPECT_EQ(kept->cameras_left_out, 0u);
}

TEST(CameraListLimit, PropertiesOfAHugeListOfferTheFirstCamerasAndSayTheRestWereLeftOut) {
    ObsHost& host = ObsHost::get();
    ASSERT_NE(host.load_module(), nullptr);
    host.clear_lines();
    // Twenty times the entries kept: how fast a far longer list builds is the
    // camera list benchmark's to show.
    StandinProcess standin(json{{"cameras", {{{"body", list_body(20'000, 0, false)}}}}});
    obs_source_t* source = corvantine::test::create_source("corvantine_camera", "camera", {{"hub", standin.hub()}});
    obs_properties_t* props = obs_source_properties(source);
    obs_property_t* pick = obs_properties_get(props, "pick");
    // The blank entry, then the kept cameras.
    EXPECT_EQ(obs_property_list_item_count(pick), kCameraListEntryLimit + 1);
    obs_properties_destroy(props);
    EXPECT_EQ(host.lines_containing("Tessary listed 20000 cameras and 0 roles; the first 1000 of each are offered "
                                    "and the rest were left out")
                  .size(),
              1u);
    ObsHost::release_and_wait(source);
}

}  // namespace
