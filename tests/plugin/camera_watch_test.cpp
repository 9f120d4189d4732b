// A venue camera shown in real libobs end to end: the Tessary stand-in relays an
// x265 clip with ffmpeg's AAC sound, the camera source decodes and shows it, a
// filter sees every frame OBS takes and the pictures are checked against
// ffmpeg's own decode of the clip.

#include <corvantine_platform/video_device.h>
#include <gtest/gtest.h>
#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "frame_filter.h"
#include "obs_host.h"
#include "plugin/direct/phone_queue.h"
#include "protocol/pacing/sound_pacer.h"
#include "source_settings.h"
#include "source_status.h"
#include "standin_process.h"
#include "support/peer_process.h"
#include "support/platform_calls.h"
#include "support/run_process.h"
#include "timing_log_latency.h"

namespace {

using corvantine::plugin::PhoneQueue;
using corvantine::test::ObsHost;
using corvantine::test::PeerProcess;
using corvantine::test::StandinProcess;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvantine::test::device_call_count;

constexpr int kWidth = 320, kHeight = 180, kFps = 30;
// The outer bound of a wait for an event, which ends as soon as the event happens.
constexpr auto kWatchPatience = 60s;
// OBS's output, averaged over its middle: the test pictures are brighter, black is not.
constexpr double kShowingLuma = 20;

struct SeenFrame {
    std::uint64_t timestamp;
    std::vector<std::uint8_t> nv12;  // tight
};
struct SeenSound {
    std::uint64_t timestamp;
    std::uint32_t frames;
};

// What OBS's threads handed over, for the test thread to wait on.
struct Observed {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SeenFrame> frames;
    std::vector<SeenSound> sound;
    std::vector<std::pair<std::uint64_t, double>> output_luma;  // (OBS's clock in us, mean luma)

    template <class Done>
    bool wait(Done done, std::chrono::milliseconds timeout = kWatchPatience) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, timeout, [&] { return done(*this); });
    }
};

Observed* g_observed = nullptr;

void see_frame(const obs_source_frame& frame) {
    SeenFrame seen{frame.timestamp, corvantine::test::tight_nv12(frame)};
    if (g_observed) {
        std::lock_guard<std::mutex> hold(g_observed->lock);
        g_observed->frames.push_back(std::move(seen));
        g_observed->changed.notify_all();
    }
}

using corvantine::test::read_timing_rows;
using corvantine::test::TimingRow;

class CameraWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The module's own copy of the simulated machine gets its graphics card
        // from the environment; this program's copy stays as its tests set it.
        (void)device_call_count("");
        setenv("CORVANTINE_SIMULATED_GPU", "Simulated GPU", 1);
        ASSERT_NE(host().load_module(), nullptr);
        corvantine::test::register_frame_filter("corvantine_test_watch_filter", see_frame);
        host().clear_lines();
        g_observed = &observed_;
        clip_dir_ = fs::temp_directory_path() / ("corvantine-watch-" + std::to_string(os_gettime_ns()));
        started_ = fs::file_time_type::clock::now();
        lagged_at_start_ = obs_get_lagged_frames();
        obs_add_raw_video_callback(nullptr, &CameraWatch::on_raw_frame, this);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : host().lines()) std::cerr << "obs: " << line << "\n";
        }
        obs_remove_raw_video_callback(&CameraWatch::on_raw_frame, this);
        if (source_) {
            obs_set_output_source(0, nullptr);
            obs_source_remove_audio_capture_callback(source_, &CameraWatch::on_sound, this);
            obs_source_filter_remove(source_, filter_);
            ObsHost::release_and_wait(filter_);
            ObsHost::release_and_wait(source_);
        }
        g_observed = nullptr;
        std::error_code ignored;
        fs::remove_all(clip_dir_, ignored);
    }
    static ObsHost& host() { return ObsHost::get(); }

    // Ends the source, and with it its watch, whose timing log is then complete.
    void remove_source() {
        obs_set_output_source(0, nullptr);
        obs_source_filter_remove(source_, filter_);
        ObsHost::release_and_wait(filter_);
        obs_source_remove_audio_capture_callback(source_, &CameraWatch::on_sound, this);
        ObsHost::release_and_wait(source_);
        source_ = nullptr;
    }

    // The camera's stream as the stand-in plays it, with these options over the defaults.
    json camera(const json& options = json::object()) {
        json camera = {{"width", kWidth}, {"height", kHeight}, {"fps", kFps}, {"seconds", 2},
                       {"keep_clip", clip_dir_.string()}};
        camera.update(options);
        return camera;
    }

    // Creates the camera source, shown on OBS's output with the filter on it.
    void show(const json& settings) {
        source_ = corvantine::test::create_source("corvantine_camera", "camera", settings);
        ASSERT_NE(source_, nullptr);
        filter_ = obs_source_create_private("corvantine_test_watch_filter", "frames", nullptr);
        obs_source_filter_add(source_, filter_);
        obs_source_add_audio_capture_callback(source_, &CameraWatch::on_sound, this);
        obs_set_output_source(0, source_);
    }

    static void on_sound(void* param, obs_source_t*, const audio_data* audio, bool) {
        auto* self = static_cast<CameraWatch*>(param);
        std::lock_guard<std::mutex> hold(self->observed_.lock);
        self->observed_.sound.push_back({audio->timestamp, audio->frames});
        self->observed_.changed.notify_all();
    }
    static void on_raw_frame(void* param, video_data* frame) {
        auto* self = static_cast<CameraWatch*>(param);
        const video_output_info* info = video_output_get_info(obs_get_video());
        double sum = 0;
        std::size_t count = 0;
        for (std::uint32_t r = info->height / 4; r < info->height * 3 / 4; r += 4) {
            for (std::uint32_t x = info->width / 4; x < info->width * 3 / 4; x += 4) {
                sum += frame->data[0][std::size_t{r} * frame->linesize[0] + x];
                ++count;
            }
        }
        std::lock_guard<std::mutex> hold(self->observed_.lock);
        self->observed_.output_luma.emplace_back(os_gettime_ns() / 1000, sum / static_cast<double>(count));
        self->observed_.changed.notify_all();
    }

    // ffmpeg's own decode of the clip the stand-in relayed, one tight NV12 picture
    // each; made once the clip is written.
    const std::vector<std::vector<std::uint8_t>>& reference() {
        if (reference_.empty()) reference_ = decode_reference();
        return reference_;
    }
    std::vector<std::vector<std::uint8_t>> decode_reference() {
        const fs::path raw = clip_dir_ / "reference.nv12";
        const auto run = corvantine::test::run_process(
            {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", (clip_dir_ / "clip.hevc").string(), "-f", "rawvideo", "-pix_fmt",
             "nv12", raw.string()});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        std::ifstream in(raw, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t size = std::size_t{kWidth} * kHeight * 3 / 2;
        std::vector<std::vector<std::uint8_t>> pictures;
        for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
            pictures.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        }
        return pictures;
    }

    // The clip index of each frame OBS took, or -1 for a picture that is none of them.
    std::vector<int> shown_pictures() {
        const auto& pictures = reference();
        std::vector<int> indexes;
        std::lock_guard<std::mutex> hold(observed_.lock);
        for (const SeenFrame& frame : observed_.frames) {
            const auto match = std::find(pictures.begin(), pictures.end(), frame.nv12);
            indexes.push_back(match == pictures.end() ? -1 : static_cast<int>(match - pictures.begin()));
        }
        return indexes;
    }

    // What became of a picture a test waits for.
    enum class Fate { shown, blanked, unknown };

    // Waits until OBS took the clip's picture `index`, or until OBS's output,
    // from the call on, went black after a picture had shown. The last picture of
    // a stream whose connection stays open shows on a machine that keeps up: no
    // later one replaces it, and the source blanks only a second after it was
    // decoded, long after it is due. A machine whose ticks fall that far behind
    // meets the watch's stall rule instead, which blanks what waits for them.
    Fate wait_for_picture(std::size_t index) {
        const std::uint64_t since_us = os_gettime_ns() / 1000;
        const auto& pictures = reference();
        if (index >= pictures.size()) {
            ADD_FAILURE() << "the clip has " << pictures.size() << " pictures, not " << index + 1;
            return Fate::unknown;
        }
        std::size_t checked = 0;
        Fate fate = Fate::unknown;
        observed_.wait([&](Observed& o) {
            for (; checked < o.frames.size(); ++checked) {
                if (o.frames[checked].nv12 == pictures[index]) {
                    fate = Fate::shown;
                    return true;
                }
            }
            const auto from = std::find_if(o.output_luma.begin(), o.output_luma.end(),
                                           [&](const auto& l) { return l.first >= since_us; });
            const auto showing =
                std::find_if(from, o.output_luma.end(), [](const auto& l) { return l.second >= kShowingLuma; });
            if (std::any_of(showing, o.output_luma.end(), [](const auto& l) { return l.second < kShowingLuma; })) {
                fate = Fate::blanked;
                return true;
            }
            return false;
        });
        return fate;
    }

    // A picture waited for shows, unless the watch's stall rule blanked it while
    // it waited for a tick: OBS then skipped at least a second of ticks since the
    // test began, which the picture waiting in the output took to be blanked.
    testing::AssertionResult shown_unless_behind(Fate fate) const {
        if (fate == Fate::shown) return testing::AssertionSuccess();
        if (fate == Fate::unknown) return testing::AssertionFailure() << "neither shown nor blanked";
        const std::uint64_t skipped_ns =
            std::uint64_t{obs_get_lagged_frames() - lagged_at_start_} * obs_get_frame_interval_ns();
        if (skipped_ns >= 1'000'000'000) {
            return testing::AssertionSuccess() << "blanked after OBS skipped " << skipped_ns / 1'000'000 << " ms of ticks";
        }
        return testing::AssertionFailure() << "blanked, and OBS skipped only " << skipped_ns / 1'000'000 << " ms of ticks";
    }

    // Sound came, and each chunk follows the one before it exactly or starts over
    // at its own time; the count of chunks that follow the one before them.
    std::size_t sound_end_to_end() {
        EXPECT_TRUE(observed_.wait([](const Observed& o) { return !o.sound.empty(); })) << "no sound";
        std::vector<SeenSound> sound;
        {
            std::lock_guard<std::mutex> hold(observed_.lock);
            sound = observed_.sound;
        }
        const std::uint64_t rate = audio_output_get_sample_rate(obs_get_audio());
        // A start over places the chunk at its own time, and the next follows it.
        std::size_t following = 0;
        for (std::size_t i = 1; i < sound.size(); ++i) {
            const std::uint64_t expected = sound[i - 1].timestamp + sound[i - 1].frames * 1'000'000'000ull / rate;
            const auto off = static_cast<std::uint64_t>(std::llabs(static_cast<std::int64_t>(sound[i].timestamp - expected)));
            if (off <= 1'000'000) {
                ++following;
                continue;
            }
            EXPECT_GE(off, corvantine::protocol::SoundPacer::kResyncNs - 1'000'000)
                << "chunk " << i << " of " << sound.size() << " neither follows the one before nor starts over";
        }
        return following;
    }

    // The newest timing log written since the test began.
    std::optional<fs::path> timing_log() const {
        std::optional<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(host().config_root())) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("-frames.csv") && entry.last_write_time() >= started_) found = entry.path();
        }
        return found;
    }

    Observed observed_;
    obs_source_t* source_ = nullptr;
    obs_source_t* filter_ = nullptr;
    fs::path clip_dir_;
    fs::file_time_type started_;
    std::uint32_t lagged_at_start_ = 0;
    std::vector<std::vector<std::uint8_t>> reference_;
};

