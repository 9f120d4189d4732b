// The picture time line against a real camera sender and the Tessary stand-in:
// what it publishes as the stream configuration and what it pushes.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/send/sound/media_foundation/sound_output.h"
#include "plugin/send/timeline/picture_timeline.h"
#include "send/link_to_standin.h"

namespace corvantine::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(PictureTimeline, PublishesOnANewRecordOrFrameRateAndPushesWithTheRatesDuration) {
    StandinProcess standin(json{{"ingest", {{{"hub_name", "Main Hall"}}}}});
    IngestLog log;
    const auto link = link_to_standin(standin, log);
    ASSERT_FALSE(HasFailure());

    const std::vector<std::uint8_t> record = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90};
    const std::vector<std::uint8_t> units = {0x00, 0x00, 0x00, 0x03, 0x26, 0x01, 0xaf};
    const std::uint64_t t = protocol::now_us();
    {
        std::lock_guard<std::mutex> hold(link->link_lock);
        link->fps = 30;
    }
    // A picture before the first key picture: pushed, nothing published.
    send::push_video_sample(*link, {units, t, std::nullopt, false});
    EXPECT_TRUE(link->encoder_delivered.load());
    EXPECT_FALSE(link->video_config);
    EXPECT_FALSE(read_until(standin, log, [](const json& r) { return r["event"] == "ingest-frame"; }, 500ms));
    EXPECT_FALSE(link->sender.status().streaming);

    send::push_video_sample(*link, {units, t + 33'333, std::span<const std::uint8_t>(record), true});
    ASSERT_TRUE(link->video_config);
    EXPECT_EQ(link->video_config->fps, 30);
    EXPECT_EQ(link->video_config->width, 1920);
    EXPECT_EQ(link->video_config->height, 1080);
    ASSERT_TRUE(await_status(link->sender, [](const protocol::SenderStatus& s) { return s.streaming; }));
    // The same record at the same rate publishes nothing; at 60 it does.
    send::push_video_sample(*link, {units, t + 66'666, std::span<const std::uint8_t>(record), true});
    {
        std::lock_guard<std::mutex> hold(link->link_lock);
        link->fps = 60;
    }
    send::push_video_sample(*link, {units, t + 100'000, std::span<const std::uint8_t>(record), true});
    send::push_video_sample(*link, {units, t + 116'667, std::nullopt, false});

    std::vector<json> configs, pictures;
    ASSERT_TRUE(read_until(standin, log, [&](const json& r) {
        if (message_type(r) == "stream_config") configs.push_back(r["message"]);
        if (message_type(r) == "frame" && r["message"]["track"] == 0) pictures.push_back(r["message"]);
        return configs.size() == 2 && !pictures.empty() && pictures.back()["key_frame"] == false;
    })) << configs.size() << " configurations, " << pictures.size() << " pictures";
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    EXPECT_EQ(configs[0]["fps"], 30);
    EXPECT_EQ(configs[1]["fps"], 60);
    for (const json& c : configs) {
        EXPECT_EQ(c["record"], hex(record));
        EXPECT_EQ(c["width"], 1920);
        EXPECT_EQ(c["height"], 1080);
    }
    ASSERT_GE(pictures.size(), 2u);
    EXPECT_EQ(pictures.front()["duration_us"], 33'333);
    EXPECT_EQ(pictures.back()["duration_us"], 16'667);
    EXPECT_EQ(pictures.back()["capture_us"], t + 116'667);
    EXPECT_EQ(pictures.back()["payload_length"], units.size());
}

TEST(PictureTimeline, DurationsAtEachRate) {
    const std::pair<std::uint16_t, std::uint32_t> cases[] = {{60, 16'667}, {30, 33'333}, {25, 40'000}, {0, 1'000'000}};
    for (const auto& [fps, duration] : cases) EXPECT_EQ(send::picture_duration_us(fps), duration) << fps;
    EXPECT_EQ(send::aac_frame_duration_us(48000), 21'333u);
    EXPECT_EQ(send::aac_frame_duration_us(44100), 23'220u);
}

}  // namespace
}  // namespace corvantine::test
