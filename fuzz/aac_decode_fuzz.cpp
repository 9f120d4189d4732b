// A camera's sound configuration and packets are outside input: any bytes must
// open or be refused, and decode or fail, with nothing left behind.

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/audio_decode/aac_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One byte of channel count, one of configuration length, the configuration,
    // then packets, each behind a one-byte length.
    if (size < 2) return 0;
    const std::uint8_t channels = data[0] % 3;
    const std::size_t config_length = data[1] % 8;
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    if (rest.size() < config_length) return 0;
    const auto config = rest.first(config_length);
    auto decoder = corvantine::plugin::open_aac_decoder({48000, channels, {config.begin(), config.end()}});
    rest = rest.subspan(config_length);
    while (decoder && !rest.empty()) {
        const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
        (void)corvantine::plugin::decode_aac_packet(*decoder, rest.subspan(1, length));
        rest = rest.subspan(1 + length);
    }
    return 0;
}