bool strictly_rising(const std::vector<int>& values) {
    return std::adjacent_find(values.begin(), values.end(), [](int a, int b) { return b <= a; }) == values.end();
}

// A hub that floods the watch with messages that do not read: the fault is
// logged once, then counted at most once a second, and every one is counted.
TEST_F(CameraWatch, AFloodOfBadMessagesIsLoggedOnceThenCounted) {
    constexpr int kMessages = 5000;
    std::string flood;
    for (int i = 0; i < kMessages; ++i) flood += "820103";  // a media frame's first byte alone
    StandinProcess standin(
        json{{"watch", {{{"mode", "raw"}, {"steps", {{{"send_hex", flood}}, {{"end", true}}}}}, {{"mode", "raw"}}}}});
    const auto start = std::chrono::steady_clock::now();
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}});
    const std::string fault = "main: message is truncated";
    // The watch's end shows the count still held.
    ASSERT_TRUE(host().wait_for_line([&](const std::string& l) { return l.find(fault + " (repeated ") != std::string::npos; },
                                     kWatchPatience));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::size_t fresh = 0;
    std::size_t counted = 0;
    const auto lines = host().lines_containing(fault);
    for (const std::string& line : lines) {
        const auto at = line.find(" (repeated ");
        if (at == std::string::npos) {
            ++fresh;
            continue;
        }
        counted += std::stoull(line.substr(at + 11));
    }
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(fresh + counted, static_cast<std::size_t>(kMessages));
    EXPECT_LE(lines.size(), 2u + static_cast<std::size_t>(seconds.count()));
}

