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

TEST(ParseCameraList, NestingDeeperThan64IsRefusedBeforeReading) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string body;
        bool reads;
    };
    const Case cases[] = {
        {nested(64), true},
        {nested(65), false},
        {"{\"cameras\": " + nested(63) + "}", true},
        {"{\"cameras\": " + nested(64) + "}", false},
        {"[\"" + std::string(1000, '[') + "\", \"\\\"[[[\"]", true},  // brackets inside strings do not count
        {nested(4'000'000), false},  // refused at once, without the reader's time and memory
        {std::string(100, '[') + "}", false},
    };
    for (const Case& c : cases) {
        const auto list = parse_camera_list(c.body);
        EXPECT_EQ(list.has_value(), c.reads) << c.body.substr(0, 80);
        if (!list && c.body.size() > 100) {
            EXPECT_EQ(list.error(), "the camera list is not readable: it nests deeper than 64 levels");
        }
    }
}

}  // namespace
