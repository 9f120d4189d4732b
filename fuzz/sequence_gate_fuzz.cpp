// A stream of camera messages (each a 2-byte little-endian length and its bytes)
// through admit_message: its kind agrees with CameraMessage::decode, and every
// accepted video frame is a key frame or continues, in the same epoch, a run
// that an accepted key frame began after the last stream configuration.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "plugin/source/admit_message.h"

using corvantine::plugin::admit_message;
using corvantine::plugin::MessageKind;
using corvantine::plugin::SequenceGate;
using corvantine::protocol::CameraMessage;
using corvantine::protocol::MediaFrame;
using corvantine::protocol::StreamConfig;
using corvantine::protocol::Track;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SequenceGate gate;
    // The last video frame, and whether the run it belongs to is unbroken since a key frame.
    std::optional<MediaFrame> last_video;
    bool run_open = false;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        const corvantine::protocol::ByteView message(data + at + 2, length);
        at += 2 + length;

        const auto decoded = CameraMessage::decode(message);
        const MessageKind kind = admit_message(message, gate);
        if (!decoded) {
            if (!kind.is<MessageKind::Undecodable>()) std::abort();
            continue;
        }
        if (decoded->is<StreamConfig>()) {
            if (!kind.is<MessageKind::StreamConfiguration>()) std::abort();
            run_open = false;
            continue;
        }
        const MediaFrame* frame = decoded->get_if<MediaFrame>();
        if (frame == nullptr) {
            if (!kind.is<MessageKind::Other>()) std::abort();
            continue;
        }
        if (frame->track == Track::Sound) {
            if (!kind.is<MessageKind::SoundPacket>()) std::abort();
            continue;
        }
        const bool accepted = kind.is<MessageKind::VideoAccepted>();
        if (!accepted && !kind.is<MessageKind::VideoRefused>()) std::abort();
        const bool continues = last_video && last_video->epoch == frame->epoch &&
                               static_cast<std::uint32_t>(last_video->sequence + 1) == frame->sequence;
        if (frame->key_frame) {
            if (!accepted) std::abort();
        } else if (accepted != (run_open && continues)) {
            std::abort();
        }
        run_open = accepted;
        last_video = *frame;
    }
    return 0;
}
