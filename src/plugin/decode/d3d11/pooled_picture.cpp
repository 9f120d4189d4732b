#include "plugin/decode/d3d11/pooled_picture.h"

#include <utility>

namespace corvantine::plugin {

PooledPicture::PooledPicture(PayloadPoolHandle pool, decoder::DecodedPicture picture, std::uint64_t width,
                             std::uint64_t height)
    : pool_(std::move(pool)), form_(std::move(picture)), width_(width), height_(height) {}

PooledPicture::PooledPicture(PooledPicture&& other) noexcept
    : pool_(std::move(other.pool_)),
      form_(std::exchange(other.form_, std::monostate{})),
      width_(other.width_),
      height_(other.height_) {}

PooledPicture& PooledPicture::operator=(PooledPicture&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        form_ = std::exchange(other.form_, std::monostate{});
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

PooledPicture::~PooledPicture() { release(); }

void PooledPicture::release() {
    if (auto* bytes = std::get_if<PictureBytes>(&form_); bytes != nullptr && pool_) {
        pool_->give_back(std::move(*bytes));
    }
    // A picture on the adapter frees its slot as the DecodedPicture goes.
    form_ = std::monostate{};
    pool_.reset();
}

std::optional<PictureBuffer> PooledPicture::take_buffer() {
    auto* bytes = std::get_if<PictureBytes>(&form_);
    if (bytes == nullptr) return std::nullopt;
    PictureBuffer buffer{std::move(*bytes), width_, height_};
    form_ = std::monostate{};
    return buffer;
}

void PooledPicture::become_bytes(PictureBytes bytes) { form_ = std::move(bytes); }

}  // namespace corvantine::plugin
