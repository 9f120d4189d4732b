// The replay source in real libobs, against the Tessary stand-in playing x265
// clips: clip ready and done at each speed, the pictures OBS takes at each tick
// against ffmpeg's decode, the refused clips, settings changes and destroy.
//
// The module's own copy of the simulated machine has no graphics adapter, so
// the playing tests register the replay source's record from this program
// under an id of their own, with an adapter in this program's machine.

#include <corvantine_platform/video_device.h>
#include <gtest/gtest.h>
#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "frame_filter.h"
#include "obs_host.h"
#include "plugin/replay/clip/clip_holder.h"
#include "plugin/replay/clip/replay_source.h"
#include "refusing_port.h"
#include "source_settings.h"
#include "source_status.h"
#include "standin_process.h"
#include "threads_named.h"
#include "support/frame_stamp.h"
#include "support/run_process.h"

namespace {

namespace cp = corvantine_platform;
using corvantine::test::ObsHost;
using corvantine::test::RefusingPort;
using corvantine::test::StandinProcess;
using corvantine::test::status_becomes;
using corvantine::test::status_of;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kModuleId = "corvantine_replay";
constexpr const char* kHereId = "corvantine_replay_here";
const std::string kFixtures = CORVANTINE_DECODING_FIXTURES;
// 200 x 120, 14 P pictures, a key picture every 6, each stamped with its number.
const std::string kHvcc = kFixtures + "/p_pictures.hvcc";
const std::string kHevc = kFixtures + "/p_pictures.hevc";
constexpr std::size_t kClipWidth = 200, kClipHeight = 120;
constexpr std::uint64_t kBaseUs = 10'000'000;

std::uint64_t now_us() { return os_gettime_ns() / 1000; }

// A frame as OBS took it from the source for a render.
struct ClipFrame {
    std::uint64_t timestamp_ns;
    std::vector<std::uint8_t> nv12;  // tight
};

class SeenFrames {
public:
    void add(ClipFrame frame) {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    std::vector<ClipFrame> copy() const {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_;
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, timeout, [&] { return frames_.size() >= count; });
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ClipFrame> frames_;
};

SeenFrames* g_seen = nullptr;

void see_clip_frame(const obs_source_frame& frame) {
    if (g_seen) g_seen->add({frame.timestamp, corvantine::test::tight_nv12(frame)});
}

void register_here() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    obs_source_info info = corvantine::plugin::replay_source_info();
    info.id = kHereId;
    obs_register_source(&info);
    corvantine::test::register_frame_filter("corvantine_test_replay_frames", see_clip_frame);
}

// ffmpeg's decode of the whole stream, in display order (P pictures only: decoding order too).
std::vector<std::vector<std::uint8_t>> ffmpeg_pictures() {
    const auto result = corvantine::test::run_process(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", kHevc, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
    EXPECT_EQ(result.exit_code, 0);
    const std::size_t size = kClipWidth * kClipHeight * 3 / 2;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::size_t at = 0; at + size <= result.output.size(); at += size) {
        pictures.emplace_back(result.output.begin() + static_cast<std::ptrdiff_t>(at),
                              result.output.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return pictures;
}

std::optional<std::uint32_t> stamp_of(const ClipFrame& frame) {
    if (frame.nv12.size() != kClipWidth * kClipHeight * 3 / 2) return std::nullopt;
    return corvantine::test::read_frame_stamp(frame.nv12.data(), kClipWidth);
}

// A clip of the stamped stream for the stand-in's script.
json clip(std::uint32_t task, std::vector<int> frames, json extra = json::object()) {
    json c = {{"task_id", task}, {"hvcc", kHvcc}, {"hevc", kHevc}, {"frames", frames}, {"base_us", kBaseUs}};
    c.update(extra);
    return {{"clip", c}};
}

// The replay worker's name as the kernel keeps it.
constexpr const char* kReplayThread = "corvantine-repl";

class ReplaySource : public testing::Test {
protected:
    void SetUp() override {
        host();
        register_here();
        cp::set_adapters({cp::hevc_adapter(L"Replay GPU", {0x20, 0})});
        host().clear_lines();
        g_seen = &seen_;
    }
    void TearDown() override {
        obs_set_output_source(0, nullptr);
        for (obs_source_t* s : sources_) ObsHost::release_and_wait(s);
        for (obs_source_t* f : filters_) ObsHost::release_and_wait(f);
        g_seen = nullptr;
    }
    static ObsHost& host() { return ObsHost::get(); }

    obs_source_t* create(const json& values, const char* id = kHereId) {
        obs_source_t* source = corvantine::test::create_source(id, "replay", values);
        sources_.push_back(source);
        return source;
    }
    // Shown on output channel 0, with a filter that sees every frame OBS takes.
    obs_source_t* create_shown(const json& values) {
        obs_source_t* source = create(values);
        obs_source_t* filter = obs_source_create_private("corvantine_test_replay_frames", "seen", nullptr);
        obs_source_filter_add(source, filter);
        filters_.push_back(filter);
        obs_set_output_source(0, source);
        return source;
    }
    void destroy(obs_source_t* source) {
        std::erase(sources_, source);
        ObsHost::release_and_wait(source);
    }
    void update(obs_source_t* source, const json& values) { corvantine::test::update_source(source, values); }
    static bool line_comes(const std::string& part, std::chrono::milliseconds timeout = 10s) {
        return host().wait_for_line([&](const std::string& l) { return l.find(part) != std::string::npos; }, timeout);
    }
    static std::size_t lines_with(const std::string& part) { return host().lines_containing(part).size(); }
    // The stand-in's records up to the clip-done of `task`.
    static std::vector<json> records_until_done(StandinProcess& standin, std::uint32_t task,
                                                std::chrono::milliseconds timeout = 20s) {
        std::vector<json> records;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto record = standin.next_record(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!record) break;
            records.push_back(*record);
            if ((*record)["event"] == "hub-received" && (*record)["type"] == "clip_done" && (*record)["task_id"] == task) break;
        }
        return records;
    }
    static std::optional<json> find(const std::vector<json>& records, const std::string& event, const std::string& type,
                                    std::uint32_t task) {
        for (const json& r : records) {
            if (r["event"] == event && (type.empty() || r["type"] == type) && r["task_id"] == task) return r;
        }
        return std::nullopt;
    }

    SeenFrames seen_;
    std::vector<obs_source_t*> sources_;
    std::vector<obs_source_t*> filters_;
};

TEST_F(ReplaySource, RegisteredWithItsFlagsIconNameDefaultsAndProperties) {
    ASSERT_NE(host().load_module(), nullptr);
    EXPECT_STREQ(obs_source_get_display_name(kModuleId), "Corvantine Replay");
    EXPECT_EQ(obs_get_source_output_flags(kModuleId), 0x85u);
    EXPECT_EQ(obs_source_get_icon_type(kModuleId), OBS_ICON_TYPE_MEDIA);
    obs_data_t* defaults = obs_get_source_defaults(kModuleId);
    ASSERT_NE(defaults, nullptr);
    for (const char* key : {"hub", "key", "meet", "platform"}) {
        EXPECT_TRUE(obs_data_has_default_value(defaults, key)) << key;
        EXPECT_STREQ(obs_data_get_default_string(defaults, key), "") << key;
    }
    for (const char* key : {"day", "role", "camera"}) EXPECT_FALSE(obs_data_has_default_value(defaults, key)) << key;
    EXPECT_STREQ(obs_data_get_default_string(defaults, "version"), "1.1.0");
    obs_data_release(defaults);

    // Without a source: the one status text, and no status touched.
    obs_properties_t* bare = obs_get_source_properties(kModuleId);
    ASSERT_NE(bare, nullptr);
    obs_property_t* p = obs_properties_first(bare);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(obs_property_name(p), "status");
    EXPECT_STREQ(obs_property_description(p), "Status");
    EXPECT_EQ(obs_property_get_type(p), OBS_PROPERTY_TEXT);
    EXPECT_EQ(obs_property_text_type(p), OBS_TEXT_INFO);
    EXPECT_FALSE(obs_property_next(&p));
    obs_properties_destroy(bare);

    // The module's own source: Tessary is not answering from the start, never an empty text.
    RefusingPort refusing;
    obs_source_t* source = create({{"hub", refusing.hub()}, {"meet", "m"}, {"platform", "p"}}, kModuleId);
    EXPECT_EQ(status_of(source), "Tessary isn't answering");
    ASSERT_TRUE(line_comes("Platform p replay: "));
    EXPECT_EQ(status_of(source), "Tessary isn't answering");
}

// A Tessary that answers the replay watch with a refusal is answering: the
// status is what it said, and it stays while the worker tries again.
TEST_F(ReplaySource, ARefusedReplayWatchShowsTessarysStatusLine) {
    StandinProcess standin(json{{"replay", {{{"refuse", "HTTP/1.1 404 Not Found"}}}}});
    obs_source_t* source = create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}}, kModuleId);
    ASSERT_TRUE(standin.next_event("replay-refused", 10s));
    EXPECT_TRUE(status_becomes(source, "Tessary refused: HTTP/1.1 404 Not Found", 10s)) << status_of(source);
    ASSERT_TRUE(standin.next_event("replay-refused", 10s)) << "the worker tries again";
    EXPECT_EQ(status_of(source), "Tessary refused: HTTP/1.1 404 Not Found");
}

