#pragma once
// The result of decoding one sample: still on the graphics adapter (holding its
// picture slot) or, once read back, tight NV12 in a buffer of the decoder's pool.
// Dropping it gives the buffer back to the pool or releases the slot.

#include <cstdint>
#include <optional>
#include <variant>

#include "decoder/d3d11/decoded_picture.h"
#include "plugin/decode/d3d11/payload_pool.h"
#include "plugin/decode/d3d11/picture_buffer.h"

namespace corvantine::plugin {

class PooledPicture {
public:
    PooledPicture(PayloadPoolHandle pool, decoder::DecodedPicture picture, std::uint64_t width,
                  std::uint64_t height);
    PooledPicture(PooledPicture&& other) noexcept;
    PooledPicture& operator=(PooledPicture&& other) noexcept;
    PooledPicture(const PooledPicture&) = delete;
    PooledPicture& operator=(const PooledPicture&) = delete;
    ~PooledPicture();

    bool on_adapter() const { return std::holds_alternative<decoder::DecodedPicture>(form_); }
    bool in_memory() const { return std::holds_alternative<PictureBytes>(form_); }

    // Null unless the picture has that form.
    const decoder::DecodedPicture* decoded() const { return std::get_if<decoder::DecodedPicture>(&form_); }
    const PictureBytes* bytes() const { return std::get_if<PictureBytes>(&form_); }

    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    const PayloadPoolHandle& pool() const { return pool_; }

    // The bytes as a PictureBuffer for the picture output, when in memory; the
    // picture is then empty and gives nothing back when dropped.
    std::optional<PictureBuffer> take_buffer();

    // Replaces the adapter picture by its bytes in memory (read-back).
    void become_bytes(PictureBytes bytes);

private:
    void release();

    PayloadPoolHandle pool_;
    std::variant<std::monostate, decoder::DecodedPicture, PictureBytes> form_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
};

}  // namespace corvantine::plugin
