#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/device_lost.h"

#include <util/base.h>

#include <utility>

#include "decoder/hevc/nal_unit.h"
#include "plugin/handoff/handoff.h"
#include "plugin/lib/log.h"

namespace corvantine::plugin {

namespace {

using decoder::DecodeError;

Result<decoder::HevcDecoder, std::string> open_on_named_adapter(std::span<const std::uint8_t> record,
                                                                std::size_t held) {
    auto luid = adapter_from_environment();
    if (!luid) return fail(std::move(luid).error());
    auto opened = decoder::HevcDecoder::open(record, *luid, held);
    if (!opened) return fail(decoder::describe_for_camera(opened.error()));
    log_to_obs(LOG_INFO, "decoding on " + opened->adapter().description);
    return std::move(*opened);
}


// Whether the sample's first slice belongs to a random access picture.
bool starts_key_frame(std::span<const std::uint8_t> sample, std::size_t length_size) {
    std::size_t at = 0;
    while (length_size > 0 && sample.size() - at >= length_size) {
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < length_size; ++i) length = length << 8 | sample[at + i];
        at += length_size;
        if (length > sample.size() - at) return false;
        if (length >= 2) {
            const auto type = static_cast<std::uint8_t>((sample[at] >> 1) & 0x3F);
            if (type < 32) return decoder::is_irap(type);
        }
        at += static_cast<std::size_t>(length);
    }
    return false;
}

void log_device_lost(const DecodeError& error) {
    log_to_obs(LOG_ERROR, "the graphics device was lost (" + error.fmt() +
                              "); decoding starts again on a new device at the next key frame");
}

}  // namespace

CameraDecoder::CameraDecoder(decoder::HevcDecoder decoder, std::vector<std::uint8_t> record, std::size_t held)
    : decoder_(std::move(decoder)),
      // Room for every buffer the picture output can have out at once, which all
      // come back when OBS's ticks catch up: a stream that OBS falls behind
      // allocates none anew. Decoded pictures wait on the graphics adapter, so
      // the held pictures need no buffer.
      pool_(std::make_shared<PayloadPool>(Handoff::kMostSpares)),
      width_(decoder_.stream().visible_width),
      height_(decoder_.stream().visible_height),
      record_(std::move(record)),
      held_(held) {
    output_.reserve(1);
}

Result<CameraDecoder, std::string> open_camera_decoder(const protocol::StreamConfig& config, std::size_t held) {
    if (config.codec == protocol::VideoCodec::H264) return fail(std::string("an H.264 stream, and Windows shows HEVC only"));
    auto opened = open_on_named_adapter(config.record, held);
    if (!opened) return fail(std::move(opened).error());
    return CameraDecoder(std::move(*opened), config.record, held);
}

Result<std::optional<PooledPicture>, std::string> decode_sample(CameraDecoder& decoder,
                                                                std::span<const std::uint8_t> sample) {
    const std::uint64_t number = ++decoder.samples_;
    // Pictures of a device already given up on fail their reads too; only the
    // current device's count.
    const auto read_lost = decoder.pool_->take_device_lost();
    if (!decoder.lost_ && read_lost && *read_lost >= decoder.device_from_) {
        decoder.lost_ = true;
        log_to_obs(LOG_ERROR, "the graphics device was lost while a picture was read; decoding starts again on a "
                              "new device at the next key frame");
    }
    if (decoder.lost_) {
        // The old device's pictures are gone: only a key frame can start again.
        if (!starts_key_frame(sample, decoder.decoder_.stream().nal_length_size)) return std::optional<PooledPicture>();
        auto reopened = open_on_named_adapter(decoder.record_, decoder.held_);
        if (!reopened) return fail(std::move(reopened).error());
        decoder.decoder_ = std::move(*reopened);
        decoder.device_from_ = number;
        decoder.lost_ = false;
    }

    decoder.output_.clear();
    auto decoded = decoder.decoder_.decode({sample, number}, decoder.output_);
    if (!decoded) {
        if (device_lost(decoded.error())) {
            decoder.lost_ = true;
            log_device_lost(decoded.error());
        }
        return fail(decoder::describe_for_camera(decoded.error()));
    }
    if (decoder.output_.empty()) return std::optional<PooledPicture>();
    decoder::DecodedPicture picture = std::move(decoder.output_.back());
    decoder.output_.pop_back();
    return std::optional<PooledPicture>(PooledPicture(decoder.pool_, std::move(picture), decoder.width_, decoder.height_));
}

}  // namespace corvantine::plugin
