#pragma once
// The graphics adapter's own hardware HEVC encoder, fed from OBS's shared
// textures on a Direct3D 11 device of its own; its output goes to the picture
// timeline from the "corvantine-encode" thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "plugin/send/timeline/sender_link.h"

namespace corvantine::send {

// The devices, transform, feed and event thread of one open encoder.
struct EncoderParts;

// Owned by the worker's run and used on the worker's thread only. Dropping it
// closes the encoder, waiting at most about a second for its event thread.
class HevcEncoder {
public:
    explicit HevcEncoder(std::unique_ptr<EncoderParts> parts);
    HevcEncoder(HevcEncoder&& other) noexcept;
    HevcEncoder& operator=(HevcEncoder&& other) noexcept;
    HevcEncoder(const HevcEncoder&) = delete;
    HevcEncoder& operator=(const HevcEncoder&) = delete;
    ~HevcEncoder();

    // The frame rate it was opened with.
    std::uint16_t fps() const;
    EncoderParts& parts() { return *parts_; }

private:
    std::unique_ptr<EncoderParts> parts_;
};

// On OBS's adapter (the link's exchange tells which); the link's exchange must
// hold its shared textures.
Result<HevcEncoder, std::string> open_hevc_encoder(std::shared_ptr<SenderLink> link, std::uint16_t fps,
                                                   std::uint32_t bitrate);

// The picture in OBS's texture `texture_slot`, given to the encoder at
// `time_us` (now_us clock). False when it was dropped because every converted
// picture is still inside the encoder. The texture's busy flag is cleared on
// every path before it returns.
Result<bool, std::string> encode_picture(HevcEncoder& encoder, std::uint64_t texture_slot, std::uint64_t time_us,
                                         bool key);

void set_encoder_bitrate(HevcEncoder& encoder, std::uint32_t bitrate);

// The first failure the encoder kept (its event thread's or the feed's), if any.
std::optional<std::string> stored_encoder_error(HevcEncoder& encoder);

// True once nothing is pending inside the encoder, within a second.
bool wait_encoder_idle(HevcEncoder& encoder);

}  // namespace corvantine::send