TEST_F(CameraWatch, ShowsTheFramesSentInOrderBitExactWithSoundEndToEnd) {
    StandinProcess standin(json{{"watch", {{{"steps", {{{"camera", camera()}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}, {"sound", true}, {"timing_log", true}});
    auto done = standin.next_event("camera-done", kWatchPatience);
    ASSERT_TRUE(done);
    const std::size_t sent = (*done)["video"];
    // The last frames are due after the stream ends: they come once their time does.
    const Fate last = wait_for_picture(sent - 1);
    EXPECT_TRUE(shown_unless_behind(last)) << "the last picture sent";
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("main: on air"); }, kWatchPatience));
    EXPECT_FALSE(host().lines_containing("main: watching on Tessary").empty());

    // A slow machine draws fewer ticks and so shows fewer pictures; those it shows
    // are sent pictures, bit-exact, each once and in order, the last among them.
    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown)) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "a picture unlike every one of ffmpeg's";
    ASSERT_FALSE(shown.empty());
    if (last == Fate::shown) {
        EXPECT_EQ(shown.back(), static_cast<int>(sent - 1)) << testing::PrintToString(shown);
    }

    // Sound: float chunks placed end to end on OBS's timeline. How many come out
    // depends on this machine (sound due under what was already placed is left
    // out), and a machine too slow to keep up makes the sound start over at a
    // chunk's own time; every other chunk follows the one before it exactly.
    EXPECT_GT(sound_end_to_end(), 0u) << "no chunk follows another";

    // The source ends its watch, so the log is complete; each shown line's tick
    // time is the timestamp of a frame the filter saw, each due time follows the last.
    std::vector<std::uint64_t> stamps;
    {
        std::lock_guard<std::mutex> hold(observed_.lock);
        for (const SeenFrame& f : observed_.frames) stamps.push_back(f.timestamp / 1000);
    }
    remove_source();
    const auto log = timing_log();
    ASSERT_TRUE(log);
    std::size_t empty = 0;
    const auto rows = read_timing_rows(*log, &empty);
    // One line per frame sent, shown or not: the last one showed before the source went.
    EXPECT_EQ(rows.size(), sent);
    // Lines come as pictures leave (thinned, dropped or shown): in sequence order, due times never fall.
    std::vector<TimingRow> by_sequence = rows;
    std::sort(by_sequence.begin(), by_sequence.end(),
              [](const TimingRow& a, const TimingRow& b) { return std::stoull(a[1]) < std::stoull(b[1]); });
    std::size_t shown_lines = 0;
    std::vector<std::uint64_t> unseen;
    std::uint64_t last_due = 0;
    const std::uint64_t interval = obs_get_frame_interval_ns() / 1000;
    for (const TimingRow& row : by_sequence) {
        ASSERT_EQ(row.size(), 10u);
        const std::uint64_t due = std::stoull(row[7]);
        EXPECT_GE(due, last_due);
        EXPECT_GE(due, std::stoull(row[6])) << "due before it was decoded";
        last_due = due;
        if (row[9].empty()) continue;
        ++shown_lines;
        const std::uint64_t tick = std::stoull(row[9]);
        if (std::find(stamps.begin(), stamps.end(), tick) == stamps.end()) unseen.push_back(tick);
        EXPECT_GE(tick + interval, due) << "shown a frame interval before its due time";
    }
    // OBS may leave the picture handed over at the last tick before the output is
    // cleared undrawn, so one shown line may lack its frame; more means lines lie.
    EXPECT_LE(unseen.size(), 1u) << testing::PrintToString(unseen);
    EXPECT_EQ(shown_lines, shown.size() + unseen.size());
    EXPECT_FALSE(host().lines_containing("main: held at most").empty());
}

