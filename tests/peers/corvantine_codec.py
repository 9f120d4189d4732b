"""The camera link's binary messages, for the test stand-ins of Tessary and the phones.

A second codec, written from the message tables alone, so that the C++ readers and
writers are checked against something they did not shape. Messages are dicts with a
"type" key; byte fields are bytes; every integer is little-endian on the wire.

    encode(family, message) -> bytes       families: camera, control, hub, replay
    decode(family, data) -> dict           raises WireError with the error's text

Message dicts by family and "type" (every other key is a field):
  camera:  hello {version, camera_id, device_label, camera_name}
           stream_config {epoch, video_codec (1 HEVC, 2 H.264), width, height, fps, record,
                          audio: None or {sample_rate, channels, asc}}
           frame {epoch, track (0 video, 1 sound), key_frame, sequence, capture_us, queued_us,
                  duration_us, payload}
           report {extra1, extra2, extra_flag, frames_x100, bits, target_bitrate, queued_us,
                   round_trip_us, dropped}
           probe {probe_id, sender_us, answered_id, answer_arrival_us}
           status {values (18 floats), u16 (5 values), capabilities, lens, focus, flags}
           name {text}   format {width, height, on_air}   other {}
  control: probe_answer {probe_id, probe_sender_us, arrival_us}   key_frame_request {}
           bitrate {bits_per_second}
           receiver_report {frames, lost_total, p50_us, p95_us, largest_gap_us, signal (1 to 3)}
           command {number (0 to 17), parameter: None, int (lens, focus, u16), float, bool,
                    [float, float] or [float, bool]}
           name {text}   on_air {on_air}   other {}
  hub:     on_air {on_air}   clip_ready {task_id}   clip_done {task_id}   other {}
  replay:  clip_start {task_id, start_us, end_us, speed}   play {task_id}   end {task_id}
           camera {message: a camera message}   other {}
A text to write may be str or bytes (bytes that are not UTF-8 get U+FFFD, as the C++
writer does).
"""

import struct

PROTOCOL_VERSION = 5
FRAME_HEADER = 31


class F32(float):
    """An f32 field as read: its value, and its exact bits so that writing it back
    keeps NaN payloads (a float alone would lose a signalling NaN)."""

    def __new__(cls, bits):
        value = float.__new__(cls, struct.unpack("<f", struct.pack("<I", bits))[0])
        value.bits = bits
        return value


def f32_bytes(value):
    if isinstance(value, F32):
        return struct.pack("<I", value.bits)
    return struct.pack("<f", value)