// Each speed: a clip of four pictures whose scaled length is 400 ms; ClipReady
// once the first picture is shown, ClipDone once the last one's hold is over.
TEST_F(ReplaySource, ClipDoneComesAfterTheScaledLengthAtEachSpeed) {
    struct Case {
        std::uint32_t task;
        int speed;  // 0: a ClipStart without a speed byte, which plays at 100
        const char* line;
    };
    const Case cases[] = {{1, 0, "task 1: clip from 10.000 s to 10.300 s"},
                          {2, 50, "task 2: clip from 10.000 s to 10.150 s at 50% speed"},
                          {3, 25, "task 3: clip from 10.000 s to 10.075 s at 25% speed"},
                          {4, 1, "task 4: clip from 10.000 s to 10.003 s at 1% speed"}};
    json steps = json::array();
    for (const Case& c : cases) {
        const int speed = c.speed == 0 ? 100 : c.speed;
        json extra = {{"spacing_us", 1000 * speed}};
        if (c.speed != 0) extra["speed"] = c.speed;
        steps.push_back(clip(c.task, {0, 1, 2, 3}, extra));
        steps.push_back({{"await_hub", "clip_ready"}, {"task_id", c.task}});
        steps.push_back({{"sleep_ms", 150}});
        steps.push_back({{"play", c.task}});
        steps.push_back({{"await_hub", "clip_done"}, {"task_id", c.task}});
    }
    StandinProcess standin(json{{"replay", {{{"steps", steps}}}}});
    obs_source_t* source = create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}});
    auto opened = standin.next_event("replay-websocket", 10s);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["path"], "/local/camera/v1/replay-watch?meetId=m&platformId=p&speed=1");
    const auto records = records_until_done(standin, 4, 30s);
    // The last clip's "done" is logged just after its ClipDone went out.
    ASSERT_TRUE(line_comes("Platform p replay: task 4: done"));
    for (const Case& c : cases) {
        const auto sent = find(records, "clip-sent", "", c.task);
        const auto ready = find(records, "hub-received", "clip_ready", c.task);
        const auto play = find(records, "play-sent", "", c.task);
        const auto done = find(records, "hub-received", "clip_done", c.task);
        ASSERT_TRUE(sent && ready && play && done) << c.task;
        const std::int64_t played = (*done)["at_us"].get<std::int64_t>() - (*play)["at_us"].get<std::int64_t>();
        // The hold runs from the tick that showed the last picture, which may be
        // up to the hand-off's tolerance (3 ms) before it is due.
        EXPECT_GE(played, 400'000 - 3'500) << c.task;
        // A clip played at the wrong speed would take 300 ms / speed (30 s at 1%);
        // the upper bound leaves room for a machine ten times slower than the clip.
        EXPECT_LT(played, 10 * 400'000) << c.task;
        EXPECT_EQ(lines_with("Platform p replay: " + std::string(c.line)), 1u) << c.line;
        for (const char* word : {"ready", "playing", "done"}) {
            EXPECT_EQ(lines_with("Platform p replay: task " + std::to_string(c.task) + ": " + word), 1u) << word;
        }
        EXPECT_EQ(lines_with("task " + std::to_string(c.task) + ": all 4 frames in, 0.0 MB"), 1u);
    }
    EXPECT_EQ(lines_with("task 1: clip from 10.000 s to 10.300 s at"), 0u) << "no suffix at 100%";
    EXPECT_EQ(lines_with("cannot play"), 0u);
    EXPECT_EQ(status_of(source), "Ready");
}

