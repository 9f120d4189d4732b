#include "decoder/hevc/hvcc.h"

#include <cstddef>

namespace corvantine::decoder {
namespace {

constexpr std::size_t header_size = 23;

std::size_t be16(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::size_t{d[at]} << 8) | d[at + 1];
}

}  // namespace

DecodeResult<HvccContents> read_hvcc(std::span<const std::uint8_t> record) {
    auto bad = [] { return fail_message("not an hvcC record"); };
    if (record.size() < header_size || record[0] != 1) return bad();

    HvccContents contents;
    contents.nal_length_size = static_cast<std::uint8_t>((record[21] & 3) + 1);
    const unsigned arrays = record[22];
    std::size_t at = header_size;
    for (unsigned a = 0; a < arrays; ++a) {
        if (record.size() - at < 3) return bad();
        const unsigned type = record[at] & 0x3F;
        const std::size_t count = be16(record, at + 1);
        at += 3;
        const bool kept = type == 32 || type == 33 || type == 34;
        for (std::size_t n = 0; n < count; ++n) {
            if (record.size() - at < 2) return bad();
            const std::size_t length = be16(record, at);
            at += 2;
            if (record.size() - at < length) return bad();
            if (kept) contents.units.push_back(record.subspan(at, length));
            at += length;
        }
    }
    return contents;
}

}  // namespace corvantine::decoder
