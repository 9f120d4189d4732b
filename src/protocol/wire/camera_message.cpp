#include "protocol/wire/camera_message.h"

#include <algorithm>

#include "protocol/wire/text.h"

namespace corvantine::protocol {

namespace {

enum : std::uint8_t {
    kHello = 1,
    kStreamConfig = 2,
    kFrame = 3,
    kReport = 4,
    kProbe = 5,
    kStatus = 6,
    kCameraName = 7,
    kFormat = 8,
};

using DecodedCameraMessage = Result<CameraMessage, WireError>;

DecodedCameraMessage decode_hello(ByteView bytes) {
    if (bytes.size() < 3) return fail(WireError::Truncated);
    Hello hello;
    hello.version = load_u16(&bytes[1]);
    ByteCursor cursor{bytes, 3};
    if (hello.version == kProtocolVersion) {
        for (std::string* text : {&hello.camera_id, &hello.device_label, &hello.camera_name}) {
            auto read = read_text(cursor);
            if (!read) return fail(read.error());
            *text = std::move(*read);
        }
    } else {
        // Another version still reads as a hello, so that it is refused by its version.
        hello.camera_id = read_text_lenient(cursor);
        hello.device_label = read_text_lenient(cursor);
        hello.camera_name = read_text_lenient(cursor);
    }
    return CameraMessage(std::move(hello));
}

DecodedCameraMessage decode_stream_config(ByteView bytes) {
    if (bytes.size() < 6) return fail(WireError::Truncated);
    if (bytes[5] != 1 && bytes[5] != 2) return fail(WireError::UnknownVideoCodec);
    if (bytes.size() < 16) return fail(WireError::Truncated);
    StreamConfig config;
    config.epoch = load_u32(&bytes[1]);
    config.codec = static_cast<VideoCodec>(bytes[5]);
    config.width = load_u16(&bytes[6]);
    config.height = load_u16(&bytes[8]);
    config.fps = load_u16(&bytes[10]);
    const std::uint64_t n = load_u32(&bytes[12]);
    const std::uint64_t size = bytes.size();
    if (16 + n > size) return fail(WireError::Truncated);
    if (17 + n > size) return fail(WireError::Truncated);
    const std::uint8_t audio_codec = bytes[16 + n];
    if (audio_codec > 1) return fail(WireError::UnknownAudioCodec);
    if (audio_codec == 1) {
        if (22 + n > size) return fail(WireError::Truncated);
        if (24 + n > size) return fail(WireError::Truncated);
        const std::uint64_t m = load_u16(&bytes[22 + n]);
        if (24 + n + m > size) return fail(WireError::Truncated);
        AudioConfig audio;
        audio.sample_rate = load_u32(&bytes[17 + n]);
        audio.channels = bytes[21 + n];
        audio.audio_specific_config.assign(bytes.begin() + static_cast<std::ptrdiff_t>(24 + n),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(24 + n + m));
        config.audio = std::move(audio);
    }
    config.record.assign(bytes.begin() + 16, bytes.begin() + static_cast<std::ptrdiff_t>(16 + n));
    return CameraMessage(std::move(config));
}

DecodedCameraMessage decode_frame(ByteView bytes) {
    if (bytes.size() < 6) return fail(WireError::Truncated);
    if (bytes[5] > 1) return fail(WireError::UnknownTrack);
    if (bytes.size() < kMediaFrameHeaderBytes) return fail(WireError::Truncated);
    MediaFrame frame;
    frame.epoch = load_u32(&bytes[1]);
    frame.track = static_cast<Track>(bytes[5]);
    frame.key_frame = (bytes[6] & 1) != 0;
    frame.sequence = load_u32(&bytes[7]);
    frame.capture_us = load_u64(&bytes[11]);
    frame.queued_us = load_u64(&bytes[19]);
    frame.duration_us = load_u32(&bytes[27]);
    frame.payload = bytes.subspan(kMediaFrameHeaderBytes);
    return CameraMessage(frame);
}

DecodedCameraMessage decode_report(ByteView bytes) {
    if (bytes.size() < 26) return fail(WireError::Truncated);
    SenderReport report;
    report.extras = {bytes[1], bytes[2], (bytes[3] & 1) != 0};
    report.frames_x100 = load_u16(&bytes[4]);
    report.bits = load_u32(&bytes[6]);
    report.target_bitrate = load_u32(&bytes[10]);
    report.queued_us = load_u32(&bytes[14]);
    report.round_trip_us = load_u32(&bytes[18]);
    report.dropped_frames = load_u32(&bytes[22]);
    return CameraMessage(report);
}

DecodedCameraMessage decode_probe(ByteView bytes) {
    if (bytes.size() < 25) return fail(WireError::Truncated);
    return CameraMessage(Probe{load_u32(&bytes[1]), load_u64(&bytes[5]), load_u32(&bytes[13]), load_u64(&bytes[17])});
}

DecodedCameraMessage decode_status(ByteView bytes) {
    if (bytes.size() < 47) return fail(WireError::Truncated);
    if (bytes[46] >= kLensCount) return fail(WireError::UnknownLens);
    if (bytes.size() < 48) return fail(WireError::Truncated);
    if (bytes[47] >= kFocusModeCount) return fail(WireError::UnknownFocusMode);
    if (bytes.size() < kCameraStatusBytes) return fail(WireError::Truncated);
    CameraStatus status;
    for (std::size_t i = 0; i < 10; ++i) status.values[i] = load_f32(&bytes[1 + 4 * i]);
    status.counts[0] = load_u16(&bytes[41]);
    status.counts[1] = load_u16(&bytes[43]);
    status.capabilities = bytes[45];
    status.lens = static_cast<Lens>(bytes[46]);
    status.focus = static_cast<FocusMode>(bytes[47]);
    for (std::size_t i = 0; i < 6; ++i) status.values[10 + i] = load_f32(&bytes[48 + 4 * i]);
    status.flags = bytes[72] & 0x7F;
    status.counts[2] = load_u16(&bytes[73]);
    status.counts[3] = load_u16(&bytes[75]);
    status.values[16] = load_f32(&bytes[77]);
    status.values[17] = load_f32(&bytes[81]);
    status.counts[4] = load_u16(&bytes[85]);
    return CameraMessage(status);
}

DecodedCameraMessage decode_camera_name(ByteView bytes) {
    ByteCursor cursor{bytes, 1};
    auto text = read_text(cursor);
    if (!text) return fail(text.error());
    return CameraMessage(CameraMessage::Name{std::move(*text)});
}

DecodedCameraMessage decode_format(ByteView bytes) {
    if (bytes.size() < 6) return fail(WireError::Truncated);
    if (bytes[5] > 1) return fail(WireError::FlagNotZeroOrOne);
    return CameraMessage(VideoFormat{load_u16(&bytes[1]), load_u16(&bytes[3]), bytes[5] == 1});
}

void encode_report(const SenderReport& report, Bytes& out) {
    put_u8(out, kReport);
    put_u8(out, report.extras.first);
    put_u8(out, report.extras.second);
    put_u8(out, report.extras.flag ? 1 : 0);
    put_u16(out, report.frames_x100);
    put_u32(out, report.bits);
    put_u32(out, report.target_bitrate);
    put_u32(out, report.queued_us);
    put_u32(out, report.round_trip_us);
    put_u32(out, report.dropped_frames);
}

void encode_status(const CameraStatus& status, Bytes& out) {
    put_u8(out, kStatus);
    for (std::size_t i = 0; i < 10; ++i) put_f32(out, status.values[i]);
    put_u16(out, status.counts[0]);
    put_u16(out, status.counts[1]);
    put_u8(out, status.capabilities);
    put_u8(out, static_cast<std::uint8_t>(status.lens));
    put_u8(out, static_cast<std::uint8_t>(status.focus));
    for (std::size_t i = 10; i < 16; ++i) put_f32(out, status.values[i]);
    put_u8(out, status.flags & 0x7F);
    put_u16(out, status.counts[2]);
    put_u16(out, status.counts[3]);
    put_f32(out, status.values[16]);
    put_f32(out, status.values[17]);
    put_u16(out, status.counts[4]);
}

}  // namespace

bool operator==(const MediaFrame& a, const MediaFrame& b) {
    return a.epoch == b.epoch && a.track == b.track && a.key_frame == b.key_frame && a.sequence == b.sequence &&
           a.capture_us == b.capture_us && a.queued_us == b.queued_us && a.duration_us == b.duration_us &&
           std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
}

Result<CameraMessage, WireError> CameraMessage::decode(ByteView bytes) {
    if (bytes.empty()) return fail(WireError::Empty);
    switch (bytes[0]) {
        case kHello: return decode_hello(bytes);
        case kStreamConfig: return decode_stream_config(bytes);
        case kFrame: return decode_frame(bytes);
        case kReport: return decode_report(bytes);
        case kProbe: return decode_probe(bytes);
        case kStatus: return decode_status(bytes);
        case kCameraName: return decode_camera_name(bytes);
        case kFormat: return decode_format(bytes);
        default: return CameraMessage(Other{});
    }
}

Result<void, WireError> encode_stream_config(const StreamConfig& config, Bytes& out) {
    if (config.record.size() > 0xFFFF'FFFFu) return fail(WireError::RecordTooLong);
    if (config.audio && config.audio->audio_specific_config.size() > 0xFFFFu) return fail(WireError::AudioConfigTooLong);
    put_u8(out, kStreamConfig);
    put_u32(out, config.epoch);
    put_u8(out, static_cast<std::uint8_t>(config.codec));
    put_u16(out, config.width);
    put_u16(out, config.height);
    put_u16(out, config.fps);
    put_u32(out, static_cast<std::uint32_t>(config.record.size()));
    put_bytes(out, config.record);
    if (!config.audio) {
        put_u8(out, 0);
        return Ok{};
    }
    put_u8(out, 1);
    put_u32(out, config.audio->sample_rate);
    put_u8(out, config.audio->channels);
    put_u16(out, static_cast<std::uint16_t>(config.audio->audio_specific_config.size()));
    put_bytes(out, config.audio->audio_specific_config);
    return Ok{};
}

void write_media_frame_header(const MediaFrame& frame, std::span<std::uint8_t, kMediaFrameHeaderBytes> header) {
    header[0] = kFrame;
    const auto store = [&](std::size_t at, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    store(1, frame.epoch, 4);
    header[5] = static_cast<std::uint8_t>(frame.track);
    header[6] = frame.key_frame ? 1 : 0;
    store(7, frame.sequence, 4);
    store(11, frame.capture_us, 8);
    store(19, frame.queued_us, 8);
    store(27, frame.duration_us, 4);
}

void encode_media_frame(const MediaFrame& frame, Bytes& out) {
    std::uint8_t header[kMediaFrameHeaderBytes];
    write_media_frame_header(frame, header);
    // Geometric growth: a buffer that gathers many frames is copied a few times, not once per frame.
    const std::size_t needed = out.size() + kMediaFrameHeaderBytes + frame.payload.size();
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    out.insert(out.end(), header, header + kMediaFrameHeaderBytes);
    put_bytes(out, frame.payload);
}

Result<void, WireError> CameraMessage::encode(const CameraMessage& message, Bytes& out) {
    if (const auto* config = message.get_if<StreamConfig>()) return encode_stream_config(*config, out);
    struct Writer {
        Bytes& out;
        void operator()(const Hello& hello) const {
            put_u8(out, kHello);
            put_u16(out, hello.version);
            write_text(hello.camera_id, out);
            write_text(hello.device_label, out);
            write_text(hello.camera_name, out);
        }
        void operator()(const StreamConfig&) const {}  // written above
        void operator()(const MediaFrame& frame) const { encode_media_frame(frame, out); }
        void operator()(const SenderReport& report) const { encode_report(report, out); }
        void operator()(const Probe& probe) const {
            put_u8(out, kProbe);
            put_u32(out, probe.probe_id);
            put_u64(out, probe.sender_us);
            put_u32(out, probe.answered_probe_id);
            put_u64(out, probe.answer_arrival_us);
        }
        void operator()(const CameraStatus& status) const { encode_status(status, out); }
        void operator()(const Name& name) const {
            put_u8(out, kCameraName);
            write_text(name.text, out);
        }
        void operator()(const VideoFormat& format) const {
            put_u8(out, kFormat);
            put_u16(out, format.width);
            put_u16(out, format.height);
            put_u8(out, format.on_air ? 1 : 0);
        }
        void operator()(const Other&) const {}
    };
    std::visit(Writer{out}, message.value);
    return Ok{};
}

}  // namespace corvantine::protocol
