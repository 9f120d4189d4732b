// A camera's sound configuration and packets are outside input: any bytes must
// open or be refused, and decode or fail, with nothing left behind. The decoder
// is kept between inputs while their configuration stays the same, as a watch
// keeps it between packets, so that a failed packet must leave it usable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "plugin/audio_decode/aac_decoder.h"

namespace {

using corvantine::plugin::AacDecoder;

struct Open {
    corvantine::protocol::AudioConfig config;
    std::unique_ptr<AacDecoder> decoder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One byte of rate and channel count, one of configuration length, the
    // configuration, then packets, each behind a one-byte length.
    if (size < 2) return 0;
    static constexpr std::uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
    const std::uint32_t rate = kRates[data[0] & 7];
    const auto channels = static_cast<std::uint8_t>((data[0] >> 3) % 4);  // 0 and 3 are refused
    const std::size_t config_length = data[1] % 64;
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    if (rest.size() < config_length) return 0;
    const auto bytes = rest.first(config_length);
    const corvantine::protocol::AudioConfig config{rate, channels, {bytes.begin(), bytes.end()}};
    rest = rest.subspan(config_length);

    static Open open;
    if (!open.decoder || !(open.config == config)) {
        open.decoder.reset();
        auto decoder = corvantine::plugin::open_aac_decoder(config);
        if (!decoder) {
            if (decoder.error().empty()) std::abort();
            return 0;
        }
        if (channels != 1 && channels != 2) std::abort();  // only mono and stereo open
        open.config = config;
        open.decoder = std::make_unique<AacDecoder>(std::move(*decoder));
    }
    AacDecoder& decoder = *open.decoder;
    while (!rest.empty()) {
        const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
        auto samples = corvantine::plugin::decode_aac_packet(decoder, rest.subspan(1, length));
        rest = rest.subspan(1 + length);
        if (!samples) {
            if (samples.error().rfind("AAC decoding failed: ", 0) != 0) std::abort();
            continue;
        }
        // Whole frames of interleaved samples, at most two AAC frames' worth.
        if (samples->size() % channels != 0 || samples->size() > std::size_t{channels} * 4096) std::abort();
    }
    return 0;
}
