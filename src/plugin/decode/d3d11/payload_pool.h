#pragma once
// The spare NV12 buffers of one decoder, shared by the decoder and every picture
// it produced, so that steady playback allocates no picture memory. It stays on
// the thread that opened the decoder.

#include <cstddef>
#include <memory>
#include <vector>

#include "plugin/decode/d3d11/picture_buffer.h"

namespace corvantine::plugin {

class PayloadPool {
public:
    static constexpr std::size_t kMostSpares = 4;

    PayloadPool();

    // The last spare, or a new empty buffer when none is left.
    PictureBytes take();
    // Kept when it has capacity and fewer than 4 spares wait; freed otherwise.
    void give_back(PictureBytes buffer);

    std::size_t spare_count() const { return spares_.size(); }

    // A read-back found the graphics device gone; the decoder that owns the
    // pool takes the note at its next sample.
    void note_device_lost() { device_lost_ = true; }
    bool take_device_lost() {
        const bool lost = device_lost_;
        device_lost_ = false;
        return lost;
    }

    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;

private:
    std::vector<PictureBytes> spares_;
    bool device_lost_ = false;
};

using PayloadPoolHandle = std::shared_ptr<PayloadPool>;

}  // namespace corvantine::plugin
