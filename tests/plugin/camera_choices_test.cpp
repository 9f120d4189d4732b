// The "pick" list entries, reading a pick back, the waiting text and the sort key's lower-casing.

#include "plugin/hub/camera_choices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/hub/unicode_lower.h"
#include "plugin/hub/waiting_text.h"
#include "support/run_process.h"

namespace {

using corvantine::plugin::build_camera_choices;
using corvantine::plugin::CameraChoice;
using corvantine::plugin::CameraList;
using corvantine::plugin::DirectPhone;
using corvantine::plugin::parse_camera_choice;
using corvantine::plugin::SourceSettings;

using Choices = std::vector<CameraChoice>;

SourceSettings platform_settings() {
    SourceSettings s;
    s.meet = "m";
    s.day = "d";
    s.platform = "p";
    return s;
}

TEST(CameraChoices, RoleEntriesTakeTheNameOfTheFirstRoleRecordWithACamera) {
    CameraList list;
    list.roles = {{"main", std::nullopt, "ignored", true},
                  {"main", "c1", "Gym phone", true},
                  {"main", "c2", "Second", true},
                  {"replay", "c3", "Slow", false},
                  {"roaming", "c4", std::nullopt, true}};
    SourceSettings s = platform_settings();
    s.role = "main";
    EXPECT_EQ(build_camera_choices(s, &list, {}), (Choices{{"Main Camera \u00B7 Gym phone", "role:main"},
                                                           {"Replay Camera \u00B7 Slow (not streaming)", "role:replay"},
                                                           {"Roaming Camera", "role:roaming"}}));
}

TEST(CameraChoices, CamerasSortedByLowerCaseNameThenIdSharedKeysShowTheId) {
    CameraList list;
    list.cameras = {{"ab12cd34ef56", "Phone", true},
                    {"zz", "alpha", false},
                    {"0011aabb", "phone", true},
                    {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x", "\xc3\x89t\xc3\xa9", true},
                    {"1234567\xc3\xa9", "\xc3\xa9t\xc3\xa9", true}};
    const Choices choices = build_camera_choices({}, &list, {});
    EXPECT_EQ(choices, (Choices{{"", ""},
                                {"alpha (not streaming)", "camera:zz"},
                                {"phone \u00B7 0011AABB", "camera:0011aabb"},
                                {"Phone \u00B7 AB12CD34", "camera:ab12cd34ef56"},
                                {"\xc3\xa9t\xc3\xa9 \u00B7 1234567\xc3\xa9", "camera:1234567\xc3\xa9"},
                                {"\xc3\x89t\xc3\xa9 \u00B7 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                                 "camera:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x"}}));
}

TEST(CameraChoices, DirectPhonesFollowUnsortedAndOnlyWhenTessaryDoesNotListThem) {
    CameraList list;
    list.cameras = {{"t1", "Tessary cam", false}};
    const std::vector<DirectPhone> phones = {{"p2", "Zed"}, {"t1", "Tessary cam"}, {"p1", "alpha"}, {"p3", "ZED"}};
    EXPECT_EQ(build_camera_choices({}, &list, phones), (Choices{{"", ""},
                                                                {"Tessary cam (not streaming)", "camera:t1"},
                                                                {"Zed \u00B7 P2 (direct)", "camera:p2"},
                                                                {"alpha (direct)", "camera:p1"},
                                                                {"ZED \u00B7 P3 (direct)", "camera:p3"}}));
    EXPECT_EQ(build_camera_choices({}, nullptr, {{"p1", "alpha"}}),
              (Choices{{"", ""}, {"alpha (direct)", "camera:p1"}}));
}

TEST(CameraChoices, CurrentChoiceNotListedComesFirst) {
    struct Case {
        SourceSettings settings;
        Choices expected;
    };
    SourceSettings roaming;
    roaming.role = "roaming";
    SourceSettings roaming_listed = platform_settings();
    roaming_listed.role = "roaming";
    SourceSettings odd_role;
    odd_role.role = "judge";
    odd_role.camera = "c9";
    SourceSettings camera;
    camera.camera = "c9";
    SourceSettings listed_camera;
    listed_camera.camera = "c1";
    CameraList list;
    list.cameras = {{"c1", "One", true}};
    const Case cases[] = {
        {roaming, {{"Roaming Camera (not on Tessary now)", "role:roaming"}, {"One", "camera:c1"}}},
        {roaming_listed,
         {{"Main Camera", "role:main"},
          {"Replay Camera", "role:replay"},
          {"Roaming Camera", "role:roaming"},
          {"One", "camera:c1"}}},
        {odd_role, {{"Chosen camera (not on Tessary now)", "role:judge"}, {"One", "camera:c1"}}},
        {camera, {{"Chosen camera (not on Tessary now)", "camera:c9"}, {"One", "camera:c1"}}},
        {listed_camera, {{"One", "camera:c1"}}},
        {{}, {{"", ""}, {"One", "camera:c1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(build_camera_choices(c.settings, &list, {}), c.expected);
    EXPECT_EQ(build_camera_choices({}, nullptr, {}), Choices{});
    EXPECT_EQ(build_camera_choices(camera, nullptr, {}),
              (Choices{{"Chosen camera (not on Tessary now)", "camera:c9"}}));
}

TEST(ParseCameraChoice, Table) {
    struct Case {
        const char* value;
        const char* role;
        const char* camera;
    };
    const Case cases[] = {
        {"role:main", "main", ""},
        {"role:", "", ""},
        {"camera:ab12", "", "ab12"},
        {"camera:", "", ""},
        {"camera:a:b", "", "a:b"},
        {"Role:main", "", ""},
        {"", "", ""},
        {"main", "", ""},
        {"phone:x", "", ""},
    };
    for (const Case& c : cases) {
        const auto [role, camera] = parse_camera_choice(c.value);
        EXPECT_EQ(role, c.role) << c.value;
        EXPECT_EQ(camera, c.camera) << c.value;
    }
}

TEST(WaitingText, NameOrTheCamera) {
    EXPECT_EQ(corvantine::plugin::waiting_text("Gym phone"), "Waiting for Gym phone");
    EXPECT_EQ(corvantine::plugin::waiting_text(""), "Waiting for the camera");
    EXPECT_EQ(corvantine::plugin::waiting_text(std::nullopt), "Waiting for the camera");
}

// Python's str.lower is full Unicode lower-casing, final sigma included.
TEST(ToLowerFull, MatchesPython) {
    const std::vector<std::string> names = {"Phone",
                                            "\xc3\x89TAGE",
                                            "\xc4\xb0stanbul",
                                            "\xce\x9f\xce\x94\xce\x9f\xce\xa3",
                                            "\xce\xa3\xce\x91",
                                            "\xce\x91\xce\xa3'",
                                            "\xce\x91\xce\xa3 \xce\x92",
                                            "\xd0\x9a\xd0\x90\xd0\x9c",
                                            "\xe1\xba\x9e",
                                            "\xe2\x85\xa0",
                                            "\xf0\x90\x90\x80",
                                            "A\xcc\x80\xce\xa3\xcc\x80",
                                            "\xc7\x85",
                                            "\xe2\x84\xaa",
                                            "\xef\xbc\xa1",
                                            "mixed CASE 42"};
    std::string input;
    for (const std::string& n : names) input += n + "\n";
    const auto python =
        corvantine::test::run_process({CORVANTINE_PYTHON, "-c",
                                       "import sys\nfor l in sys.stdin.buffer.read().decode().split('\\n')[:-1]: "
                                       "sys.stdout.buffer.write(l.lower().encode() + b'\\n')"},
                                      {}, input);
    ASSERT_EQ(python.exit_code, 0);
    const auto expected = corvantine::test::split_lines(python.output);
    ASSERT_EQ(expected.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(corvantine::plugin::to_lower_full(names[i]), expected[i]) << names[i];
}

}  // namespace
