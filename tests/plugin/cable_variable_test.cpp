// CORVANTINE_CAMERA_CABLE is read once, when OBS loads the module: each value
// gets a process of its own with real libobs.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "plugin/lib/environment.h"
#include "plugin/lib/module.h"
#include "support/run_process.h"

namespace {

using corvantine::plugin::cable_flag_from;
using corvantine::plugin::cable_log_line;
using corvantine::test::run_process;
using corvantine::test::split_lines;

struct CableCase {
    const char* label;
    std::optional<std::string> value;
    bool follows;
    const char* line;  // nullptr: nothing logged
    friend void PrintTo(const CableCase& c, std::ostream* os) { *os << c.label; }
};

const CableCase kCases[] = {
    {"unset", std::nullopt, false, nullptr},
    {"one", "1", true, "[corvantine-camera] CORVANTINE_CAMERA_CABLE=1: Direct to OBS follows phones on a cable"},
    {"zero", "0", false,
     "[corvantine-camera] CORVANTINE_CAMERA_CABLE=0: Direct to OBS does not follow phones on a cable"},
    {"word", "yes", false, nullptr},
    {"two_digits", "11", false, nullptr},
    {"one_and_blank", "1 ", false, nullptr},
    {"empty", "", false, nullptr},
    {"not_text", "\xff", false, nullptr},
};

class CableVariable : public testing::TestWithParam<CableCase> {};

TEST_P(CableVariable, LoadedModuleLogsOnlyZeroAndOne) {
    const CableCase& c = GetParam();
    const auto result = run_process({CORVANTINE_MODULE_PROBE}, {{"CORVANTINE_CAMERA_CABLE", c.value}});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::vector<std::string> logged;
    for (const std::string& line : split_lines(result.output)) {
        if (line.rfind("log: ", 0) == 0) logged.push_back(line.substr(5));
    }
    if (c.line == nullptr) {
        EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
        EXPECT_EQ(logged, std::vector<std::string>{c.line});
    }
}

TEST_P(CableVariable, FlagIsOnOnlyForExactlyOne) {
    const CableCase& c = GetParam();
    // The variable is read as text: a value that is not valid text counts as unset.
    if (c.value) {
        setenv("CORVANTINE_CAMERA_CABLE", c.value->c_str(), 1);
    } else {
        unsetenv("CORVANTINE_CAMERA_CABLE");
    }
    const auto read = corvantine::plugin::environment_text(L"CORVANTINE_CAMERA_CABLE");
    unsetenv("CORVANTINE_CAMERA_CABLE");
    EXPECT_EQ(cable_flag_from(read), c.follows);
    EXPECT_EQ(cable_log_line(read).has_value(), c.line != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Values, CableVariable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EnvironmentText, EmptyIsSetAndLongValuesAreWhole) {
    setenv("CORVANTINE_TEST_VALUE", "", 1);
    EXPECT_EQ(corvantine::plugin::environment_text(L"CORVANTINE_TEST_VALUE"), std::optional<std::string>(""));
    const std::string long_value(5000, 'x');
    setenv("CORVANTINE_TEST_VALUE", (long_value + "\xc3\xa9").c_str(), 1);
    EXPECT_EQ(corvantine::plugin::environment_text(L"CORVANTINE_TEST_VALUE"), long_value + "\xc3\xa9");
    unsetenv("CORVANTINE_TEST_VALUE");
    EXPECT_EQ(corvantine::plugin::environment_text(L"CORVANTINE_TEST_VALUE"), std::nullopt);
}

}  // namespace
