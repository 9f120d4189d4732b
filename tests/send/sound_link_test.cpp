// The sound side of a sending run against a real camera sender and the Tessary
// stand-in: the sound configuration in the published stream configuration and
// the AAC frames on track 1.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/send/sound/media_foundation/aac_encoder.h"
#include "plugin/send/sound/media_foundation/sound_output.h"
#include "plugin/send/timeline/picture_timeline.h"
#include "send/link_to_standin.h"

namespace corvantine::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(SoundLink, SoundConfigWaitsForTheRecordAndFramesGoOutOnTrackOne) {
    StandinProcess standin(json{{"ingest", {{{"hub_name", "Main Hall"}}}}});
    IngestLog log;
    const auto link = link_to_standin(standin, log);
    ASSERT_FALSE(HasFailure());

    auto encoder = send::open_aac_encoder(48000, 2);
    ASSERT_TRUE(encoder) << encoder.error();
    // As the worker does when the encoder opens: stored and published under the lock.
    {
        std::lock_guard<std::mutex> hold(link->link_lock);
        const auto asc = encoder->audio_specific_config();
        link->sound_config = send::SoundConfig{{asc.begin(), asc.end()}, encoder->sample_rate(), 2};
        link->fps = 30;
        send::publish_stream_config(*link);
    }
    // Without a video configuration nothing is published.
    EXPECT_FALSE(read_until(standin, log, [](const json& r) { return message_type(r) == "stream_config"; }, 500ms));

    const std::vector<std::uint8_t> record = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90};
    const std::vector<std::uint8_t> units = {0x00, 0x00, 0x00, 0x03, 0x26, 0x01, 0xaf};
    const std::uint64_t t = protocol::now_us();
    send::push_video_sample(*link, {units, t, std::span<const std::uint8_t>(record), true});
    ASSERT_TRUE(await_status(link->sender, [](const protocol::SenderStatus& s) { return s.streaming; }));
    // The sender lets sound through from a key picture of its connection stream on.
    send::push_video_sample(*link, {units, t + 33'333, std::span<const std::uint8_t>(record), true});

    const std::uint32_t frames = 1024;
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.4 * std::sin(0.05 * i));
    const std::uint64_t sound_start = t + 40'000;
    for (std::uint64_t k = 0; k < 6; ++k) {
        const send::SoundChunk chunk{samples, sound_start + k * frames * 1'000'000 / 48000, frames};
        auto encoded = send::encode_sound_block(*encoder, chunk, *link);
        ASSERT_TRUE(encoded) << encoded.error();
    }

    json config;
    std::vector<json> sounds;
    ASSERT_TRUE(read_until(standin, log, [&](const json& r) {
        if (message_type(r) == "stream_config") config = r["message"];
        if (message_type(r) == "frame" && r["message"]["track"] == 1) sounds.push_back(r["message"]);
        return !config.is_null() && sounds.size() >= 3;
    })) << sounds.size() << " sound frames";
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    EXPECT_EQ(config["fps"], 30);
    ASSERT_TRUE(config["audio"].is_object()) << config.dump();
    EXPECT_EQ(config["audio"]["sample_rate"], 48000);
    EXPECT_EQ(config["audio"]["channels"], 2);
    EXPECT_EQ(config["audio"]["asc"], "1190");
    for (std::size_t k = 0; k < sounds.size(); ++k) {
        EXPECT_EQ(sounds[k]["capture_us"], sound_start + k * 1024 * 1'000'000 / 48000) << k;
        EXPECT_EQ(sounds[k]["duration_us"], 21'333) << k;
        EXPECT_EQ(sounds[k]["key_frame"], false) << k;
        EXPECT_GT(sounds[k]["payload_length"].get<int>(), 0) << k;
    }
}

}  // namespace
}  // namespace corvantine::test
