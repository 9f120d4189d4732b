#pragma once
// The spare NV12 buffers of one decoder, shared by the decoder and every picture
// it produced, so that steady playback allocates no picture memory. It stays on
// the thread that opened the decoder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "plugin/decode/d3d11/picture_buffer.h"

namespace corvantine::plugin {

class PayloadPool {
public:
    static constexpr std::size_t kMostSpares = 4;

    // most_spares: how many spares it keeps, never fewer than 4.
    explicit PayloadPool(std::size_t most_spares = kMostSpares);

    // The last spare, or a new empty buffer when none is left.
    PictureBytes take();
    // Kept when it has capacity and the pool has room; freed otherwise.
    void give_back(PictureBytes buffer);

    std::size_t spare_count() const { return spares_.size(); }
    std::size_t most_spares() const { return most_spares_; }

    // A read-back of the picture from that sample found the graphics device
    // gone; the decoder that owns the pool takes the note at its next sample.
    void note_device_lost(std::uint64_t sample_number);
    // The newest such sample number since the last call.
    std::optional<std::uint64_t> take_device_lost() { return std::exchange(lost_at_, std::nullopt); }

    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;

private:
    std::vector<PictureBytes> spares_;
    std::size_t most_spares_;
    std::optional<std::uint64_t> lost_at_;
};

using PayloadPoolHandle = std::shared_ptr<PayloadPool>;

}  // namespace corvantine::plugin
