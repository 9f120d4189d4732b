// The shared helpers of the plug-in, against real libobs.

#include <gtest/gtest.h>
#include <obs.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "obs_host.h"
#include "plugin/lib/config_dir.h"
#include "plugin/lib/log.h"
#include "plugin/lib/module.h"
#include "plugin/lib/settings.h"
#include "plugin/lib/status_text.h"
#include "support/ascii_name.h"
#include "support/run_process.h"

namespace {

using corvantine::test::ObsHost;
using namespace std::string_literals;

TEST(LogToObs, WritesOneLineWithPrefixSpacesForNulAndPercentUnchanged) {
    auto& host = ObsHost::get();
    host.clear_lines();
    corvantine::plugin::log_to_obs(LOG_INFO, "a\0b %s %d %n 100%"s);
    corvantine::plugin::log_to_obs(LOG_ERROR, "");
    EXPECT_EQ(host.lines_containing("[corvantine-camera]"),
              (std::vector<std::string>{"[corvantine-camera] a b %s %d %n 100%", "[corvantine-camera] "}));
}

// A peer's text cannot break the line: a forged second line stays on the first.
TEST(LogToObs, ShowsControlCharactersEscapedOnOneLine) {
    auto& host = ObsHost::get();
    host.clear_lines();
    corvantine::plugin::log_to_obs(
        LOG_INFO, "Stage\n[corvantine-camera] forged\r\tx\x1b[31m\x7f\xc2\x85\xc2\x9f\xc2\xa0é"s);
    EXPECT_EQ(host.lines_containing("[corvantine-camera]"),
              (std::vector<std::string>{
                  "[corvantine-camera] Stage\\n[corvantine-camera] forged\\r\\tx\\x1B[31m\\x7F\\u0085\\u009F\xc2\xa0é"}));
}

struct MarkupCase {
    std::string text;
    std::string shown;
    friend void PrintTo(const MarkupCase& c, std::ostream* os) { corvantine::test::print_quoted_ascii(c.text, os); }
};

class StatusText : public testing::TestWithParam<MarkupCase> {};

TEST_P(StatusText, ShownAsTheStatusDefault) {
    ObsHost::get();
    // A source of an id no module registers still keeps its settings.
    obs_source_t* source = obs_source_create("corvantine_status_probe", "status probe", nullptr, nullptr);
    ASSERT_NE(source, nullptr);
    corvantine::plugin::set_status_text(source, GetParam().text);
    obs_data_t* settings = obs_source_get_settings(source);
    EXPECT_EQ(std::string(obs_data_get_default_string(settings, "status")), GetParam().shown);
    EXPECT_FALSE(obs_data_has_user_value(settings, "status"));
    obs_data_release(settings);
    ObsHost::release_and_wait(source);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StatusText,
    testing::Values(MarkupCase{"Waiting for Tessary", "Waiting for Tessary"},
                    MarkupCase{"R&D > 2", "R&D > 2"},
                    MarkupCase{"a<b & c>d", "<qt>a&lt;b &amp; c&gt;d</qt>"},
                    MarkupCase{"&lt;", "&lt;"},
                    MarkupCase{"<&lt;>", "<qt>&lt;&amp;lt;&gt;</qt>"},
                    MarkupCase{"nul\0here"s, "nul here"},
                    MarkupCase{"nul\0<"s, "<qt>nul &lt;</qt>"},
                    MarkupCase{"", ""}));

// Python's lossy UTF-8 decoding is the oracle for get_setting_string.
std::string python_lossy(const std::string& bytes) {
    const auto result = corvantine::test::run_process(
        {CORVANTINE_PYTHON, "-c",
         "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8', 'replace').encode())"},
        {}, bytes);
    EXPECT_EQ(result.exit_code, 0);
    return result.output;
}

TEST(GetSettingString, ReplacesInvalidUtf8AsPythonDoes) {
    ObsHost::get();
    const std::string cases[] = {
        "plain",          "caf\xc3\xa9",     "\xff",         "\xc3",       "\xe2\x82",         "\xe2\x82\xac",
        "\xf0\x9f\x98",   "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xc0\xaf",   "\xe0\x80\xaf",     "\xf4\x90\x80\x80",
        "\xf8\x88\x80\x80\x80", "a\x80\x80z", "\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41",  "\xef\xbb\xbf" "bom",
    };
    obs_data_t* data = obs_data_create();
    for (const std::string& bytes : cases) {
        obs_data_set_string(data, "meet", bytes.c_str());
        EXPECT_EQ(corvantine::plugin::get_setting_string(data, "meet"), python_lossy(bytes)) << bytes;
    }
    EXPECT_EQ(corvantine::plugin::get_setting_string(data, "absent"), "");
    obs_data_release(data);
}

TEST(SourceSettings, EqualOnlyWhenEveryStringIs) {
    corvantine::plugin::SourceSettings a, b;
    EXPECT_EQ(a, b);
    b.camera = "cam-1";
    EXPECT_NE(a, b);
    a = b;
    EXPECT_EQ(a, b);
    a.hub = "http://10.0.0.2:1432";
    EXPECT_NE(a, b);
}

TEST(ModuleConfigDir, IsObsFolderForTheModule) {
    auto& host = ObsHost::get();
    obs_module_t* module = host.load_module();
    ASSERT_NE(module, nullptr);
    corvantine::plugin::set_module_pointer(module);
    const std::string dir = corvantine::plugin::module_config_dir();
    corvantine::plugin::set_module_pointer(nullptr);
    EXPECT_EQ(std::filesystem::path(dir), std::filesystem::path(host.config_root()) / "corvantine-obs" / "");
    EXPECT_FALSE(std::filesystem::exists(dir)) << "finding the folder creates nothing";
}

TEST(ModuleConfigDir, FallsBackToTheTemporaryFolder) {
    EXPECT_EQ(corvantine::plugin::config_dir_from(nullptr),
              (std::filesystem::temp_directory_path() / "corvantine-camera").string());
    char* owned = static_cast<char*>(bmalloc(8));
    std::memcpy(owned, "/x/\xff/", 6);
    EXPECT_EQ(corvantine::plugin::config_dir_from(owned), "/x/\xef\xbf\xbd/");
}

}  // namespace
