// The timing log: safe file names inside the folder, exclusive creation with
// the counter, the buffered lines read back by Python's csv module and the
// blocks between stream configurations, through the system's own file calls.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/source/timing_log.h"
#include "plugin/source/timing_log_file.h"
#include "timing_log_support.h"
#include "support/run_process.h"

namespace corvantine::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

struct NameCase {
    std::string watch_name;
    std::string file_name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::PrintToString(c.watch_name); }
};

class TimingLogName : public testing::TestWithParam<NameCase> {};

TEST_P(TimingLogName, StaysInsideTheFolderUnderItsCleanName) {
    EXPECT_EQ(timing_log_name(GetParam().watch_name), GetParam().file_name);
    TempFolder folder;
    auto created = create_timing_log(folder.path(), GetParam().watch_name, 1765000000000);
    ASSERT_TRUE(created) << created.error();
    const std::string expected = GetParam().file_name + "-1765000000000-frames.csv";
    EXPECT_EQ(folder.files(), std::set<std::string>{expected});
    EXPECT_EQ(fs::path(created->path), fs::path(folder.path()) / expected);
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder.parent())) beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{"config"}) << "nothing created next to the folder";
}

const std::string k300(300, 'r');

INSTANTIATE_TEST_SUITE_P(
    Names, TimingLogName,
    testing::Values(NameCase{"Main Camera", "Main_Camera"}, NameCase{"cam-1_A.b", "cam-1_A.b"},
                    NameCase{"../x", ".._x"}, NameCase{"a/b", "a_b"}, NameCase{"a\\b", "a_b"},
                    NameCase{"c:d", "c_d"}, NameCase{"CON", "CON"}, NameCase{"", "camera"},
                    NameCase{".", "camera"}, NameCase{"..", "camera"}, NameCase{"....", "camera"},
                    NameCase{k300, std::string(64, 'r')}, NameCase{std::string(64, '.') + "x", "camera"},
                    NameCase{"\x01\n\t\x7f", "____"}, NameCase{"a\0b"s, "a_b"},
                    NameCase{"caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x93\xb7", "caf____"},
                    NameCase{"bad\xff\xc3", "bad__"}, NameCase{"x*?\"<>|", "x______"}),
    [](const testing::TestParamInfo<NameCase>& info) { return "name_" + std::to_string(info.index); });

TEST(TimingLogName, CutsTo64BytesOfCleanText) {
    // Each two-byte letter becomes one underscore; the cut falls after 64 of them.
    std::string name;
    for (int i = 0; i < 80; ++i) name += "\xc3\xa9";
    EXPECT_EQ(timing_log_name(name), std::string(64, '_'));
    EXPECT_EQ(timing_log_name(std::string(63, 'a') + "\xc3\xa9" + "bbb"), std::string(63, 'a') + "_");
}

TEST(CreateTimingLog, SameMillisecondGivesTheNextCounterAndExistingFilesStayUntouched) {
    TempFolder folder;
    {
        std::ofstream(fs::path(folder.path()) / "Main-1000-frames.csv", std::ios::binary) << "kept\n";
        std::ofstream(fs::path(folder.path()) / "Main-1001-frames.csv", std::ios::binary) << "also kept\n";
    }
    auto first = create_timing_log(folder.path(), "Main", 1000);
    auto second = create_timing_log(folder.path(), "Main", 1000);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(static_cast<std::uint64_t>(first->counter), 1002u);
    EXPECT_EQ(static_cast<std::uint64_t>(second->counter), 1003u);
    EXPECT_EQ(folder.files(), (std::set<std::string>{"Main-1000-frames.csv", "Main-1001-frames.csv",
                                                      "Main-1002-frames.csv", "Main-1003-frames.csv"}));
    EXPECT_EQ(read_file(fs::path(folder.path()) / "Main-1000-frames.csv"), "kept\n");
    EXPECT_EQ(read_file(fs::path(folder.path()) / "Main-1001-frames.csv"), "also kept\n");
}

TEST(CreateTimingLog, CounterBeyond64BitsIsWrittenInFull) {
    TempFolder folder;
    const TimingLogCounter counter = static_cast<TimingLogCounter>(1) << 64;
    EXPECT_EQ(counter_text(counter), "18446744073709551616");
    EXPECT_EQ(counter_text(0), "0");
    auto created = create_timing_log(folder.path(), "Main", counter);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(folder.files(), std::set<std::string>{"Main-18446744073709551616-frames.csv"});
}

