#include "decoder/hevc/bitstream.h"

#include <cstring>
#include <string>

namespace corvantine::decoder {

namespace {

constexpr std::uint8_t kStartCode[3] = {0x00, 0x00, 0x01};
constexpr std::size_t kBitstreamAlignment = 128;

}  // namespace

Result<void, DecodeError> write_bitstream(std::span<const std::span<const std::uint8_t>> slice_units,
                                          std::span<std::uint8_t> buffer, WrittenBitstream& written) {
    std::size_t used = 0;
    for (const auto& unit : slice_units) {
        used += sizeof kStartCode + unit.size();
    }
    const std::size_t needed = (used + kBitstreamAlignment - 1) / kBitstreamAlignment * kBitstreamAlignment;
    if (needed > buffer.size()) {
        return fail_message("a picture of " + std::to_string(needed) + " bytes does not fit the decoder's " +
                            std::to_string(buffer.size()) + " byte bitstream buffer");
    }
    written.slices.clear();
    written.size = 0;
    written.slices.reserve(slice_units.size());
    std::size_t offset = 0;
    for (const auto& unit : slice_units) {
        std::memcpy(buffer.data() + offset, kStartCode, sizeof kStartCode);
        if (!unit.empty()) {
            std::memcpy(buffer.data() + offset + sizeof kStartCode, unit.data(), unit.size());
        }
        DXVA_Slice_HEVC_Short entry{};
        entry.BSNALunitDataLocation = static_cast<UINT>(offset);
        entry.SliceBytesInBuffer = static_cast<UINT>(sizeof kStartCode + unit.size());
        entry.wBadSliceChopping = 0;
        written.slices.push_back(entry);
        offset += sizeof kStartCode + unit.size();
    }
    std::memset(buffer.data() + offset, 0, needed - offset);
    if (!written.slices.empty()) {
        written.slices.back().SliceBytesInBuffer += static_cast<UINT>(needed - offset);
    }
    written.size = needed;
    return Ok{};
}

Result<WrittenBitstream, DecodeError> write_bitstream(std::span<const std::span<const std::uint8_t>> slice_units,
                                                      std::span<std::uint8_t> buffer) {
    WrittenBitstream written;
    if (auto wrote = write_bitstream(slice_units, buffer, written); !wrote) return fail(std::move(wrote).error());
    return written;
}

}  // namespace corvantine::decoder
