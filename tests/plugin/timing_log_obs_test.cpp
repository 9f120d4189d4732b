// Timing-log failures as the user sees them: one line in OBS's log for a log
// that cannot be opened, and nothing for writes that fail (a full disk).

#include <gtest/gtest.h>
#include <obs.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "obs_host.h"
#include "plugin/source/timing_log.h"
#include "plugin/source/timing_log_file.h"
#include "timing_log_support.h"

namespace corvantine::plugin {
namespace {

using corvantine::test::ObsHost;

TEST(OpenTimingLog, FailureIsLoggedOnceAndGivesNoLog) {
    auto& host = ObsHost::get();
    TempFolder folder;
    const fs::path file = fs::path(folder.path()) / "plain-file";
    std::ofstream(file) << "x";
    host.clear_lines();
    EXPECT_FALSE(open_timing_log((file / "logs").string(), "Main"));
    const auto lines = host.lines_containing("timing log not written");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[corvantine-camera] timing log not written: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" (os error 20)")) << lines[0];
    EXPECT_EQ(folder.files(), std::set<std::string>{"plain-file"});
}

TEST(TimingLog, WriteAndFlushFailuresAreIgnoredAndLogNothing) {
    auto& host = ObsHost::get();
    // Every write to /dev/full fails with "no space".
    HANDLE full = CreateFileW(L"/dev/full", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(full, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_FALSE(WriteFile(full, "x", 1, &written, nullptr));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    host.clear_lines();
    std::optional<TimingLog> log(std::in_place, FileHandle(full));
    for (std::uint32_t seq = 0; seq < 500; ++seq) write_timing_line(log, timing(seq), std::nullopt);
    EXPECT_TRUE(log->lines_written);
    flush_timing_log_if_due(log, 2'000'000);
    EXPECT_EQ(log->last_flush_us, 2'000'000u) << "a failed flush still waits a second for the next";
    end_timing_block(log);
    log.reset();
    EXPECT_TRUE(host.lines_containing("[corvantine-camera]").empty());
}

}  // namespace
}  // namespace corvantine::plugin
