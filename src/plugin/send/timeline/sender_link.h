#pragma once
// What one sending run shares between its worker, the encoder's output thread
// and the timeline: the camera sender and the stream configuration published.

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "plugin/send/capture/texture_exchange.h"
#include "protocol/sender/camera_sender.h"

namespace corvantine::send {

struct VideoConfig {
    std::vector<std::uint8_t> record;  // hvcC
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t fps = 0;
};

struct SoundConfig {
    std::vector<std::uint8_t> audio_specific_config;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
};

struct SenderLink {
    explicit SenderLink(protocol::CameraSender s) : sender(std::move(s)) {}

    protocol::CameraSender sender;  // stops when the last holder lets go
    // Set once by the worker when pictures are first wanted, before any
    // encoder opens; read on the worker's thread only.
    std::shared_ptr<TextureExchange> exchange;
    std::mutex link_lock;           // guards the three fields below
    std::optional<VideoConfig> video_config;
    std::optional<SoundConfig> sound_config;
    std::uint16_t fps = 0;  // of the encoder now open
    std::atomic<bool> encoder_delivered{false};
    std::atomic<bool> encoder_failed{false};
};

}  // namespace corvantine::send
