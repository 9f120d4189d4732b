#pragma once
// What the worker owns while the filter sends: the run's link to its camera
// sender, its encoders and what it last told the sender.

#include <cstdint>
#include <memory>
#include <optional>

#include "plugin/send/encode/hevc_encoder.h"
#include "plugin/send/sound/media_foundation/aac_encoder.h"
#include "plugin/send/timeline/sender_link.h"
#include "protocol/sender/sender_types.h"

namespace corvantine::send {

struct SentFormat {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool parent_active = false;
    friend bool operator==(const SentFormat&, const SentFormat&) = default;
};

struct SendRun {
    explicit SendRun(std::shared_ptr<SenderLink> l) : link(std::move(l)) {}

    std::optional<std::uint64_t> generation_applied;
    std::optional<AacEncoder> sound_encoder;
    protocol::SenderStatus status;
    std::optional<HevcEncoder> encoder;
    std::shared_ptr<SenderLink> link;
    std::optional<SentFormat> last_format;
    bool sound_failed = false;
    bool key_request = false;
};

}  // namespace corvantine::send
