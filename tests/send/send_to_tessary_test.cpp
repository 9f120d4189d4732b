// The whole send road in real libobs: a test pattern with a tone, the send
// filter the module registers on it, the Tessary stand-in's ingest path taking
// it as a camera, ffmpeg decoding what arrived, and a camera source in the same
// libobs watching it back through the stand-in.

#include <gtest/gtest.h>

#include <corvantine_platform/video_device.h>
#include <corvantine_platform/video_encoder.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "obs_host.h"
#include "pattern_source.h"
#include "plugin/frame_filter.h"
#include "plugin/send/worker/register_send_filter.h"
#include "plugin/source/camera_source.h"
#include "plugin/source_settings.h"
#include "plugin/standin_process.h"
#include "send_filter_support.h"
#include "sender/sender_peer.h"
#include "support/platform_calls.h"
#include "support/run_process.h"

namespace corvantine::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The outer bound of a wait for an event, which ends as soon as the event happens.
constexpr std::chrono::milliseconds kRoundTripPatience = std::chrono::seconds(90);

// The module's filter type, linked into this program under an id of its own.
constexpr const char* kFilterId = "corvantine_send_whole";

void register_types() {
    static const bool registered = [] {
        ObsHost& host = ObsHost::get();
        obs_source_info info = send::send_filter_info(&send::send_filter_type());
        info.id = kFilterId;
        obs_register_source(&info);
        host.set_filter_add(kFilterId, send::send_filter_add);
        return true;
    }();
    (void)registered;
}

// The camera source's pictures, as OBS takes them.
std::mutex seen_lock;
std::condition_variable seen_changed;
std::vector<std::vector<std::uint8_t>> seen_luma;  // the newest few
std::size_t seen_count = 0;

void see_frame(const obs_source_frame& frame) {
    std::vector<std::uint8_t> nv12 = tight_nv12(frame);
    if (nv12.empty() || frame.width != 1920 || frame.height != 1080) return;
    nv12.resize(std::size_t{1920} * 1080);
    std::lock_guard<std::mutex> hold(seen_lock);
    if (seen_luma.size() == 4) seen_luma.erase(seen_luma.begin());
    seen_luma.push_back(std::move(nv12));
    ++seen_count;
    seen_changed.notify_all();
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tone's frequency from its rising zero crossings over whole periods.
double tone_frequency(const std::vector<float>& samples, double rate) {
    std::optional<std::size_t> first;
    std::size_t last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (!first) first = i;
            last = i;
            ++crossings;
        }
    }
    if (!first || crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - *first);
}

template <class T>
T median(std::vector<T> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

class SendToTessary : public testing::Test {
protected:
    void SetUp() override {
        use_obs_adapter();
        corvantine_platform::set_hardware_encoders({corvantine_platform::SimulatedEncoder{kObsAdapter}});
        register_types();
        // The watching camera source is the module's, on its own copy of the
        // simulated machine, which takes its graphics card from the environment.
        (void)device_call_count("");
        setenv("CORVANTINE_SIMULATED_GPU", "Simulated GPU", 1);
        ASSERT_NE(ObsHost::get().load_module(), nullptr);
        register_frame_filter("send_whole_seen", see_frame);
        media_ = fs::temp_directory_path() / ("corvantine-send-" + std::to_string(os_gettime_ns()));
        ObsHost::get().clear_lines();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : ObsHost::get().lines()) std::cerr << "obs: " << line << "\n";
        }
        if (camera_ != nullptr) {
            obs_source_filter_remove(camera_, seen_);
            ObsHost::release_and_wait(seen_);
            obs_source_dec_showing(camera_);
            ObsHost::release_and_wait(camera_);
        }
        if (filter_ != nullptr) remove_filter();
        if (parent_ != nullptr) ObsHost::release_and_wait(parent_);
        std::error_code ignored;
        fs::remove_all(media_, ignored);
    }
    void remove_filter() {
        obs_source_filter_remove(parent_, filter_);
        ObsHost::release_and_wait(filter_);
        filter_ = nullptr;
    }

    fs::path media_;
    obs_source_t* parent_ = nullptr;
    obs_source_t* filter_ = nullptr;
    obs_source_t* camera_ = nullptr;
    obs_source_t* seen_ = nullptr;
};

