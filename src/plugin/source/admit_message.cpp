#include "plugin/source/admit_message.h"

#include <utility>

namespace corvantine::plugin {

MessageKind admit_message(protocol::ByteView bytes, SequenceGate& gate) {
    auto decoded = protocol::CameraMessage::decode(bytes);
    if (!decoded) return {MessageKind::Undecodable{std::string(protocol::wire_error_text(decoded.error()))}};
    protocol::CameraMessage& message = *decoded;
    if (auto* config = std::get_if<protocol::StreamConfig>(&message.value)) {
        gate.wait_for_key_frame();
        return {MessageKind::StreamConfiguration{std::move(*config)}};
    }
    if (const auto* frame = message.get_if<protocol::MediaFrame>()) {
        if (frame->track == protocol::Track::Sound) return {MessageKind::SoundPacket{*frame}};
        if (gate.admit_video(frame->epoch, frame->sequence, frame->key_frame)) return {MessageKind::VideoAccepted{*frame}};
        return {MessageKind::VideoRefused{}};
    }
    return {MessageKind::Other{}};
}

}  // namespace corvantine::plugin