TEST(CreateTimingLog, OtherFailuresComeBackWithTheSystemText) {
    TempFolder folder;
    const fs::path file = fs::path(folder.path()) / "plain-file";
    std::ofstream(file) << "x";
    auto refused = create_timing_log(file.string(), "Main", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The system cannot find the path specified. (os error 3)");
}

TEST(OpenTimingLog, CountsFromTheClockAndStartsWithTheHeader) {
    TempFolder folder;
    const TimingLogCounter before = timing_log_counter_now();
    { auto log = open_timing_log(folder.path() + "/deeper/still", "Main Camera"); ASSERT_TRUE(log); }
    const TimingLogCounter after = timing_log_counter_now();
    const fs::path deeper = fs::path(folder.path()) / "deeper" / "still";
    ASSERT_TRUE(fs::is_directory(deeper)) << "missing parents are created";
    std::vector<fs::path> files(fs::directory_iterator(deeper), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    ASSERT_TRUE(name.starts_with("Main_Camera-") && name.ends_with("-frames.csv")) << name;
    const std::uint64_t counter = std::stoull(name.substr(12, name.size() - 12 - 11));
    EXPECT_GE(counter, static_cast<std::uint64_t>(before));
    EXPECT_LE(counter, static_cast<std::uint64_t>(after));
    EXPECT_GT(counter, 1'700'000'000'000u) << "milliseconds since 1970";
    EXPECT_EQ(read_file(files[0]), "epoch,seq,keyframe,bytes,capture_us,recv_us,decoded_us,due_us,shown_us,obs_frame_us\n");
}

std::vector<std::string> fields_of(const FrameTiming& t, std::optional<ShownTimes> shown) {
    std::vector<std::string> fields = {std::to_string(t.epoch),      std::to_string(t.seq),
                                       t.keyframe ? "1" : "0",       std::to_string(t.bytes),
                                       std::to_string(t.capture_us), std::to_string(t.recv_us),
                                       std::to_string(t.decoded_us), std::to_string(t.due_us)};
    fields.push_back(shown ? std::to_string(shown->shown_us) : "");
    fields.push_back(shown ? std::to_string(shown->obs_frame_us) : "");
    return fields;
}

TEST(TimingLog, PythonsCsvReadsTenColumnsEmptyShownColumnsAndOneBlockPerConfiguration) {
    TempFolder folder;
    std::vector<std::vector<std::vector<std::string>>> expected(3);
    {
        auto log = open_timing_log(folder.path(), "Main");
        ASSERT_TRUE(log);
        end_timing_block(log);  // the first configuration: nothing written yet, no empty line
        const ShownTimes shown{1'814'400'050'000, 1'814'400'049'999};
        write_timing_line(log, timing(1, true), shown);
        expected[0].push_back(fields_of(timing(1, true), shown));
        write_timing_line(log, timing(2), std::nullopt);
        expected[0].push_back(fields_of(timing(2), std::nullopt));
        end_timing_block(log);
        end_timing_block(log);  // a configuration right after another: one empty line only
        write_timing_line(log, timing(3, true), std::nullopt);
        expected[1].push_back(fields_of(timing(3, true), std::nullopt));
        end_timing_block(log);
        for (std::uint32_t seq = 4; seq < 400; ++seq) {  // beyond the buffer
            const ShownTimes later{seq * 10u, seq * 10u + 1};
            write_timing_line(log, timing(seq, seq == 4), later);
            expected[2].push_back(fields_of(timing(seq, seq == 4), later));
        }
    }
    const auto files = folder.files();
    ASSERT_EQ(files.size(), 1u);
    const fs::path path = fs::path(folder.path()) / *files.begin();
        // Python reads the log on its input, so no path of ours has to mean the same to it.
    const auto result =
        test::run_process({CORVANTINE_PYTHON, CORVANTINE_PEERS_DIR "/timing_log_reader.py", "-"}, {}, read_file(path));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const json read = json::parse(result.output);
    EXPECT_EQ(read["header"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"epoch", "seq", "keyframe", "bytes", "capture_us", "recv_us", "decoded_us",
                                        "due_us", "shown_us", "obs_frame_us"}));
    ASSERT_EQ(read["blocks"].size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(read["blocks"][b].get<std::vector<std::vector<std::string>>>(), expected[b]) << "block " << b;
    }
    const std::string raw = read_file(path);
    const std::string dropped = "7,2,0,1002," + std::to_string(timing(2).capture_us) + "," +
                                std::to_string(timing(2).recv_us) + "," + std::to_string(timing(2).decoded_us) + "," +
                                std::to_string(timing(2).due_us) + ",,\n\n";
    EXPECT_NE(raw.find(dropped), std::string::npos) << "a dropped line ends with its due time and two commas";
}

TEST(TimingLog, LinesWaitInTheBufferUntilASecondHasPassedOrItIsFull) {
    TempFolder folder;
    auto log = open_timing_log(folder.path(), "Main");
    ASSERT_TRUE(log);
    const fs::path path = fs::path(folder.path()) / *folder.files().begin();
    for (std::uint32_t seq = 0; seq < 20; ++seq) write_timing_line(log, timing(seq), std::nullopt);
    EXPECT_EQ(fs::file_size(path), 0u) << "no file write per line";

    log->last_flush_us = 5'000'000;
    flush_timing_log_if_due(log, 5'999'999);
    EXPECT_EQ(fs::file_size(path), 0u) << "less than a second since the last flush";
    flush_timing_log_if_due(log, 6'000'000);
    const auto flushed = fs::file_size(path);
    EXPECT_GT(flushed, 0u);
    EXPECT_EQ(log->last_flush_us, 6'000'000u);

    // A buffer that fills writes whole lines out by itself, at most 8192 bytes at a time.
    std::uint32_t seq = 100;
    while (fs::file_size(path) == flushed) write_timing_line(log, timing(seq++), std::nullopt);
    const std::string text = read_file(path);
    EXPECT_LE(text.size() - flushed, TimingLog::kBufferBytes);
    EXPECT_GT(text.size() - flushed, TimingLog::kBufferBytes - 200);
    EXPECT_EQ(text.back(), '\n');
}

TEST(TimingLog, NothingHappensWithoutALog) {
    std::optional<TimingLog> none;
    write_timing_line(none, timing(1), std::nullopt);
    flush_timing_log_if_due(none, 10'000'000);
    end_timing_block(none);
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace corvantine::plugin
