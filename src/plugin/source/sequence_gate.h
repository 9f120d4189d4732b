#pragma once
// Which video frames may go to the decoder: a frame that continues the sequence
// of its epoch, or a key frame; after a gap, an epoch change or a new stream
// configuration only a key frame starts the sequence again.

#include <cstdint>

namespace corvantine::plugin {

class SequenceGate {
public:
    // Whether the frame passes. A refused frame still becomes the stored position.
    bool admit_video(std::uint32_t epoch, std::uint32_t sequence, bool key_frame);

    // A stream configuration, or a frame the decoder refused: only a key frame passes next.
    void wait_for_key_frame() { waiting_ = true; }

    // Back to the start: nothing seen, waiting for a key frame.
    void reset() { *this = SequenceGate{}; }

    bool waiting_for_key_frame() const { return waiting_; }

private:
    bool have_ = false;
    std::uint32_t epoch_ = 0;
    std::uint32_t sequence_ = 0;
    bool waiting_ = true;
};

}  // namespace corvantine::plugin
