// Reading Tessary's JSON camera list.

#include "plugin/hub/camera_list.h"

#include <gtest/gtest.h>

namespace {

using corvantine::plugin::CameraList;
using corvantine::plugin::HubCamera;
using corvantine::plugin::HubRole;
using corvantine::plugin::parse_camera_list;

TEST(ParseCameraList, ReadsCamerasAndRolesInOrder) {
    const auto list = parse_camera_list(R"({
        "cameras": [{"id": "ab12", "name": "Main phone", "live": true, "extra": 1},
                    {"id": "cd34", "name": "Side", "live": false}],
        "roles": [{"role": "main", "cameraId": "ab12", "name": "Main phone", "live": true},
                  {"role": "replay"}]})");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->cameras, (std::vector<HubCamera>{{"ab12", "Main phone", true}, {"cd34", "Side", false}}));
    EXPECT_EQ(list->roles, (std::vector<HubRole>{{"main", "ab12", "Main phone", true},
                                                 {"replay", std::nullopt, std::nullopt, false}}));
}

TEST(ParseCameraList, MembersOfTheWrongTypeReadAsMissing) {
    struct Case {
        const char* body;
        CameraList expected;
    };
    const Case cases[] = {
        {"[]", {}},
        {"\"text\"", {}},
        {R"({"cameras": {"id": "x"}, "roles": "none"})", {}},
        {R"({"cameras": [{"id": 7, "name": null, "live": "true"}, 3, [], {"live": 1}]})",
         {{{"", "", false}, {"", "", false}, {"", "", false}, {"", "", false}}, {}}},
        {R"({"roles": [{"role": 1, "cameraId": "", "name": false, "live": true}]})",
         {{}, {{"", std::string(), std::nullopt, true}}}},
    };
    for (const Case& c : cases) {
        const auto list = parse_camera_list(c.body);
        ASSERT_TRUE(list) << c.body << ": " << list.error();
        EXPECT_EQ(*list, c.expected) << c.body;
    }
}

TEST(ParseCameraList, NotJsonGivesTheReadersDescription) {
    for (const char* body : {"", "{", "{\"cameras\": [}", "[] []", "nul"}) {
        const auto list = parse_camera_list(body);
        ASSERT_FALSE(list) << body;
        EXPECT_NE(list.error().find("parse error"), std::string::npos) << list.error();
    }
}

TEST(ParseCameraList, DeepNestingIsReadWithoutExhaustingTheStack) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const auto list = parse_camera_list(deep);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->cameras.empty());
}

}  // namespace
