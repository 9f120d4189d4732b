#include "protocol/wire/control_message.h"

// GCC 12 with sanitizers at -O1 takes the moves of these message variants for
// reads of uninitialised members (a false positive of its variant analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "protocol/wire/text.h"

namespace corvantine::protocol {

namespace {

enum : std::uint8_t {
    kProbeAnswer = 0x81,
    kKeyFrameRequest = 0x82,
    kBitrate = 0x83,
    kReceiverReport = 0x84,
    kCommand = 0x85,
    kControlName = 0x86,
    kOnAir = 0x87,
};

using DecodedControlMessage = Result<ControlMessage, WireError>;

std::size_t parameter_bytes(CommandParameterKind kind) {
    switch (kind) {
        case CommandParameterKind::None: return 0;
        case CommandParameterKind::Lens:
        case CommandParameterKind::FocusMode:
        case CommandParameterKind::Flag: return 1;
        case CommandParameterKind::U16: return 2;
        case CommandParameterKind::Float: return 4;
        case CommandParameterKind::FloatAndFlag: return 5;
        case CommandParameterKind::TwoFloats: return 8;
    }
    return 0;
}

DecodedControlMessage decode_probe_answer(ByteView bytes) {
    if (bytes.size() < 21) return fail(WireError::Truncated);
    return ControlMessage(ControlMessage::ProbeAnswer{load_u32(&bytes[1]), load_u64(&bytes[5]), load_u64(&bytes[13])});
}

DecodedControlMessage decode_bitrate(ByteView bytes) {
    if (bytes.size() < 5) return fail(WireError::Truncated);
    return ControlMessage(ControlMessage::Bitrate{load_u32(&bytes[1])});
}

DecodedControlMessage decode_receiver_report(ByteView bytes) {
    if (bytes.size() < 22) return fail(WireError::Truncated);
    if (bytes[21] < 1 || bytes[21] > 3) return fail(WireError::UnknownSignal);
    return ControlMessage(ControlMessage::ReceiverReport{load_u32(&bytes[1]), load_u32(&bytes[5]),
                                                         load_u32(&bytes[9]), load_u32(&bytes[13]),
                                                         load_u32(&bytes[17]), static_cast<Signal>(bytes[21])});
}

DecodedControlMessage decode_control_name(ByteView bytes) {
    ByteCursor cursor{bytes, 1};
    auto text = read_text(cursor);
    if (!text) return fail(text.error());
    return ControlMessage(ControlMessage::Name{std::move(*text)});
}

DecodedControlMessage decode_on_air(ByteView bytes) {
    if (bytes.size() < 2) return fail(WireError::Truncated);
    if (bytes[1] > 1) return fail(WireError::FlagNotZeroOrOne);
    return ControlMessage(ControlMessage::OnAir{bytes[1] == 1});
}

DecodedControlMessage decode_command(ByteView bytes) {
    if (bytes.size() < 2) return fail(WireError::Truncated);
    const std::uint8_t number = bytes[1];
    if (number > kLastCameraCommand) return ControlMessage(ControlMessage::Other{});
    const CommandParameterKind kind = command_parameter_kind(number);
    if (bytes.size() < 2 + parameter_bytes(kind)) return fail(WireError::Truncated);
    const std::uint8_t* p = &bytes[2];
    CameraCommand command{number, {}};
    switch (kind) {
        case CommandParameterKind::None: break;
        case CommandParameterKind::Lens:
            if (p[0] >= kLensCount) return fail(WireError::UnknownLens);
            command.parameter = static_cast<Lens>(p[0]);
            break;
        case CommandParameterKind::FocusMode:
            if (p[0] >= kFocusModeCount) return fail(WireError::UnknownFocusMode);
            command.parameter = static_cast<FocusMode>(p[0]);
            break;
        case CommandParameterKind::TwoFloats:
            command.parameter = std::array<float, 2>{load_f32(p), load_f32(p + 4)};
            break;
        case CommandParameterKind::Float: command.parameter = load_f32(p); break;
        case CommandParameterKind::Flag:
            if (p[0] > 1) return fail(WireError::FlagNotZeroOrOne);
            command.parameter = p[0] == 1;
            break;
        case CommandParameterKind::U16: command.parameter = load_u16(p); break;
        case CommandParameterKind::FloatAndFlag:
            if (p[4] > 1) return fail(WireError::FlagNotZeroOrOne);
            command.parameter = FloatAndFlag{load_f32(p), p[4] == 1};
            break;
    }
    return ControlMessage(std::move(command));
}

void encode_command(const CameraCommand& command, Bytes& out) {
    if (command.number > kLastCameraCommand) return;
    put_u8(out, kCommand);
    put_u8(out, command.number);
    const CommandParameterKind kind = command_parameter_kind(command.number);
    const CommandParameter& parameter = command.parameter;
    switch (kind) {
        case CommandParameterKind::None: break;
        case CommandParameterKind::Lens: {
            const Lens* lens = std::get_if<Lens>(&parameter);
            put_u8(out, lens ? static_cast<std::uint8_t>(*lens) : 0);
            break;
        }
        case CommandParameterKind::FocusMode: {
            const FocusMode* focus = std::get_if<FocusMode>(&parameter);
            put_u8(out, focus ? static_cast<std::uint8_t>(*focus) : 0);
            break;
        }
        case CommandParameterKind::TwoFloats: {
            const auto* values = std::get_if<std::array<float, 2>>(&parameter);
            put_f32(out, values ? (*values)[0] : 0.0f);
            put_f32(out, values ? (*values)[1] : 0.0f);
            break;
        }
        case CommandParameterKind::Float: {
            const float* value = std::get_if<float>(&parameter);
            put_f32(out, value ? *value : 0.0f);
            break;
        }
        case CommandParameterKind::Flag: {
            const bool* flag = std::get_if<bool>(&parameter);
            put_u8(out, flag && *flag ? 1 : 0);
            break;
        }
        case CommandParameterKind::U16: {
            const std::uint16_t* value = std::get_if<std::uint16_t>(&parameter);
            put_u16(out, value ? *value : 0);
            break;
        }
        case CommandParameterKind::FloatAndFlag: {
            const FloatAndFlag* value = std::get_if<FloatAndFlag>(&parameter);
            put_f32(out, value ? value->value : 0.0f);
            put_u8(out, value && value->flag ? 1 : 0);
            break;
        }
    }
}

}  // namespace

CommandParameterKind command_parameter_kind(std::uint8_t number) {
    using K = CommandParameterKind;
    static constexpr K kinds[kLastCameraCommand + 1] = {
        K::Lens,  K::FocusMode, K::TwoFloats, K::Float, K::Float, K::Flag,  K::None,  K::None, K::U16,
        K::FloatAndFlag, K::Float, K::Flag, K::U16, K::Flag, K::Float, K::Float, K::None, K::Flag,
    };
    return number <= kLastCameraCommand ? kinds[number] : K::None;
}

ControlMessage::ReceiverReport ControlMessage::ReceiverReport::from(const TimingReport& report) {
    return {report.frames,          report.lost_total, report.p50_us.value_or(0), report.p95_us.value_or(0),
            report.largest_gap_us, report.signal};
}

Result<ControlMessage, WireError> ControlMessage::decode(ByteView bytes) {
    if (bytes.empty()) return fail(WireError::Empty);
    switch (bytes[0]) {
        case kProbeAnswer: return decode_probe_answer(bytes);
        case kKeyFrameRequest: return ControlMessage(KeyFrameRequest{});
        case kBitrate: return decode_bitrate(bytes);
        case kReceiverReport: return decode_receiver_report(bytes);
        case kCommand: return decode_command(bytes);
        case kControlName: return decode_control_name(bytes);
        case kOnAir: return decode_on_air(bytes);
        default: return ControlMessage(Other{});
    }
}

void ControlMessage::encode(const ControlMessage& message, Bytes& out) {
    struct Writer {
        Bytes& out;
        void operator()(const ProbeAnswer& answer) const {
            put_u8(out, kProbeAnswer);
            put_u32(out, answer.probe_id);
            put_u64(out, answer.probe_sender_us);
            put_u64(out, answer.arrival_us);
        }
        void operator()(const KeyFrameRequest&) const { put_u8(out, kKeyFrameRequest); }
        void operator()(const Bitrate& bitrate) const {
            put_u8(out, kBitrate);
            put_u32(out, bitrate.bits_per_second);
        }
        void operator()(const ReceiverReport& report) const {
            put_u8(out, kReceiverReport);
            put_u32(out, report.frames);
            put_u32(out, report.lost_total);
            put_u32(out, report.p50_us);
            put_u32(out, report.p95_us);
            put_u32(out, report.largest_gap_us);
            put_u8(out, static_cast<std::uint8_t>(report.signal));
        }
        void operator()(const CameraCommand& command) const { encode_command(command, out); }
        void operator()(const Name& name) const {
            put_u8(out, kControlName);
            write_text(name.text, out);
        }
        void operator()(const OnAir& on_air) const {
            put_u8(out, kOnAir);
            put_u8(out, on_air.on_air ? 1 : 0);
        }
        void operator()(const Other&) const {}
    };
    std::visit(Writer{out}, message.value);
}

Bytes ControlMessage::to_bytes(const ControlMessage& message) {
    Bytes out;
    out.reserve(26);
    encode(message, out);
    return out;
}

}  // namespace corvantine::protocol