TEST_F(CameraWatch, ALossWaitsForTheNextKeyFrameAndACameraChosenByIdPlaysNoSoundWhenOff) {
    StandinProcess standin(
        json{{"watch", {{{"steps", {{{"camera", camera({{"keyint", 15}, {"gap_after", 5}, {"gap", 2}})}}}}}}}});
    show({{"hub", standin.hub()}, {"camera", "c1"}, {"sound", false}, {"timing_log", true}});
    auto websocket = standin.next_event("websocket", kWatchPatience);
    ASSERT_TRUE(websocket);
    EXPECT_EQ((*websocket)["path"], "/local/camera/v1/watch?camera=c1");
    auto done = standin.next_event("camera-done", kWatchPatience);
    ASSERT_TRUE(done);
    const int last = (*done)["video"].get<int>() - 1;
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(last))) << "the pictures from the key frame on";
    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown)) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0);
    // Pictures 5 to 14 follow the lost numbers: none shows until the key frame at 15.
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](int i) { return i >= 5 && i < 15; }), 0)
        << testing::PrintToString(shown);
    {
        std::lock_guard<std::mutex> hold(observed_.lock);
        EXPECT_TRUE(observed_.sound.empty());
    }
    // Every frame the gate let through reaches the queue and gets its line, shown
    // or not, however slowly the machine draws: numbers 0 to 4, then from the key
    // frame at picture 15 (number 17, after the 2 lost) to the end.
    remove_source();
    const auto log = timing_log();
    ASSERT_TRUE(log);
    std::size_t empty = 0;
    std::vector<std::uint64_t> numbers;
    for (const TimingRow& row : read_timing_rows(*log, &empty)) numbers.push_back(std::stoull(row.at(1)));
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::uint64_t> admitted = {0, 1, 2, 3, 4};
    for (int picture = 15; picture <= last; ++picture) admitted.push_back(static_cast<std::uint64_t>(picture) + 2);
    EXPECT_EQ(numbers, admitted);
}

// The watch's closing count line, "main: pictures: handed 10, shown 9, ...", as name -> count.
std::map<std::string, std::uint64_t> drop_counts(const std::vector<std::string>& lines) {
    std::map<std::string, std::uint64_t> counts;
    if (lines.size() != 1) return counts;
    const std::string& line = lines.front();
    std::stringstream parts(line.substr(line.find(": pictures: ") + 12));
    std::string part;
    while (std::getline(parts, part, ',')) {
        const auto blank = part.find_last_of(' ');
        const auto name_start = part.find_first_not_of(' ');
        counts[part.substr(name_start, blank - name_start)] = std::stoull(part.substr(blank + 1));
    }
    return counts;
}

// What came to the output ends there once: shown, dropped by a tick, or
// drained; and a shown picture is counted as the timing log shows it.
void expect_handed_counted_once(std::map<std::string, std::uint64_t> counts, const fs::path& log) {
    const std::uint64_t of_handed = counts["shown"] + counts["before the pick"] + counts["restart handed"] +
                                    counts["blanked"] + counts["end handed"] + counts["unreported"];
    EXPECT_EQ(of_handed, counts["handed"]) << testing::PrintToString(counts);
    std::size_t empty = 0;
    std::uint64_t shown_lines = 0;
    for (const TimingRow& row : read_timing_rows(log, &empty)) {
        if (row.size() == 10 && !row[8].empty()) ++shown_lines;
    }
    EXPECT_EQ(counts["shown"], shown_lines);
}

