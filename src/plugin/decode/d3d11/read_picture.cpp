#include <cstdint>
#include <cstring>

#include "decoder/d3d11/read_back.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/device_lost.h"

namespace corvantine::plugin {

namespace {

// Whether `rows` rows of `width` bytes, one every `pitch` bytes, lie inside the plane.
bool holds_rows(const decoder::PlaneView& plane, std::uint64_t rows, std::uint64_t width) {
    if (rows == 0) return true;
    if (plane.row_pitch < width) return false;
    const std::uint64_t size = plane.bytes.size();
    if (width > size) return false;
    // The last row starts at (rows - 1) x pitch and needs width bytes.
    return (rows - 1) <= (size - width) / plane.row_pitch;
}

}  // namespace

bool copy_nv12_planes(const decoder::PlaneView& y, const decoder::PlaneView& uv, std::uint64_t width,
                      std::uint64_t height, PictureBytes& buffer) {
    const std::uint64_t uv_rows = height >= 2 ? height / 2 : 0;
    if (width == 0 || height == 0) {
        buffer.clear();
        return true;
    }
    // A pooled buffer comes back at its picture's size, so the rows overwrite
    // it in place: no allocation and no clearing of bytes about to be copied.
    // Any other buffer gets room for the picture first, so that a failed read
    // still gives the pool a buffer it can use.
    const auto size = static_cast<std::size_t>(width * (height + uv_rows));
    if (buffer.size() != size) {
        buffer.clear();
        buffer.reserve(static_cast<std::size_t>(width * height * 3 / 2));
    }
    // A short plane fails this picture's read; it is never read past.
    if (!holds_rows(y, height, width) || !holds_rows(uv, uv_rows, width)) {
        buffer.clear();
        return false;
    }
    buffer.resize(size);
    // Ordinary stores, a row at a time: stores that bypass the cache win on
    // some processors and lose badly on others.
    std::uint8_t* out = buffer.data();
    for (std::uint64_t row = 0; row < height; ++row, out += width) {
        std::memcpy(out, y.bytes.data() + row * y.row_pitch, width);
    }
    for (std::uint64_t row = 0; row < uv_rows; ++row, out += width) {
        std::memcpy(out, uv.bytes.data() + row * uv.row_pitch, width);
    }
    return true;
}

void read_picture_nv12(PooledPicture& picture) {
    const decoder::DecodedPicture* decoded = picture.decoded();
    if (decoded == nullptr) return;
    const PayloadPoolHandle& pool = picture.pool();
    PictureBytes buffer = pool->take();
    // The copy reaches what it fills through one reference, so that the call
    // keeps it without allocating, picture after picture.
    struct Target {
        PooledPicture& picture;
        PictureBytes& buffer;
        bool copied = false;
    } target{picture, buffer};
    auto read = decoder::read_back_picture(*decoded, [&target](const decoder::PlaneView& y, const decoder::PlaneView& uv) {
        target.copied = copy_nv12_planes(y, uv, target.picture.width(), target.picture.height(), target.buffer);
    });
    if (!read || !target.copied) {
        if (!read && device_lost(read.error())) pool->note_device_lost(decoded->sample_number);
        pool->give_back(std::move(buffer));
        return;
    }
    picture.become_bytes(std::move(buffer));
}

}  // namespace corvantine::plugin
