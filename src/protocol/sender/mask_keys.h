#pragma once
// The masking keys of one connection's frames: a xorshift state seeded once
// per connection, advanced before every frame written.

#include <cstdint>

#include "protocol/ws/ws_mask.h"

namespace corvantine::protocol {

class MaskKeys {
public:
    explicit MaskKeys(std::uint64_t seed) : state_(seed | 1) {}

    WsMaskKey next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const auto low = static_cast<std::uint32_t>(state_);
        return {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8),
                static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 24)};
    }

private:
    std::uint64_t state_;
};

}  // namespace corvantine::protocol
