#pragma once
// The failure of every message reader of the camera link: one of a fixed set of
// faults, each shown as its own English text.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantine::protocol {

enum class WireError : std::uint8_t {
    Empty,
    Truncated,
    TextNotUtf8,
    UnknownVideoCodec,
    UnknownAudioCodec,
    UnknownTrack,
    UnknownLens,
    UnknownFocusMode,
    FlagNotZeroOrOne,
    UnknownSignal,
    ReplaySpeedOutOfRange,
    // The writer's own: a field longer than its length field can say.
    RecordTooLong,
    AudioConfigTooLong,
};

// The error's text, a static string.
std::string_view wire_error_text(WireError error);

// Appends the error's text; callers log it after a prefix of their own.
void write_wire_error(WireError error, std::string& sink);

}  // namespace corvantine::protocol
