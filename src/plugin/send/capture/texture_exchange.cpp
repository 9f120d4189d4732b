#include "plugin/send/capture/texture_exchange.h"

namespace corvantine::send {

namespace {
std::atomic<std::uint32_t> exchanges_made{0};
}

TextureExchange::TextureExchange() : generation(exchanges_made.fetch_add(1, std::memory_order_relaxed) + 1) {}

bool TextureExchange::set_textures(const SharedTextures& textures) {
    if (claimed_.exchange(true, std::memory_order_relaxed)) return false;
    textures_ = textures;
    textures_set_.store(true, std::memory_order_release);
    return true;
}

std::optional<SharedTextures> TextureExchange::textures() const {
    if (!textures_set_.load(std::memory_order_acquire)) return std::nullopt;
    return textures_;
}

}  // namespace corvantine::send
