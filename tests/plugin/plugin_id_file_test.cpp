// The plug-in's ID file and its new random IDs, through the system's own file
// and random-number calls only (these run under wine too).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

#include "plugin/direct/plugin_id.h"
#include "plugin_id_support.h"

namespace {

namespace fs = std::filesystem;
using corvantine::plugin::load_or_create_plugin_id;
using corvantine::test::plugin_id::is_lower_hex_id;
using corvantine::test::plugin_id::kValid;
using corvantine::test::plugin_id::read_file;

// A folder of the test's own under the temporary folder, gone before and after.
class PluginIdFolder : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("corvantine-obs-id-file-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

struct FileCase {
    const char* label;
    const char* content;  // nullptr: no file
    bool kept;            // the file's ID comes back and the file stays as it was
    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }
};

const FileCase kFileCases[] = {
    {"valid", kValid, true},
    {"valid_with_line_end", "0123456789abcdef0123456789abcdef\n", true},
    {"valid_between_blanks", "  0123456789abcdef0123456789abcdef\r\n", true},
    {"upper_case", "0123456789ABCDEF0123456789ABCDEF", false},
    {"too_short", "0123456789abcdef0123456789abcde", false},
    {"two_ids", "0123456789abcdef0123456789abcdef 0123456789abcdef0123456789abcdef", false},
    {"not_utf8", "0123456789abcdef0123456789abcdef\xff", false},
    {"empty", "", false},
    {"missing", nullptr, false},
};

class PluginIdFile : public PluginIdFolder, public testing::WithParamInterface<FileCase> {};

TEST_P(PluginIdFile, KeptWhenValidElseReplacedByANewRandomId) {
    const FileCase& c = GetParam();
    // The folder is made only when an ID is written, with every missing parent.
    const fs::path folder = dir_ / "nested" / "corvantine-obs";
    if (c.content != nullptr) {
        fs::create_directories(folder);
        std::ofstream(folder / "obs-id", std::ios::binary) << c.content;
    }
    const auto id = load_or_create_plugin_id(folder.string());
    ASSERT_TRUE(id) << id.error().text;
    const std::string stored = read_file(folder / "obs-id");
    if (c.kept) {
        EXPECT_EQ(*id, kValid);
        EXPECT_EQ(stored, c.content);
    } else {
        EXPECT_TRUE(is_lower_hex_id(*id)) << *id;
        EXPECT_EQ(stored, *id);
        EXPECT_NE(*id, kValid);
        // Read back, the written ID is kept.
        const auto again = load_or_create_plugin_id(folder.string());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *id);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginIdFile, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PluginId, NewIdsDifferAndUseEveryDigit) {
    std::set<std::string> ids;
    std::set<char> digits;
    for (int i = 0; i < 64; ++i) {
        const auto id = corvantine::plugin::new_plugin_id();
        ASSERT_TRUE(id);
        ASSERT_TRUE(is_lower_hex_id(*id)) << *id;
        ids.insert(*id);
        digits.insert(id->begin(), id->end());
    }
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
