#include "plugin/send/timeline/picture_timeline.h"

#include <algorithm>

#include "protocol/timing/now_us.h"

namespace corvantine::send {

namespace {

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;

}  // namespace

std::uint32_t picture_duration_us(std::uint16_t fps) {
    return static_cast<std::uint32_t>((fps / 2u + 1'000'000u) / std::max<std::uint32_t>(fps, 1));
}

void publish_stream_config(SenderLink& link) {
    if (!link.video_config) return;
    protocol::StreamConfig config;
    config.codec = protocol::VideoCodec::Hevc;
    config.width = link.video_config->width;
    config.height = link.video_config->height;
    config.fps = link.video_config->fps;
    config.record = link.video_config->record;
    if (link.sound_config) {
        config.audio = protocol::AudioConfig{link.sound_config->sample_rate, link.sound_config->channels,
                                             link.sound_config->audio_specific_config};
    }
    link.sender.set_stream_config(std::move(config));
}

void push_video_sample(SenderLink& link, const EncodedPicture& picture) {
    link.encoder_delivered.store(true);
    std::uint16_t fps = 0;
    {
        std::lock_guard<std::mutex> hold(link.link_lock);
        fps = link.fps;
        if (picture.record) {
            const auto& record = *picture.record;
            const bool changed = !link.video_config || link.video_config->fps != fps ||
                                 !std::equal(record.begin(), record.end(), link.video_config->record.begin(),
                                             link.video_config->record.end());
            if (changed) {
                link.video_config = VideoConfig{{record.begin(), record.end()}, kWidth, kHeight, fps};
                publish_stream_config(link);
            }
        }
    }
    link.sender.push_frame({picture.units, picture.capture_us, protocol::now_us(), picture_duration_us(fps), 0,
                            picture.key});
}

}  // namespace corvantine::send
