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
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "frame_filter.h"
#include "obs_host.h"
#include "source_settings.h"
#include "source_status.h"
#include "standin_process.h"
#include "support/peer_process.h"
#include "support/run_process.h"

namespace {

using corvantine::test::ObsHost;
using corvantine::test::PeerProcess;
using corvantine::test::StandinProcess;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 180, kFps = 30;
// The outer bound of a wait for an event, which ends as soon as the event happens.
constexpr auto kPatience = 60s;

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
    bool wait(Done done, std::chrono::milliseconds timeout = kPatience) {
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

// One line of a timing log, its fields as text.
using TimingRow = std::vector<std::string>;

std::vector<TimingRow> read_rows(const fs::path& path, std::size_t* empty_lines) {
    std::ifstream in(path);
    std::string line;
    std::vector<TimingRow> rows;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        if (line.empty()) {
            ++*empty_lines;
            continue;
        }
        TimingRow row;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) row.push_back(field);
        if (line.back() == ',') row.push_back("");
        rows.push_back(std::move(row));
    }
    return rows;
}

class CameraWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The module's own copy of the simulated machine gets its graphics card
        // from the environment; this program's copy stays as its tests set it.
        (void)corvantine_platform::call_count("");
        setenv("CORVANTINE_SIMULATED_GPU", "Simulated GPU", 1);
        ASSERT_NE(host().load_module(), nullptr);
        corvantine::test::register_frame_filter("corvantine_test_watch_filter", see_frame);
        host().clear_lines();
        g_observed = &observed_;
        clip_dir_ = fs::temp_directory_path() / ("corvantine-watch-" + std::to_string(os_gettime_ns()));
        started_ = fs::file_time_type::clock::now();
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

    // Waits until OBS took the clip's picture `index`. The last picture of a stream
    // whose connection stays open always shows: no later one replaces it, and the
    // source blanks only a second after it was decoded, long after it is due.
    bool wait_for_picture(std::size_t index) {
        const auto& pictures = reference();
        if (index >= pictures.size()) {
            ADD_FAILURE() << "the clip has " << pictures.size() << " pictures, not " << index + 1;
            return false;
        }
        std::size_t checked = 0;
        return observed_.wait([&](Observed& o) {
            for (; checked < o.frames.size(); ++checked) {
                if (o.frames[checked].nv12 == pictures[index]) return true;
            }
            return false;
        });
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
                                     kPatience));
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
    auto done = standin.next_event("camera-done", kPatience);
    ASSERT_TRUE(done);
    const std::size_t sent = (*done)["video"];
    // The last frames are due after the stream ends: they come once their time does.
    EXPECT_TRUE(wait_for_picture(sent - 1)) << "the last picture sent never showed";
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("main: on air"); }, kPatience));
    EXPECT_FALSE(host().lines_containing("main: watching on Tessary").empty());

    // A slow machine draws fewer ticks and so shows fewer pictures; those it shows
    // are sent pictures, bit-exact, each once and in order, the last among them.
    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown)) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "a picture unlike every one of ffmpeg's";
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), static_cast<int>(sent - 1)) << testing::PrintToString(shown);

    // Sound: float chunks placed end to end on OBS's timeline.
    std::vector<SeenSound> sound;
    {
        std::lock_guard<std::mutex> hold(observed_.lock);
        sound = observed_.sound;
    }
    ASSERT_GE(sound.size(), 20u);
    const std::uint64_t rate = audio_output_get_sample_rate(obs_get_audio());
    // A machine too slow to keep up may make the sound start over once or twice.
    std::size_t misplaced = 0;
    for (std::size_t i = 1; i < sound.size(); ++i) {
        const std::uint64_t expected = sound[i - 1].timestamp + sound[i - 1].frames * 1'000'000'000ull / rate;
        const std::int64_t off = static_cast<std::int64_t>(sound[i].timestamp - expected);
        misplaced += std::llabs(off) > 1'000'000;
    }
    EXPECT_LE(misplaced, 2u) << "of " << sound.size() << " chunks";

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
    const auto rows = read_rows(*log, &empty);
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
    auto websocket = standin.next_event("websocket", kPatience);
    ASSERT_TRUE(websocket);
    EXPECT_EQ((*websocket)["path"], "/local/camera/v1/watch?camera=c1");
    auto done = standin.next_event("camera-done", kPatience);
    ASSERT_TRUE(done);
    const int last = (*done)["video"].get<int>() - 1;
    EXPECT_TRUE(wait_for_picture(last)) << "the pictures from the key frame on never showed";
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
    for (const TimingRow& row : read_rows(*log, &empty)) numbers.push_back(std::stoull(row.at(1)));
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::uint64_t> admitted = {0, 1, 2, 3, 4};
    for (int picture = 15; picture <= last; ++picture) admitted.push_back(static_cast<std::uint64_t>(picture) + 2);
    EXPECT_EQ(numbers, admitted);
}