TEST_F(SendToTessary, APatternWithAToneArrivesAsACameraAndIsWatchedBack) {
    StandinProcess standin(json{
        {"ingest", {{{"hub_name", "Venue Hall"}, {"hub_id", "venue-1"}, {"keep_media", media_.string()}}}},
        {"watch", {{{"steps", {{{"relay_ingest", true}}}}}}}});
    // The camera source watches before the camera starts, so that its relay begins
    // with the camera's first key picture: a slow machine encodes few pictures a
    // second, and the next key picture may then be far off.
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        seen_count = 0;
        seen_luma.clear();
    }
    camera_ = create_source(plugin::kCameraSourceId, "watch",
                            {{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "1"}, {"platform", "p"}});
    ASSERT_NE(camera_, nullptr);
    seen_ = obs_source_create_private("send_whole_seen", "seen", nullptr);
    obs_source_filter_add(camera_, seen_);
    obs_source_inc_showing(camera_);
    ASSERT_TRUE(standin.next_event("relay-started", kRoundTripPatience));

    parent_ = create_pattern_source(1920, 1080, true);
    obs_data_t* settings = obs_data_create_from_json(json{{"hub", standin.hub()}, {"hub_id", "venue-1"}}.dump().c_str());
    filter_ = obs_source_create_private(kFilterId, "send", settings);
    obs_data_release(settings);
    ObsHost::get().add_filter(parent_, filter_);

    // The camera: hello, then its stream configuration, then pictures and sound.
    IngestLog log;
    std::size_t pictures = 0;
    std::size_t sound = 0;
    ASSERT_TRUE(read_until(standin, log, [&](const json& r) {
        if (r["event"] != "ingest-frame" || message_type(r) != "frame") return false;
        (r["message"]["track"] == 0 ? pictures : sound) += 1;
        // Enough for a second of sound (AAC frames of 1024 samples); a loaded
        // machine may take long.
        return pictures >= 30 && sound >= (48000 + 1023) / 1024;
    }, kRoundTripPatience)) << pictures << " pictures, " << sound << " sound frames";
    ASSERT_FALSE(log.frames.empty());
    EXPECT_EQ(message_type(log.frames.front()), "hello");
    const auto config = std::find_if(log.frames.begin(), log.frames.end(),
                                     [](const json& r) { return message_type(r) == "stream_config"; });
    ASSERT_NE(config, log.frames.end());
    const auto first_media = std::find_if(log.frames.begin(), log.frames.end(),
                                          [](const json& r) { return message_type(r) == "frame"; });
    EXPECT_LT(config - log.frames.begin(), first_media - log.frames.begin()) << "a frame before the configuration";
    EXPECT_EQ((*config)["message"]["width"], 1920);
    EXPECT_EQ((*config)["message"]["height"], 1080);
    const auto with_sound = std::find_if(log.frames.begin(), log.frames.end(), [](const json& r) {
        return message_type(r) == "stream_config" && !r["message"]["audio"].is_null();
    });
    ASSERT_NE(with_sound, log.frames.end()) << "no configuration names the sound";
    EXPECT_EQ((*with_sound)["message"]["audio"]["sample_rate"], 48000);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();

    // Watched back: the camera source of the same libobs shows the pattern.
    {
        std::unique_lock<std::mutex> hold(seen_lock);
        ASSERT_TRUE(seen_changed.wait_for(hold, kRoundTripPatience, [] { return seen_count >= 2; })) << seen_count << " shown";
        EXPECT_GT(psnr(seen_luma.back(), pattern_luma(1920, 1080)), 30.0);
    }

    // The filter's removal ends the camera's connection; what arrived decodes.
    remove_filter();
    ASSERT_TRUE(read_until(standin, log, [](const json& r) { return r["event"] == "ingest-closed"; }, kRoundTripPatience));
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();

    const fs::path yuv = media_ / "video.yuv";
    auto decoded = run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", (media_ / "0.hevc").string(), "-f",
                                "rawvideo", "-pix_fmt", "yuv420p", yuv.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    const std::vector<std::uint8_t> frames = read_file(yuv);
    const std::size_t frame_bytes = std::size_t{1920} * 1080 * 3 / 2;
    ASSERT_GE(frames.size() / frame_bytes, pictures) << "every picture received decodes";
    const std::vector<std::uint8_t> expected = pattern_luma(1920, 1080);
    for (std::size_t at : {std::size_t{0}, frames.size() / frame_bytes - 1}) {
        const std::vector<std::uint8_t> luma(frames.begin() + static_cast<std::ptrdiff_t>(at * frame_bytes),
                                             frames.begin() + static_cast<std::ptrdiff_t>(at * frame_bytes + 1920 * 1080));
        EXPECT_GT(psnr(luma, expected), 30.0) << "picture " << at;
    }

    const fs::path pcm = media_ / "sound.f32";
    decoded = run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", (media_ / "0.aac").string(), "-f", "f32le",
                           "-ac", "2", "-ar", "48000", pcm.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    const std::vector<std::uint8_t> bytes = read_file(pcm);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GE(samples.size(), 2u * 48000) << "at least a second of sound";
    // The middle second, past the encoder's start, channel by channel, in windows of
    // 2048 samples: the sender drops queued sound when a loaded machine holds its
    // pictures back, and a window across such a cut is one outlier among about 23,
    // so the medians still tell the tone's frequency and level.
    const std::size_t middle = samples.size() / 4;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        std::vector<double> frequencies;
        std::vector<float> peaks;
        for (std::size_t start = middle - 24000; start + 2048 <= middle + 24000; start += 2048) {
            std::vector<float> window;
            for (std::size_t i = start; i < start + 2048; ++i) window.push_back(samples[2 * i + channel]);
            frequencies.push_back(tone_frequency(window, 48000));
            float peak = 0;
            for (float x : window) peak = std::max(peak, std::abs(x));
            peaks.push_back(peak);
        }
        EXPECT_NEAR(median(frequencies), kToneHz, 2.0) << "channel " << channel;
        EXPECT_NEAR(median(peaks), 0.5f, 0.05f) << "the tone's level on channel " << channel;
    }
}

}  // namespace
}  // namespace corvantine::test
