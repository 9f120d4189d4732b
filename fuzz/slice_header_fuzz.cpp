// Slice segment headers and the pictures built from them, behind a configuration
// record. Input: a 2-byte big-endian record length, the record, then samples,
// each behind a 2-byte big-endian length. The seeds hold x265's parameter sets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decoder/hevc/bitstream.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/prepared_picture.h"

using namespace corvantine::decoder;

namespace {

bool take(std::span<const std::uint8_t>& input, std::span<const std::uint8_t>& out) {
    if (input.size() < 2) return false;
    const std::size_t length = std::size_t{input[0]} << 8 | input[1];
    input = input.subspan(2);
    if (length > input.size()) return false;
    out = input.first(length);
    input = input.subspan(length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    std::span<const std::uint8_t> record;
    if (!take(input, record)) return 0;
    auto stream = parse_config_record(record, true, std::vector<SyntaxTrace>{});
    if (!stream) return 0;
    std::vector<FinishedPicture> held;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::span<const std::uint8_t> sample;
    while (take(input, sample)) {
        auto picture = parse_sample(*stream, sample);
        if (!picture) continue;
        if (!write_bitstream(picture->slices, buffer)) continue;
        held.push_back(finish_picture(*picture, *stream));
        // Keep a few pictures held, as a caller would.
        if (held.size() > 2) held.erase(held.begin());
    }
    return 0;
}
