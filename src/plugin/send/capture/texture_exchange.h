#pragma once
// The three shared textures of one sending run, as the worker, the encoder and
// the graphics thread see them.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace corvantine::send {

struct SharedTextures {
    std::uint64_t adapter_luid = 0;
    std::array<std::uint32_t, 3> handles{};  // texture 0 first
};

class TextureExchange {
public:
    // Takes the next generation of the process-wide counter (the first is 1).
    TextureExchange();
    explicit TextureExchange(std::uint32_t generation) : generation(generation) {}

    const std::uint32_t generation;
    // Set once by the graphics thread; false when already set (the first value stays).
    bool set_textures(const SharedTextures& textures);
    // Nothing until the graphics thread has made the textures.
    std::optional<SharedTextures> textures() const;

    // Flag i is set while texture i carries a picture somebody still has to
    // consume or give back.
    std::array<std::atomic<bool>, 3> busy{};

private:
    SharedTextures textures_{};
    std::atomic<bool> claimed_{false};
    std::atomic<bool> textures_set_{false};
};

}  // namespace corvantine::send