// Which picture OBS takes at which tick: the clip's first picture paused
// until Play, each picture from its due time on, the last one held; every
// picture bit for bit ffmpeg's decode of the same frame.
TEST_F(ReplaySource, EachTickShowsThePictureDueAndTheLastIsHeld) {
    const auto expected = ffmpeg_pictures();
    ASSERT_EQ(expected.size(), 14u);
    // Pictures 0 and 1 come first to build the references of picture 2, the clip's start.
    json steps = {clip(7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {{"start", 2}, {"end", 9}, {"speed", 100}}),
                  {{"await_hub", "clip_ready"}, {"task_id", 7}},
                  {{"await_cue", true}},
                  {{"play", 7}},
                  {{"await_hub", "clip_done"}, {"task_id", 7}}};
    StandinProcess standin(json{{"replay", {{{"steps", steps}}}}});
    create_shown({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}});
    // Paused: shown at once, then taken again at the ticks before Play.
    ASSERT_TRUE(seen_.wait_for_count(3, 10s));
    standin.cue();
    const auto records = records_until_done(standin, 7, 30s);
    const auto play = find(records, "play-sent", "", 7);
    const auto done = find(records, "hub-received", "clip_done", 7);
    ASSERT_TRUE(play && done);
    const std::uint64_t play_us = (*play)["at_us"], done_us = (*done)["at_us"];
    // Held afterwards: more ticks, each taking the last picture again.
    const std::size_t at_done = seen_.size();
    ASSERT_TRUE(seen_.wait_for_count(at_done + 6, 10s));

    const auto frames = seen_.copy();
    std::uint32_t previous = 0;
    std::uint64_t previous_stamp_ns = 0;
    bool first = true;
    std::vector<bool> shown(14, false);
    std::size_t paused = 0, held = 0;
    std::optional<std::uint64_t> last_shown_us;
    for (const ClipFrame& frame : frames) {
        const auto stamp = stamp_of(frame);
        ASSERT_TRUE(stamp) << "a frame without a picture of the clip";
        ASSERT_GE(*stamp, 2u);
        ASSERT_LE(*stamp, 9u);
        EXPECT_TRUE(frame.nv12 == expected[*stamp]) << "picture " << *stamp << " differs from ffmpeg's";
        EXPECT_GE(*stamp, previous) << "pictures in clip order";
        // The first picture goes out at once, with the time it was shown; then one frame per tick.
        if (!first && previous_stamp_ns != 0) {
            EXPECT_GT(frame.timestamp_ns, previous_stamp_ns) << "one frame per tick";
        }
        if (!first) previous_stamp_ns = frame.timestamp_ns;
        first = false;
        previous = *stamp;
        shown[*stamp] = true;
        const std::uint64_t tick_us = frame.timestamp_ns / 1000;
        if (tick_us < play_us) {
            EXPECT_EQ(*stamp, 2u) << "paused on the first picture until Play";
            ++paused;
        }
        // Never before its due time (less the hand-off's tolerance); due times follow Play.
        const std::uint64_t due = play_us + (*stamp - 2) * 100'000;
        if (*stamp > 2) {
            EXPECT_GE(tick_us + 3'000, due) << "picture " << *stamp;
        }
        // Nor long after the next picture was due (a loaded machine renders late).
        if (*stamp < 9 && tick_us > play_us) {
            EXPECT_LT(tick_us, due + 100'000 + 900'000) << "picture " << *stamp;
        }
        if (*stamp == 9 && !last_shown_us) last_shown_us = tick_us;
        if (tick_us > done_us) {
            EXPECT_EQ(*stamp, 9u) << "the last picture stays after the clip is done";
            ++held;
        }
    }
    // A slow machine draws fewer ticks and may skip pictures between; the paused
    // first picture and the held last one always show.
    EXPECT_TRUE(shown[2]) << "the first picture never shown";
    EXPECT_TRUE(shown[9]) << "the last picture never shown";
    // Shown once at once, then again at the ticks (as many as a loaded machine renders).
    EXPECT_GE(paused, 3u) << "the paused picture is output at every tick";
    EXPECT_GE(held, 5u);
    ASSERT_TRUE(last_shown_us);
    // ClipDone only once the last picture's own 100 ms have passed since the tick
    // that showed it, which came no earlier than its due time less the tolerance.
    // (The first frame seen of it may be later: OBS skips drawing ticks on a slow machine.)
    EXPECT_GE(done_us + 3'000, play_us + 7 * 100'000 + 100'000);
    EXPECT_EQ(lines_with("Platform p replay: task 7: all 10 frames in, 0.0 MB"), 1u);
}

// Each refused clip ends with its text in the log; the next clip on the same
// connection plays as if nothing happened.
TEST_F(ReplaySource, RefusedClipsAreLoggedAndTheNextClipPlays) {
    struct Case {
        const char* text;
        std::vector<int> frames;
        json extra;
    };
    const Case cases[] = {
        {"frame 3 came where 2 belongs", {0, 1, 2, 3}, {{"changes", {{"2", {{"sequence", 3}}}}}}},
        {"the first frame is not a keyframe", {0, 1}, {{"changes", {{"0", {{"key_frame", false}}}}}}},
        {"a frame came out of time order", {0, 1, 2}, {{"changes", {{"2", {{"capture_us", kBaseUs + 100'000}}}}}}},
        {"a frame came after the last", {0, 1, 2}, {{"end", 1}}},
        {"a frame came before the stream config", {0, 1}, {{"config", "after_first_frame"}}},
        {"a second stream config", {0, 1}, {{"config", "twice"}}},
        {"no frame at the first time to show", {0, 1, 2}, {{"start_us", kBaseUs + 50'000}}},
        {"it ends before it starts", {0}, {{"start_us", kBaseUs + 100'000}, {"end_us", kBaseUs}}},
        // Payloads of exactly 48 MiB, then a Play, then one byte more; the first two
        // frames are real pictures, the second due 10 s after the Play, so that
        // none of the zero-filled frames is decoded before the last one comes.
        {"the clip is over 48 MB", {0, 1},
         {{"spacing_us", 10'000'000},
          {"end_us", kBaseUs + 30'000'000},
          {"fill_to", 50'331'648},
          {"fill_last_us", kBaseUs + 20'000'000},
          {"extra_frame", {{"bytes", 1}, {"capture_us", kBaseUs + 25'000'000}}}}},
    };
    json steps = json::array();
    std::uint32_t task = 100;
    for (const Case& c : cases) {
        json extra = c.extra;
        if (extra.contains("extra_frame")) extra["extra_frame"]["before"] = {{{"type", "play"}, {"task_id", task}}};
        steps.push_back(clip(task, c.frames, extra));
        // A one-picture clip after it: shown, ready, played and done.
        steps.push_back(clip(task + 1, {0}, {{"duration_us", 20'000}}));
        steps.push_back({{"await_hub", "clip_ready"}, {"task_id", task + 1}});
        steps.push_back({{"play", task + 1}});
        steps.push_back({{"await_hub", "clip_done"}, {"task_id", task + 1}});
        task += 2;
    }
    // Every frame's payload counts in the total; frames of another epoch and
    // sound frames are ignored, even where they would break the rules.
    steps.push_back(clip(task, {0, 1}, {{"fill_to", 9'000'000}, {"end_us", kBaseUs + 900'000}}));
    steps.push_back({{"send", {{"family", "camera"}, {"type", "frame"}, {"epoch", 999}, {"track", 0}, {"key_frame", false},
                               {"sequence", 0}, {"capture_us", 1}, {"queued_us", 1}, {"duration_us", 1},
                               {"payload", {{"hex", "00"}}}}}});
    steps.push_back({{"send", {{"family", "camera"}, {"type", "frame"}, {"epoch", task}, {"track", 1}, {"key_frame", false},
                               {"sequence", 40}, {"capture_us", 1}, {"queued_us", 1}, {"duration_us", 1},
                               {"payload", {{"hex", "00"}}}}}});
    steps.push_back({{"end_task", task}});
    // A message that does not read is logged and skipped.
    steps.push_back({{"send", {{"type", "clip_start"}, {"task_id", 5000}, {"start_us", 1}, {"end_us", 2}, {"speed", 0}}}});
    // A clip that the next ClipStart replaces.
    steps.push_back(clip(task + 2, {0}, {{"speed", 100}}));
    steps.push_back({{"await_hub", "clip_ready"}, {"task_id", task + 2}});
    // A Play before the first picture is shown is ignored.
    steps.push_back(clip(task + 1, {0}, {{"duration_us", 20'000}, {"before_frames", {{{"type", "play"}, {"task_id", task + 1}}}}}));
    steps.push_back({{"await_hub", "clip_ready"}, {"task_id", task + 1}});
    steps.push_back({{"play", 4242}});  // another task: ignored
    steps.push_back({{"sleep_ms", 100}});
    steps.push_back({{"play", task + 1}});
    steps.push_back({{"await_hub", "clip_done"}, {"task_id", task + 1}});
    StandinProcess standin(json{{"replay", {{{"steps", steps}}}}});
    create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}});
    const auto records = records_until_done(standin, task + 1, 60s);
    ASSERT_TRUE(find(records, "hub-received", "clip_done", task + 1)) << "the last clip played";
    std::uint32_t bad = 100;
    for (const Case& c : cases) {
        EXPECT_EQ(lines_with("Platform p replay: task " + std::to_string(bad) + " cannot play: " + c.text), 1u) << c.text;
        EXPECT_TRUE(find(records, "hub-received", "clip_done", bad + 1)) << "after: " << c.text;
        EXPECT_FALSE(find(records, "hub-received", "clip_done", bad)) << c.text;
        bad += 2;
    }
    EXPECT_EQ(lines_with("cannot play"), std::size(cases));
    EXPECT_EQ(lines_with("task " + std::to_string(task) + ": all "), 1u);
    EXPECT_EQ(lines_with("task " + std::to_string(task) + ": all 4 frames in, 9.0 MB"), 1u) << "every frame's payload counts";
    // The clip of exactly 48 MiB was still there to play when the byte more came.
    const std::uint32_t over = task - 2;
    EXPECT_EQ(lines_with("Platform p replay: task " + std::to_string(over) + ": playing"), 1u) << "exactly 48 MiB passes";
    EXPECT_EQ(lines_with("task " + std::to_string(over) + ": all "), 0u);
    std::int64_t last_play = 0;
    for (const json& r : records) {
        if (r["event"] == "play-sent" && r["task_id"] == task + 1) last_play = r["at_us"];
    }
    const auto done = find(records, "hub-received", "clip_done", task + 1);
    EXPECT_GE((*done)["at_us"].get<std::int64_t>() - last_play, 20'000) << "played from the later Play";
    EXPECT_EQ(lines_with("task " + std::to_string(task) + ": ended"), 1u);
    EXPECT_EQ(lines_with("task " + std::to_string(task + 1) + ": playing"), 1u);
    EXPECT_FALSE(find(records, "hub-received", "clip_ready", 4242));
    EXPECT_EQ(lines_with("Platform p replay: a message from Tessary did not read: a replay speed is 1 to 100 percent"), 1u);
    EXPECT_FALSE(find(records, "hub-received", "clip_ready", 5000));
    // The replaced clip's line comes before the new clip's.
    const auto lines = host().lines();
    const auto at = [&](const std::string& part) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    const auto replaced = at("Platform p replay: task " + std::to_string(task + 2) + ": replaced");
    ASSERT_NE(replaced, lines.end());
    EXPECT_LT(replaced, at("task " + std::to_string(task + 1) + ": clip from"));
    EXPECT_FALSE(find(records, "hub-received", "clip_done", task + 2));
}

// Tessary flooding the replay source with messages that do not read: the
// fault is logged once, then counted at most once a second.
TEST_F(ReplaySource, AFloodOfBadMessagesIsLoggedOnceThenCounted) {
    constexpr int kMessages = 100;
    json steps = json::array();
    for (int i = 0; i < kMessages; ++i) {
        steps.push_back({{"send", {{"type", "clip_start"}, {"task_id", 7}, {"start_us", 1}, {"end_us", 2}, {"speed", 0}}}});
    }
    StandinProcess standin(json{{"replay", {{{"steps", steps}, {"then", "end"}}, {{"steps", json::array()}}}}});
    const auto start = Clock::now();
    create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}});
    const std::string fault = "Platform p replay: a message from Tessary did not read: a replay speed is 1 to 100 percent";
    // The connection's end shows the count still held.
    ASSERT_TRUE(line_comes(fault + " (repeated ", 30s)) << testing::PrintToString(host().lines_containing("replay"));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    std::size_t fresh = 0;
    std::size_t counted = 0;
    const auto lines = host().lines_containing(fault);
    for (const std::string& line : lines) {
        const auto at = line.find(" (repeated ");
        if (at == std::string::npos) {
            ++fresh;
        } else {
            counted += std::stoull(line.substr(at + 11));
        }
    }
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(fresh + counted, static_cast<std::size_t>(kMessages));
    EXPECT_LE(lines.size(), 2u + static_cast<std::size_t>(seconds.count()));
}

// Payloads of exactly 48 MiB over 3,000 real pictures play to the end; one
// byte more ends the clip once its last frame comes.
TEST_F(ReplaySource, PayloadsOfExactly48MiBPlayAndOneByteMoreEndsTheClip) {
    struct Case {
        std::uint32_t task;
        std::uint64_t payloads;
        bool plays;
    };
    const Case cases[] = {{40, 50'331'648, true}, {42, 50'331'649, false}};
    json steps = json::array();
    for (const Case& c : cases) {
        // Pictures 0 to 5 (an IDR picture and its P pictures) 500 times over, each
        // frame ending in a filler unit: about 16 KB a frame, 3 ms of clip apart.
        steps.push_back(clip(c.task, {0, 1, 2, 3, 4, 5},
                             {{"repeat", 500}, {"spacing_us", 3'000}, {"pad_to", c.payloads}}));
        steps.push_back({{"await_hub", "clip_ready"}, {"task_id", c.task}});
        if (c.plays) {
            steps.push_back({{"play", c.task}});
            steps.push_back({{"await_hub", "clip_done"}, {"task_id", c.task}});
        } else {
            // A one-picture clip after it plays as usual.
            steps.push_back(clip(c.task + 1, {0}, {{"duration_us", 20'000}}));
            steps.push_back({{"await_hub", "clip_ready"}, {"task_id", c.task + 1}});
            steps.push_back({{"play", c.task + 1}});
            steps.push_back({{"await_hub", "clip_done"}, {"task_id", c.task + 1}});
        }
    }
    StandinProcess standin(json{{"replay", {{{"steps", steps}}}}});
    create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}});
    // Each picture is decoded and shown in turn: a slow machine takes minutes.
    const auto records = records_until_done(standin, 43, 300s);
    for (const Case& c : cases) {
        const std::string task = "Platform p replay: task " + std::to_string(c.task);
        const auto sent = find(records, "clip-sent", "", c.task);
        ASSERT_TRUE(sent) << c.task;
        EXPECT_EQ((*sent)["frames"], 3000) << c.task;
        EXPECT_EQ((*sent)["payload_bytes"], c.payloads) << c.task;
        EXPECT_TRUE(find(records, "hub-received", "clip_ready", c.task)) << c.task;
        EXPECT_EQ(find(records, "hub-received", "clip_done", c.task).has_value(), c.plays) << c.task;
        EXPECT_EQ(lines_with(task + ": all 3000 frames in, 50.3 MB"), c.plays ? 1u : 0u) << c.task;
        EXPECT_EQ(lines_with(task + ": done"), c.plays ? 1u : 0u) << c.task;
        EXPECT_EQ(lines_with(task + " cannot play: the clip is over 48 MB"), c.plays ? 0u : 1u) << c.task;
    }
    EXPECT_TRUE(find(records, "hub-received", "clip_done", 43)) << "the clip after the refused one";
    EXPECT_EQ(lines_with("cannot play"), 1u);
}

// A peer that sends frames without payload, 3 million of them: the clip ends
// at its frame limit instead of keeping every frame the peer sends, and the
// next clip plays as usual.
TEST_F(ReplaySource, FramesWithoutPayloadEndTheClipAtItsFrameLimit) {
    using corvantine::plugin::kClipFrameLimit;
    json steps = {clip(30, {0, 1}, {{"end_us", kBaseUs + 10'000'000}, {"empty_frames", 3'000'000}}),
                  clip(31, {0}, {{"duration_us", 20'000}}),
                  {{"await_hub", "clip_ready"}, {"task_id", 31}}};
    StandinProcess standin(json{{"replay", {{{"steps", steps}}}}});
    create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p"}});
    ASSERT_TRUE(line_comes("Platform p replay: task 31: ready", 300s));
    EXPECT_EQ(lines_with("Platform p replay: task 30 cannot play: the clip has over " +
                         std::to_string(kClipFrameLimit) + " frames"),
              1u);
    EXPECT_EQ(lines_with("task 30: all "), 0u);
}

TEST_F(ReplaySource, StatusFollowsTheConnectionAndASettingsChangeReconnects) {
    json first = {clip(1, {0}, {{"duration_us", 10'000}, {"speed", 1}}),
                  {{"await_hub", "clip_ready"}, {"task_id", 1}},
                  {{"await_cue", true}},
                  {{"play", 1}},
                  {{"await_hub", "clip_done"}, {"task_id", 1}}};
    StandinProcess standin(json{{"replay", {{{"steps", first}}, {{"steps", json::array()}}}}});
    obs_source_t* source = create({{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p1"}});
    ASSERT_TRUE(standin.next_event("hub-received", 10s));
    EXPECT_TRUE(status_becomes(source, "Ready"));
    standin.cue();
    // One picture held for 10 ms at 1%: a second of "Playing".
    EXPECT_TRUE(status_becomes(source, "Playing"));
    ASSERT_TRUE(standin.next_event("hub-received", 10s));
    EXPECT_TRUE(status_becomes(source, "Ready"));

    update(source, {{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p1"}});
    EXPECT_FALSE(standin.next_event("peer-closed", 1500ms)) << "equal settings keep the connection";
    update(source, {{"hub", standin.hub()}, {"meet", "m"}, {"platform", "p2"}});
    ASSERT_TRUE(standin.next_event("peer-closed"));
    auto again = standin.next_event("replay-websocket");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["path"], "/local/camera/v1/replay-watch?meetId=m&platformId=p2&speed=1");
    ASSERT_TRUE(line_comes("Platform p2 replay: waiting on Tessary"));
    EXPECT_TRUE(status_becomes(source, "Ready"));
    // The cut is logged once, under the old name.
    EXPECT_LE(lines_with("Platform p1 replay: Tessary ended the connection"), 1u);
}

TEST_F(ReplaySource, FailuresAreLoggedOnceUnderTheSourcesName) {
    create({{"hub", "http://127.0.0.1:1"}});
    ASSERT_TRUE(line_comes("replay: no meet and Platform"));
    std::this_thread::sleep_for(2500ms);  // more turns failing the same way
    // Without a platform the name is "replay" alone.
    EXPECT_EQ(lines_with("] replay: no meet and Platform"), 1u);
}

TEST_F(ReplaySource, DestroyReturnsPromptlyAndTheWorkerIsGone) {
    StandinProcess standin(json{{"replay", {{{"steps", {clip(1, {0, 1, 2})}}}}}});
    RefusingPort refusing;
    struct Case {
        const char* what;
        std::string hub;
        const char* awaited;
    };
    const Case cases[] = {{"between turns", refusing.hub(), "Platform p replay: "},
                          {"holding a clip", standin.hub(), "task 1: ready"}};
    for (const Case& c : cases) {
        const std::size_t before = corvantine::test::threads_named(kReplayThread);
        obs_source_t* source = create({{"hub", c.hub}, {"meet", "m"}, {"platform", "p"}});
        EXPECT_TRUE(corvantine::test::threads_named_become(kReplayThread, before + 1)) << c.what;
        // Logged just before a wait of the worker's own of 1 s: a worker that destroy
        // does not wake ends only when that wait runs out; a prompt destroy returns before then.
        const auto logged = host().wait_for_line_logged(
            [&](const std::string& l) { return l.find(c.awaited) != std::string::npos; }, 10s);
        ASSERT_TRUE(logged) << c.what;
        destroy(source);
        EXPECT_LT(Clock::now(), *logged + 1s) << c.what << ": destroy waited for the worker's own wait";
        EXPECT_EQ(corvantine::test::threads_named(kReplayThread), before) << c.what;
        host().clear_lines();
    }
}

}  // namespace
