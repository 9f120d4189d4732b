#include "protocol/wire/wire_error.h"

namespace corvantine::protocol {

std::string_view wire_error_text(WireError error) {
    switch (error) {
        case WireError::Empty: return "empty message";
        case WireError::Truncated: return "message is truncated";
        case WireError::TextNotUtf8: return "text is not UTF-8";
        case WireError::UnknownVideoCodec: return "unknown video codec";
        case WireError::UnknownAudioCodec: return "unknown audio codec";
        case WireError::UnknownTrack: return "unknown track";
        case WireError::UnknownLens: return "unknown lens";
        case WireError::UnknownFocusMode: return "unknown focus mode";
        case WireError::FlagNotZeroOrOne: return "a flag is 0 or 1";
        case WireError::UnknownSignal: return "unknown signal";
        case WireError::ReplaySpeedOutOfRange: return "a replay speed is 1 to 100 percent";
        case WireError::RecordTooLong: return "a decoder configuration record is shorter than 4 GiB";
        case WireError::AudioConfigTooLong: return "an AudioSpecificConfig is at most 65,535 bytes";
    }
    return "message is truncated";
}

void write_wire_error(WireError error, std::string& sink) { sink.append(wire_error_text(error)); }

}  // namespace corvantine::protocol