class WireError(Exception):
    """A message that does not read; str() is the fixed English text."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


EMPTY = "empty message"
TRUNCATED = "message is truncated"
NOT_UTF8 = "text is not UTF-8"
VIDEO_CODEC = "unknown video codec"
AUDIO_CODEC = "unknown audio codec"
TRACK = "unknown track"
LENS = "unknown lens"
FOCUS = "unknown focus mode"
FLAG = "a flag is 0 or 1"
SIGNAL = "unknown signal"
SPEED = "a replay speed is 1 to 100 percent"


# --- reading -----------------------------------------------------------------

class _Reader:
    """Reads fields in order, each checked against the message's end first."""

    def __init__(self, data, pos=0):
        self.data = bytes(data)
        self.pos = pos

    def need(self, end):
        if len(self.data) < end:
            raise WireError(TRUNCATED)

    def take(self, fmt):
        size = struct.calcsize(fmt)
        self.need(self.pos + size)
        (value,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return value

    def u8(self):
        return self.take("<B")

    def u16(self):
        return self.take("<H")

    def u32(self):
        return self.take("<I")

    def u64(self):
        return self.take("<Q")

    def f32(self):
        return F32(self.take("<I"))

    def raw(self, count):
        self.need(self.pos + count)
        value = self.data[self.pos:self.pos + count]
        self.pos += count
        return value

    def flag(self):
        value = self.u8()
        if value not in (0, 1):
            raise WireError(FLAG)
        return value == 1

    def text(self):
        length = self.u8()
        raw = self.raw(length)
        try:
            return raw.decode("utf-8", "strict")
        except UnicodeDecodeError:
            raise WireError(NOT_UTF8) from None


def _hello(r):
    r.need(3)
    r.pos = 1
    version = r.u16()
    texts = []
    failed = False
    for _ in range(3):
        if failed:
            texts.append("")
            continue
        try:
            texts.append(r.text())
        except WireError:
            if version == PROTOCOL_VERSION:
                raise
            failed = True
            texts.append("")
    return {"type": "hello", "version": version, "camera_id": texts[0],
            "device_label": texts[1], "camera_name": texts[2]}


def _stream_config(r):
    r.need(6)
    if r.data[5] not in (1, 2):
        raise WireError(VIDEO_CODEC)
    r.pos = 1
    epoch = r.u32()
    codec = r.u8()
    width, height, fps = r.u16(), r.u16(), r.u16()
    n = r.u32()
    record = r.raw(n)
    audio_codec = r.u8()
    if audio_codec not in (0, 1):
        raise WireError(AUDIO_CODEC)
    audio = None
    if audio_codec == 1:
        rate = r.u32()
        channels = r.u8()
        m = r.u16()
        audio = {"sample_rate": rate, "channels": channels, "asc": r.raw(m)}
    return {"type": "stream_config", "epoch": epoch, "video_codec": codec, "width": width,
            "height": height, "fps": fps, "record": record, "audio": audio}


def _frame(r):
    r.need(6)
    if r.data[5] not in (0, 1):
        raise WireError(TRACK)
    r.need(FRAME_HEADER)
    epoch, track, flags, seq, capture, queued, duration = struct.unpack_from("<IBBIQQI", r.data, 1)
    return {"type": "frame", "epoch": epoch, "track": track, "key_frame": bool(flags & 1),
            "sequence": seq, "capture_us": capture, "queued_us": queued,
            "duration_us": duration, "payload": r.data[FRAME_HEADER:]}


def _report(r):
    r.need(26)
    e1, e2, ef, frames, bits, target, queued, rtt, dropped = struct.unpack_from("<BBBHIIIII", r.data, 1)
    return {"type": "report", "extra1": e1, "extra2": e2, "extra_flag": bool(ef & 1),
            "frames_x100": frames, "bits": bits, "target_bitrate": target, "queued_us": queued,
            "round_trip_us": rtt, "dropped": dropped}


def _probe(r):
    r.need(25)
    pid, sent, answered, arrived = struct.unpack_from("<IQIQ", r.data, 1)
    return {"type": "probe", "probe_id": pid, "sender_us": sent, "answered_id": answered,
            "answer_arrival_us": arrived}


def _status(r):
    r.need(47)
    if r.data[46] > 3:
        raise WireError(LENS)
    r.need(48)
    if r.data[47] > 2:
        raise WireError(FOCUS)
    r.need(87)
    def f32_at(offset):
        return F32(struct.unpack_from("<I", r.data, offset)[0])

    first = [f32_at(1 + 4 * i) for i in range(10)]
    a, b, caps, lens, focus = struct.unpack_from("<HHBBB", r.data, 41)
    second = [f32_at(48 + 4 * i) for i in range(6)]
    flags, c, d = struct.unpack_from("<BHH", r.data, 72)
    v17, v18 = f32_at(77), f32_at(81)
    (e,) = struct.unpack_from("<H", r.data, 85)
    return {"type": "status", "values": first + second + [v17, v18], "u16": [a, b, c, d, e],
            "capabilities": caps, "lens": lens, "focus": focus, "flags": flags & 0x7F}


def _name(r, kind):
    r.pos = 1
    return {"type": kind, "text": r.text()}


def _format(r):
    r.need(6)
    width, height = struct.unpack_from("<HH", r.data, 1)
    r.pos = 5
    return {"type": "format", "width": width, "height": height, "on_air": r.flag()}


_CAMERA_READERS = {1: _hello, 2: _stream_config, 3: _frame, 4: _report, 5: _probe,
                   6: _status, 7: lambda r: _name(r, "name"), 8: _format}


def decode_camera(data):
    if len(data) == 0:
        raise WireError(EMPTY)
    reader = _CAMERA_READERS.get(data[0])
    if reader is None:
        return {"type": "other"}
    return reader(_Reader(data))


# Command number -> parameter kind.
COMMAND_KINDS = ["lens", "focus", "two_f32", "f32", "f32", "flag", "none", "none", "u16",
                 "f32_flag", "f32", "flag", "u16", "flag", "f32", "f32", "none", "flag"]


def _command(r):
    r.need(2)
    number = r.data[1]
    if number >= len(COMMAND_KINDS):
        return {"type": "other"}
    kind = COMMAND_KINDS[number]
    r.pos = 2
    if kind == "none":
        param = None
    elif kind in ("lens", "focus"):
        param = r.u8()
        if kind == "lens" and param > 3:
            raise WireError(LENS)
        if kind == "focus" and param > 2:
            raise WireError(FOCUS)
    elif kind == "two_f32":
        r.need(10)
        param = [r.f32(), r.f32()]
    elif kind == "f32":
        param = r.f32()
    elif kind == "flag":
        param = r.flag()
    elif kind == "u16":
        param = r.u16()
    else:  # a float, then a flag checked before the float is taken
        r.need(7)
        if r.data[6] not in (0, 1):
            raise WireError(FLAG)
        param = [r.f32(), r.flag()]
    return {"type": "command", "number": number, "parameter": param}


def decode_control(data):
    if len(data) == 0:
        raise WireError(EMPTY)
    r = _Reader(data, 1)
    kind = data[0]
    if kind == 0x81:
        r.need(21)
        return {"type": "probe_answer", "probe_id": r.u32(), "probe_sender_us": r.u64(),
                "arrival_us": r.u64()}
    if kind == 0x82:
        return {"type": "key_frame_request"}
    if kind == 0x83:
        return {"type": "bitrate", "bits_per_second": r.u32()}
    if kind == 0x84:
        r.need(22)
        values = [r.u32() for _ in range(5)]
        signal = r.u8()
        if signal not in (1, 2, 3):
            raise WireError(SIGNAL)
        return {"type": "receiver_report", "frames": values[0], "lost_total": values[1],
                "p50_us": values[2], "p95_us": values[3], "largest_gap_us": values[4],
                "signal": signal}
    if kind == 0x85:
        return _command(r)
    if kind == 0x86:
        return _name(r, "name")
    if kind == 0x87:
        return {"type": "on_air", "on_air": r.flag()}
    return {"type": "other"}


def decode_hub(data):
    if len(data) == 0:
        raise WireError(EMPTY)
    r = _Reader(data, 1)
    if data[0] == 0xC1:
        return {"type": "on_air", "on_air": r.flag()}
    if data[0] == 0xC2:
        return {"type": "clip_ready", "task_id": r.u32()}
    if data[0] == 0xC3:
        return {"type": "clip_done", "task_id": r.u32()}
    return {"type": "other"}


def decode_replay(data):
    if len(data) > 0 and data[0] in (0xC8, 0xC9, 0xCA):
        r = _Reader(data, 1)
        if data[0] == 0xC8:
            r.need(21)
            task, start, end = r.u32(), r.u64(), r.u64()
            speed = data[21] if len(data) > 21 else 100
            if not 1 <= speed <= 100:
                raise WireError(SPEED)
            return {"type": "clip_start", "task_id": task, "start_us": start, "end_us": end,
                    "speed": speed}
        return {"type": "play" if data[0] == 0xC9 else "end", "task_id": r.u32()}
    camera = decode_camera(data)
    if camera["type"] == "other":
        return {"type": "other"}
    return {"type": "camera", "message": camera}


# --- writing -----------------------------------------------------------------

def text_bytes(text):
    """A text as written: bad UTF-8 replaced by U+FFFD, cut to <= 255 bytes on a character."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    raw = text.encode("utf-8")
    if len(raw) > 255:
        cut = 255
        while cut > 0 and (raw[cut] & 0xC0) == 0x80:
            cut -= 1
        raw = raw[:cut]
    return bytes([len(raw)]) + raw


def _encode_camera(m):
    t = m["type"]
    if t == "hello":
        return (struct.pack("<BH", 1, m["version"]) + text_bytes(m["camera_id"])
                + text_bytes(m["device_label"]) + text_bytes(m["camera_name"]))
    if t == "stream_config":
        out = struct.pack("<BIBHHHI", 2, m["epoch"], m["video_codec"], m["width"], m["height"],
                          m["fps"], len(m["record"])) + bytes(m["record"])
        audio = m.get("audio")
        if audio is None:
            return out + b"\x00"
        return out + struct.pack("<BIBH", 1, audio["sample_rate"], audio["channels"],
                                 len(audio["asc"])) + bytes(audio["asc"])
    if t == "frame":
        return struct.pack("<BIBBIQQI", 3, m["epoch"], m["track"], 1 if m["key_frame"] else 0,
                           m["sequence"], m["capture_us"], m["queued_us"],
                           m["duration_us"]) + bytes(m["payload"])
    if t == "report":
        return struct.pack("<BBBBHIIIII", 4, m["extra1"], m["extra2"], 1 if m["extra_flag"] else 0,
                           m["frames_x100"], m["bits"], m["target_bitrate"], m["queued_us"],
                           m["round_trip_us"], m["dropped"])
    if t == "probe":
        return struct.pack("<BIQIQ", 5, m["probe_id"], m["sender_us"], m["answered_id"],
                           m["answer_arrival_us"])
    if t == "status":
        v, u = m["values"], m["u16"]
        return (b"\x06" + b"".join(f32_bytes(x) for x in v[:10])
                + struct.pack("<HHBBB", u[0], u[1], m["capabilities"], m["lens"], m["focus"])
                + b"".join(f32_bytes(x) for x in v[10:16])
                + struct.pack("<BHH", m["flags"] & 0x7F, u[2], u[3])
                + f32_bytes(v[16]) + f32_bytes(v[17]) + struct.pack("<H", u[4]))
    if t == "name":
        return b"\x07" + text_bytes(m["text"])
    if t == "format":
        return struct.pack("<BHHB", 8, m["width"], m["height"], 1 if m["on_air"] else 0)
    if t == "other":
        return b""
    raise ValueError("not a camera message: %r" % (t,))


def _encode_control(m):
    t = m["type"]
    if t == "probe_answer":
        return struct.pack("<BIQQ", 0x81, m["probe_id"], m["probe_sender_us"], m["arrival_us"])
    if t == "key_frame_request":
        return b"\x82"
    if t == "bitrate":
        return struct.pack("<BI", 0x83, m["bits_per_second"])
    if t == "receiver_report":
        return struct.pack("<BIIIIIB", 0x84, m["frames"], m["lost_total"], m["p50_us"],
                           m["p95_us"], m["largest_gap_us"], m["signal"])
    if t == "command":
        number, p = m["number"], m["parameter"]
        kind = COMMAND_KINDS[number]
        head = bytes([0x85, number])
        if kind == "none":
            return head
        if kind in ("lens", "focus"):
            return head + bytes([p])
        if kind == "two_f32":
            return head + f32_bytes(p[0]) + f32_bytes(p[1])
        if kind == "f32":
            return head + f32_bytes(p)
        if kind == "flag":
            return head + bytes([1 if p else 0])
        if kind == "u16":
            return head + struct.pack("<H", p)
        return head + f32_bytes(p[0]) + bytes([1 if p[1] else 0])
    if t == "name":
        return b"\x86" + text_bytes(m["text"])
    if t == "on_air":
        return bytes([0x87, 1 if m["on_air"] else 0])
    if t == "other":
        return b""
    raise ValueError("not a control message: %r" % (t,))


def _encode_hub(m):
    t = m["type"]
    if t == "on_air":
        return bytes([0xC1, 1 if m["on_air"] else 0])
    if t == "clip_ready":
        return struct.pack("<BI", 0xC2, m["task_id"])
    if t == "clip_done":
        return struct.pack("<BI", 0xC3, m["task_id"])
    if t == "other":
        return b""
    raise ValueError("not a hub request: %r" % (t,))


def _encode_replay(m):
    t = m["type"]
    if t == "clip_start":
        return struct.pack("<BIQQB", 0xC8, m["task_id"], m["start_us"], m["end_us"],
                           m.get("speed", 100))
    if t == "play":
        return struct.pack("<BI", 0xC9, m["task_id"])
    if t == "end":
        return struct.pack("<BI", 0xCA, m["task_id"])
    if t == "camera":
        return _encode_camera(m["message"])
    if t == "other":
        return b""
    raise ValueError("not a replay message: %r" % (t,))


_ENCODERS = {"camera": _encode_camera, "control": _encode_control, "hub": _encode_hub,
             "replay": _encode_replay}
_DECODERS = {"camera": decode_camera, "control": decode_control, "hub": decode_hub,
             "replay": decode_replay}


def encode(family, message):
    return _ENCODERS[family](message)


def decode(family, data):
    return _DECODERS[family](data)


def encode_camera(message):
    return _encode_camera(message)


def encode_control(message):
    return _encode_control(message)


def encode_hub(message):
    return _encode_hub(message)


def encode_replay(message):
    return _encode_replay(message)