TEST_F(CameraWatch, AStallBlanksTheSourceAfterASecondAndThePictureReturns) {
    StandinProcess standin(
        json{{"watch", {{{"steps", {{{"camera", camera({{"stall_after", 15}, {"stall_ms", 2000}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}});
    // The stand-in stamps a frame no later than it sends it, on the same monotonic
    // clock as OBS's: the last frame before the stall was decoded after its stamp.
    std::uint64_t last_stamp = 0;
    for (;;) {
        const auto record = standin.next_record(kPatience);
        ASSERT_TRUE(record);
        if ((*record)["event"] == "camera-video") last_stamp = (*record)["capture_us"];
        if ((*record)["event"] == "camera-stall") break;
    }
    auto done = standin.next_event("camera-done", kPatience);
    ASSERT_TRUE(done);
    EXPECT_TRUE(wait_for_picture((*done)["video"].get<std::size_t>() - 1)) << "the picture returns";
    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0);
    // OBS's output turned black during the stall, after the picture had shown (a
    // loaded machine may show its first pictures late), and not before the stall began.
    std::lock_guard<std::mutex> hold(observed_.lock);
    const auto& luma = observed_.output_luma;
    const auto showing = std::find_if(luma.begin(), luma.end(), [](const auto& l) { return l.second >= 20; });
    ASSERT_NE(showing, luma.end()) << "the picture never showed";
    const auto black = std::find_if(showing, luma.end(), [](const auto& l) { return l.second < 20; });
    ASSERT_NE(black, luma.end());
    EXPECT_GE(black->first, last_stamp + 900'000) << "blanked before a second without pictures";
}

TEST_F(CameraWatch, ANewConfigurationReopensTheDecoder) {
    StandinProcess standin(
        json{{"watch", {{{"steps", {{{"camera", camera({{"new_config_after", 20}, {"frames", 50}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}, {"timing_log", true}});
    ASSERT_TRUE(standin.next_event("camera-done", kPatience));
    // The clip starts again from its key frame in the new epoch: pictures 0 to 19,
    // then 0 to 29. Picture 29 is the new epoch's own: a restart that lost its key
    // frame would show none of them.
    EXPECT_TRUE(wait_for_picture(29)) << "the new epoch never showed";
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
    for (const TimingRow& row : read_rows(*log, &empty)) {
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
    ASSERT_TRUE(standin.next_event("camera-cut", kPatience));
    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(standin.next_event("websocket", kPatience)) << "no second connection";
    // A turn waits a second before it dials again; the rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 3s);
    ASSERT_TRUE(standin.next_event("camera-done", kPatience));
    // The second connection plays pictures 0 to 19; the first sent 0 to 9 only.
    EXPECT_TRUE(wait_for_picture(19)) << "the second connection's pictures never showed";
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
    std::optional<json> next(const std::string& event, std::chrono::milliseconds timeout = kPatience) {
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

TEST_F(CameraWatch, APhoneTessaryDoesNotListLiveIsWatchedStraightAfterAllowBitExactWithSound) {
    // The phone holds the connection after its last frame, so the pictures still due are shown.
    WatchedPhone phone(clip_dir_.string(), {"--frames", "45", "--then", "hold"});
    ASSERT_GT(phone.port(), 0);
    StandinProcess standin(json{{"cameras", {{{"body", camera_list(false)}}}}});
    show({{"hub", standin.hub()}, {"camera", "cam-9"}, {"sound", true}});
    const auto answered = phone.next("answered");
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["obs_id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(corvantine::test::status_becomes(source_, "Waiting for Allow on Gym A"));
    phone.allow();
    const std::size_t sent = 45;
    EXPECT_TRUE(wait_for_picture(sent - 1)) << "the last picture sent never showed";
    EXPECT_FALSE(host().lines_containing("cam-9: direct from Gym A over Wi-Fi").empty());
    EXPECT_TRUE(host().lines_containing("watching on Tessary").empty());

    const std::vector<int> shown = shown_pictures();
    EXPECT_TRUE(strictly_rising(shown)) << testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0) << "a picture unlike every one of ffmpeg's";
    // The sound of the 1.5 s before the last picture came first on the same road.
    std::lock_guard<std::mutex> hold(observed_.lock);
    EXPECT_GE(observed_.sound.size(), 20u);
}

TEST_F(CameraWatch, APhoneTessaryListsLiveStaysOnTessary) {
    WatchedPhone phone(clip_dir_.string(), {});
    ASSERT_GT(phone.port(), 0);
    StandinProcess standin(json{{"cameras", {{{"body", camera_list(true)}}}},
                                {"watch", {{{"steps", {{{"camera", camera({{"frames", 20}, {"sound", false}})}}}}}}}});
    show({{"hub", standin.hub()}, {"camera", "cam-9"}});
    ASSERT_TRUE(standin.next_event("camera-done", kPatience));
    EXPECT_TRUE(wait_for_picture(19)) << "Tessary's stream never showed";
    EXPECT_FALSE(host().lines_containing("cam-9: watching on Tessary").empty());
    EXPECT_TRUE(host().lines_containing("direct from").empty());
    // The phone was never dialed.
    EXPECT_FALSE(phone.next("connected", 100ms));
}

TEST_F(CameraWatch, ABlankTessaryWatchMovesToThePhoneOnceTessaryNoLongerListsItLive) {
    WatchedPhone phone(clip_dir_.string(), {"--frames", "30", "--then", "hold", "--no-sound"});
    ASSERT_GT(phone.port(), 0);
    // Live at the watch's start, then no longer: the retry a second later finds the phone.
    StandinProcess standin(json{{"cameras", {{{"body", camera_list(true)}}, {{"body", camera_list(false)}}}},
                                {"watch", {{{"steps", json::array()}}}}});
    show({{"hub", standin.hub()}, {"camera", "cam-9"}});
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("cam-9: watching on Tessary"); },
                                     kPatience));
    ASSERT_TRUE(phone.next("answered"));
    phone.allow();
    EXPECT_TRUE(wait_for_picture(29)) << "the phone's stream never showed";
    EXPECT_FALSE(host().lines_containing("cam-9: direct from Gym A over Wi-Fi").empty());
    const std::vector<int> shown = shown_pictures();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), -1), 0);
}

}  // namespace