// A lost frame and a new configuration: every video frame sent is counted once,
// under the rule that dropped it or as shown, whatever a loaded machine drew.
TEST_F(CameraWatch, EveryFrameSentIsCountedOnceAsShownOrUnderTheRuleThatDroppedIt) {
    StandinProcess standin(json{{"watch", {{{"steps", {{{"camera", camera({{"keyint", 15}, {"gap_after", 5}, {"gap", 2},
                                                                            {"new_config_after", 30}, {"frames", 70},
                                                                            {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}, {"timing_log", true}});
    auto done = standin.next_event("camera-done", kWatchPatience);
    ASSERT_TRUE(done);
    // Picture 39 of the new epoch, which the first epoch never reached, is the
    // stream's last: once it shows (or is blanked), the watch has taken every frame.
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(39)));
    remove_source();
    auto counts = drop_counts(host().lines_containing("main: pictures: "));
    ASSERT_FALSE(counts.empty()) << "no count line";
    // Pictures 5 to 14 follow the lost numbers, up to the key frame at 15.
    EXPECT_EQ(counts["gate refused"], 10u);
    std::uint64_t ends = 0;
    for (const auto& [name, count] : counts) {
        if (name != "handed") ends += count;
    }
    // What came to the output ends there; the rest of the counts ends the
    // frames that never reached it.
    const auto log = timing_log();
    ASSERT_TRUE(log);
    expect_handed_counted_once(counts, *log);
    EXPECT_EQ(ends, (*done)["video"].get<std::uint64_t>()) << testing::PrintToString(counts);
    EXPECT_GT(counts["shown"], 0u);
}

TEST_F(CameraWatch, AStallBlanksTheSourceAfterASecondAndThePictureReturns) {
    // A stall far longer than the second, so that a loaded machine, however late it
    // decodes the last picture before it, still has black to show.
    StandinProcess standin(
        json{{"watch", {{{"steps", {{{"camera", camera({{"stall_after", 15}, {"stall_ms", 6000}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}, {"timing_log", true}});
    // The stand-in stamps a frame no later than it sends it, on the same monotonic
    // clock as OBS's: the last frame before the stall was decoded after its stamp.
    std::uint64_t last_stamp = 0;
    for (;;) {
        const auto record = standin.next_record(kWatchPatience);
        ASSERT_TRUE(record);
        if ((*record)["event"] == "camera-video") last_stamp = (*record)["capture_us"];
        if ((*record)["event"] == "camera-stall") break;
    }
    auto done = standin.next_event("camera-done", kWatchPatience);
    ASSERT_TRUE(done);
    EXPECT_TRUE(shown_unless_behind(wait_for_picture((*done)["video"].get<std::size_t>() - 1))) << "the picture returns";
    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0);
    // OBS's output turned black during the stall, after the picture had shown (a
    // loaded machine may show its first pictures late), and not before the stall began.
    std::vector<std::pair<std::uint64_t, double>> luma;
    {
        std::lock_guard<std::mutex> hold(observed_.lock);
        luma = observed_.output_luma;
    }
    const auto showing = std::find_if(luma.begin(), luma.end(), [](const auto& l) { return l.second >= kShowingLuma; });
    ASSERT_NE(showing, luma.end()) << "the picture never showed";
    const auto black = std::find_if(showing, luma.end(), [](const auto& l) { return l.second < kShowingLuma; });
    ASSERT_NE(black, luma.end());
    EXPECT_GE(black->first, last_stamp + 900'000) << "blanked before a second without pictures";
    // Nor long after a second: measured from the last picture decoded before it, as
    // the timing log records it, with a second more for the worker to wake and OBS to draw.
    remove_source();
    const auto log = timing_log();
    ASSERT_TRUE(log);
    // The blank counts what the ticks showed before it once, as the log does.
    const auto counts = drop_counts(host().lines_containing("main: pictures: "));
    ASSERT_FALSE(counts.empty()) << "no count line";
    expect_handed_counted_once(counts, *log);
    std::size_t empty = 0;
    std::uint64_t decoded = 0;
    for (const TimingRow& row : read_timing_rows(*log, &empty)) {
        if (row.size() < 7 || row[6].empty()) continue;
        const std::uint64_t at = std::stoull(row[6]);
        if (at <= black->first) decoded = std::max(decoded, at);
    }
    ASSERT_GT(decoded, 0u);
    EXPECT_LT(black->first, decoded + 2'000'000) << "blanked long after a second without pictures";
}

TEST_F(CameraWatch, ANewConfigurationReopensTheDecoder) {
    StandinProcess standin(
        json{{"watch", {{{"steps", {{{"camera", camera({{"new_config_after", 20}, {"frames", 50}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}, {"timing_log", true}});
    ASSERT_TRUE(standin.next_event("camera-done", kWatchPatience));
    // The clip starts again from its key frame in the new epoch: pictures 0 to 19,
    // then 0 to 29. Picture 29 is the new epoch's own: a restart that lost its key
    // frame would show none of them.
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(29))) << "the new epoch's last picture";
    const std::vector<int> shown = shown_pictures();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0);
    // A loaded machine skips ticks and may show no picture of the first epoch, or
    // none of the new one before 20; each epoch's pictures rise, with at most one step back.
    const auto restart = std::adjacent_find(shown.begin(), shown.end(), [](int a, int b) { return b <= a; });
    const auto split = restart == shown.end() ? shown.end() : restart + 1;
    const std::vector<int> before(shown.begin(), split), after(split, shown.end());
    EXPECT_TRUE(strictly_rising(before)) << testing::PrintToString(shown);
    EXPECT_TRUE(strictly_rising(after)) << testing::PrintToString(shown);
    if (split != shown.end()) {
        EXPECT_LT(before.back(), 20) << "the first epoch sent pictures 0 to 19 only";
    }
    EXPECT_EQ(host().lines_containing("decoding on Simulated GPU").size(), 2u) << "the decoder was opened again";
    EXPECT_TRUE(host().lines_containing("main: held at most").empty() ||
                host().lines_containing("main: held at most").size() == 1);
    // Each frame of the new epoch, from its key frame on, reached the queue and got
    // its line, shown or not, however slowly the machine draws; a block of its own.
    remove_source();
    const auto log = timing_log();
    ASSERT_TRUE(log);
    std::size_t empty = 0;
    std::vector<std::uint64_t> new_epoch;
    for (const TimingRow& row : read_timing_rows(*log, &empty)) {
        if (row.at(0) == "2") new_epoch.push_back(std::stoull(row.at(1)));
    }
    std::sort(new_epoch.begin(), new_epoch.end());
    std::vector<std::uint64_t> sent(30);
    std::iota(sent.begin(), sent.end(), 0);
    EXPECT_EQ(new_epoch, sent);
    EXPECT_EQ(empty, 1u) << "one block per stream configuration";
}

TEST_F(CameraWatch, AHubDroppedInTheMiddleOfAFrameIsDialedAgain) {
    StandinProcess standin(json{{"watch", {{{"steps", {{{"camera", camera({{"cut_after", 10}, {"sound", false}})}}}}},
                                           {{"steps", {{{"camera", camera({{"frames", 20}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}});
    ASSERT_TRUE(standin.next_event("camera-cut", kWatchPatience));
    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(standin.next_event("websocket", kWatchPatience)) << "no second connection";
    // A turn waits a second before it dials again; the rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 3s);
    ASSERT_TRUE(standin.next_event("camera-done", kWatchPatience));
    // The second connection plays pictures 0 to 19; the first sent 0 to 9 only.
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(19))) << "the second connection's last picture";
    std::vector<int> shown = shown_pictures();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "the half frame was decoded";
    // Each connection's pictures rise, with at most one step back between them.
    const auto restart = std::adjacent_find(shown.begin(), shown.end(), [](int a, int b) { return b <= a; });
    const auto split = restart == shown.end() ? shown.end() : restart + 1;
    EXPECT_TRUE(strictly_rising({shown.begin(), split})) << testing::PrintToString(shown);
    EXPECT_TRUE(strictly_rising({split, shown.end()})) << testing::PrintToString(shown);
    if (split != shown.end()) {
        EXPECT_LT(*restart, 10) << "the first connection sent pictures 0 to 9 only";
    }
}

// A hub that begins a message and then trickles it a byte every 5 s is left
// with the reason logged, and the next hub that answers is watched.
TEST_F(CameraWatch, AHubThatTricklesABegunMessageIsLeftAndDialedAgain) {
    json trickle = {{{"send_hex", "8264"}}};  // 100 bytes announced
    for (int i = 0; i < 20; ++i) {
        trickle.push_back({{"sleep_ms", 5000}});
        trickle.push_back({{"send_hex", "00"}});
    }
    StandinProcess standin(json{{"watch", {{{"mode", "raw"}, {"steps", trickle}},
                                           {{"steps", {{{"camera", camera({{"frames", 20}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}});
    ASSERT_TRUE(standin.next_event("raw-websocket", kWatchPatience));
    const auto trickle_at = std::chrono::steady_clock::now();
    const std::string reason = "main: Tessary stopped sending in the middle of a message";
    ASSERT_TRUE(host().wait_for_line([&](const std::string& l) { return l.find(reason) != std::string::npos; },
                                     kWatchPatience));
    // The rule gives up after 2 s; the rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - trickle_at, 15s);
    ASSERT_TRUE(standin.next_event("websocket", kWatchPatience)) << "no second connection";
    EXPECT_TRUE(corvantine::test::status_becomes(source_, "Live")) << corvantine::test::status_of(source_);
}

// The phone stand-in for camera "cam-9" ("Gym A"), found on the simulated
// network of the module's own platform layer; it waits for a line "allow".
class WatchedPhone {
public:
    WatchedPhone(const std::string& clip_dir, std::vector<std::string> options)
        : process_(arguments(clip_dir, std::move(options)), /*with_input=*/true) {
        if (const auto first = next("listening")) port_ = (*first)["port"].get<int>();
        setenv("CORVANTINE_SIMULATED_PHONES", ("Gym A,cam-9,127.0.0.1," + std::to_string(port_)).c_str(), 1);
    }
    ~WatchedPhone() { unsetenv("CORVANTINE_SIMULATED_PHONES"); }
    int port() const { return port_; }
    void allow() { EXPECT_TRUE(process_.write_line("allow")); }
    std::optional<json> next(const std::string& event, std::chrono::milliseconds timeout = kWatchPatience) {
        return corvantine::test::next_event(process_, event, timeout);
    }

private:
    static std::vector<std::string> arguments(const std::string& clip_dir, std::vector<std::string> options) {
        std::vector<std::string> argv = {CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/phone_standin.py",
                                         "--id", "cam-9", "--name", "Gym A", "--width", std::to_string(kWidth),
                                         "--height", std::to_string(kHeight), "--fps", std::to_string(kFps),
                                         "--seconds", "2", "--keep-clip", clip_dir, "--allow-on-stdin",
                                         "--clip-cache", std::string(CORVANTINE_BUILD_DIR) + "/phone-clips"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    PeerProcess process_;
    int port_ = 0;
};

std::string camera_list(bool live) {
    return json{{"cameras", {{{"id", "cam-9"}, {"name", "Gym A"}, {"live", live}}}}, {"roles", json::array()}}.dump();
}

// A phone's queue is emptied when its watcher falls a queue's length behind,
// and the phone's clip then starts again from its key frame. The phone watch
// tests send no more messages than a queue holds, so that however slowly this
// machine watches, none is dropped: the pictures shown rise strictly and the
// last one sent shows.
constexpr std::size_t kPhonePicturesWithSound = 18;
constexpr std::size_t kPhoneSoundFrames = 29;  // those due before the 19th picture, 1024 samples at 48 kHz each
constexpr std::size_t kPhonePicturesAlone = 24;
static_assert(PhoneQueue::kSoundLimit >= 1 + kPhonePicturesWithSound + kPhoneSoundFrames,
              "a configuration, the pictures and their sound");
static_assert(PhoneQueue::kLimit >= 1 + kPhonePicturesAlone, "a configuration and the pictures");

TEST_F(CameraWatch, APhoneTessaryDoesNotListLiveIsWatchedStraightAfterAllowBitExactWithSound) {
    // The phone holds the connection after its last frame, so the pictures still due are shown.
    const std::size_t sent = kPhonePicturesWithSound;
    WatchedPhone phone(clip_dir_.string(), {"--frames", std::to_string(sent), "--then", "hold"});
    ASSERT_GT(phone.port(), 0);
    StandinProcess standin(json{{"cameras", {{{"body", camera_list(false)}}}}});
    show({{"hub", standin.hub()}, {"camera", "cam-9"}, {"sound", true}});
    const auto answered = phone.next("answered");
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["obs_id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(corvantine::test::status_becomes(source_, "Waiting for Allow on Gym A"));
    phone.allow();
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(sent - 1))) << "the last picture sent";
    EXPECT_FALSE(host().lines_containing("cam-9: direct from Gym A over Wi-Fi").empty());
    EXPECT_TRUE(host().lines_containing("watching on Tessary").empty());

    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown)) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "a picture unlike every one of ffmpeg's";
    // The sound sent with the pictures comes out on the same road. How much of
    // it depends on this machine: a watch that starts late and catches up
    // lowers its delay, and sound then due under what was already placed is
    // left out; the first chunk always has a place.
    sound_end_to_end();
}

TEST_F(CameraWatch, APhoneTessaryListsLiveStaysOnTessary) {
    WatchedPhone phone(clip_dir_.string(), {});
    ASSERT_GT(phone.port(), 0);
    StandinProcess standin(json{{"cameras", {{{"body", camera_list(true)}}}},
                                {"watch", {{{"steps", {{{"camera", camera({{"frames", 20}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"camera", "cam-9"}});
    ASSERT_TRUE(standin.next_event("camera-done", kWatchPatience));
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(19))) << "Tessary's last picture";
    EXPECT_FALSE(host().lines_containing("cam-9: watching on Tessary").empty());
    EXPECT_TRUE(host().lines_containing("direct from").empty());
    // The phone was never dialed.
    EXPECT_FALSE(phone.next("connected", 100ms));
}

TEST_F(CameraWatch, ABlankTessaryWatchMovesToThePhoneOnceTessaryNoLongerListsItLive) {
    WatchedPhone phone(clip_dir_.string(),
                       {"--frames", std::to_string(kPhonePicturesAlone), "--then", "hold", "--no-sound"});
    ASSERT_GT(phone.port(), 0);
    // Live at the watch's start, then no longer: the retry a second later finds the phone.
    StandinProcess standin(json{{"cameras", {{{"body", camera_list(true)}}, {{"body", camera_list(false)}}}},
                                {"watch", {{{"steps", json::array()}}}}});
    show({{"hub", standin.hub()}, {"camera", "cam-9"}});
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("cam-9: watching on Tessary"); },
                                     kWatchPatience));
    ASSERT_TRUE(phone.next("answered"));
    phone.allow();
    EXPECT_TRUE(shown_unless_behind(wait_for_picture(kPhonePicturesAlone - 1))) << "the phone's last picture";
    EXPECT_FALSE(host().lines_containing("cam-9: direct from Gym A over Wi-Fi").empty());
    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown)) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0);
}

}  // namespace
