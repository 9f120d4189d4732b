#pragma once
// What one received camera message is for the watch, with the gate's decision
// for video frames.

#include <string>
#include <variant>

#include "plugin/source/sequence_gate.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/camera_message.h"

namespace corvantine::plugin {

struct MessageKind {
    struct StreamConfiguration {
        protocol::StreamConfig config;
    };
    struct SoundPacket {
        protocol::MediaFrame frame;  // its payload is a view of the message's bytes
    };
    struct VideoAccepted {
        protocol::MediaFrame frame;
    };
    struct VideoRefused {};
    struct Other {};
    struct Undecodable {
        std::string text;
    };
    using Value = std::variant<StreamConfiguration, SoundPacket, VideoAccepted, VideoRefused, Other, Undecodable>;

    Value value;

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
};

MessageKind admit_message(protocol::ByteView bytes, SequenceGate& gate);

}  // namespace corvantine::plugin
