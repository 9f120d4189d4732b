#include "plugin/decode/d3d11/payload_pool.h"

#include <algorithm>
#include <utility>

namespace corvantine::plugin {

PayloadPool::PayloadPool(std::size_t most_spares) : most_spares_(std::max(most_spares, kMostSpares)) {
    spares_.reserve(most_spares_);
}

PictureBytes PayloadPool::take() {
    if (spares_.empty()) return {};
    PictureBytes buffer = std::move(spares_.back());
    spares_.pop_back();
    return buffer;
}

void PayloadPool::give_back(PictureBytes buffer) {
    if (buffer.capacity() == 0 || spares_.size() >= most_spares_) return;
    spares_.push_back(std::move(buffer));
}

void PayloadPool::note_device_lost(std::uint64_t sample_number) {
    if (!lost_at_ || *lost_at_ < sample_number) lost_at_ = sample_number;
}

}  // namespace corvantine::plugin
