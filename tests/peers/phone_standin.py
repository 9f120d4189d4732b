#!/usr/bin/python3
"""A stand-in for a phone running the Corvantine Camera app, for tests of a receiver
that watches a phone directly (the stream checker, Direct to OBS on Wi-Fi and on the
cable, where a USB multiplexer stand-in bridges to this port).

As the app does, it listens for a TCP connection that the receiver dials; on each
connection it opens the WebSocket itself, as the client, with the request headers
"corvantine-camera" (its camera name, percent-encoded) and "corvantine-camera-id",
and then streams camera messages, each one binary message: the hello, a stream
configuration, camera status, video frames of an HEVC stream made by x265 and AAC
frames made by ffmpeg (numbered per track within an epoch, stamped on its own
microsecond clock), a clock probe every --probe-ms and a sender report with a fresh
camera status every second. It takes the receiver's control messages: probe answers
feed its next probe (answered id and the time the answer arrived, so the receiver
gets clock samples), a key-frame request makes the next video frame a key frame
(the clip starts again from its first picture), every other message is recorded.
The messages follow an independent codec (corvantine_codec.py), not the module.

Usage: phone_standin.py [options]
  --host H --port P         where to listen (127.0.0.1, 0 = an ephemeral port)
  --connections N           connections to serve, side by side (0 = no end)
  --name TEXT --id TEXT     camera name and id (Gym A, cam-1); --device-label TEXT
  --path PATH               request path of the upgrade (/)
  --fast                    send as fast as the receiver reads, capture times = send
                            times; otherwise in real time, as a camera captures
  --frames N                stop sending media after N video frames (0 = never),
  --then hold|close|end     then keep the connection (answering) until the receiver
                            closes it, close it with 1000, or drop the TCP stream
  --width W --height H --fps F --seconds S --keyint K
                            the x265 clip (1280x720, 30 fps, 2 s looped, one key
                            frame at its start unless --keyint is given)
  --keep-clip DIR           keep the x265 clip as DIR/clip.hevc (for a reference decode)
  --clip-cache DIR          make each clip (video, sound) once in DIR and reuse it
  --sample-rate R --channels C --no-sound   the AAC sound (48000 Hz, 2 channels)
  --probe-ms MS             probe interval on the media clock (250)
  --clock-offset-us US      added to the phone's clock (0): its now is the
                            monotonic clock in microseconds + 1,000,000 + US
  --no-on-air               camera status without capability bit 7 (accepts on-air)
Misbehaviour, each once per connection, counted in video frames sent so far:
  --allow-ms MS             the "Allow" wait: after the upgrade, wait MS ms before
  --allow-on-stdin          the hello, or until a line "allow" on stdin
  --version N               the hello's protocol version (5)
  --close-after N --close-reason TEXT [--close-code C]
                            end the stream with a Close (1000) carrying the reason
  --broken-after N [--broken-hex HEX]
                            send a message that does not read (default: a media
                            frame cut to 20 bytes, "message is truncated")
  --gap-after N [--gap K] [--gap-track video|sound]
                            skip K sequence numbers (3) on the track (video)
  --new-epoch-after N       start a new epoch: a new stream configuration, both
                            tracks numbered from 0 again, the clip from its key frame

Output: one JSON record per line on stdout, the first {"event": "listening",
"port": N}. Per connection, each record with its "connection" number (from 1):
"connected"; "answered" {obs, obs_id} (the 101 answer's
"corvantine-obs" and "corvantine-obs-id") or "refused" {status} or
"handshake_failed" {error}; "waiting_for_allow" and "allowed"; "sent" {type, ...}
for hello (version), stream_config (epoch; again at a new epoch), status and the
injected faults: broken (hex), gap (track, skipped_from, count), close (code, reason); "received" {message} for each control message (the codec's
dict), "bad_control" {error, hex} for one that does not read; then "ended"
{video_frames, sound_frames, key_frames, probes, answers, closed_by ("receiver",
"phone" or "none"), code, reason} (the receiver's Close code and reason, when it
sent one). After the last connection: "done".
"""

import argparse
import asyncio
import contextvars
import heapq
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvantine_codec as codec  # noqa: E402

VIDEO, SOUND = 0, 1
HEVC = 1
AAC_SAMPLES = 1024


CONNECTION = contextvars.ContextVar("connection", default=None)


def record(**fields):
    """One JSON line; records of a connection carry its number (from 1)."""
    if CONNECTION.get() is not None:
        fields = {"event": fields.pop("event"), "connection": CONNECTION.get(), **fields}
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


# --- the clip: x265 pictures and ffmpeg's AAC frames -----------------------------

def split_annex_b(data):
    """NAL units of an Annex B stream, each from its two-byte header on."""
    units, i, start = [], 0, None
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        if start is not None:
            end = j - 1 if j > 0 and data[j - 1] == 0 else j
            units.append(data[start:end])
        start = i = j + 3
    if start is not None:
        units.append(data[start:])
    return [u.rstrip(b"\x00") for u in units if u]


def nal_type(unit):
    return (unit[0] >> 1) & 0x3F


def access_units(units):
    """Pictures in decoding order: a new one at a first slice segment, or at a
    parameter set, delimiter or prefix SEI after a slice."""
    pictures, current, has_slice = [], [], False
    for unit in units:
        t = nal_type(unit)
        vcl = t < 32
        starts = (vcl and has_slice and unit[2] & 0x80) or \
                 (not vcl and has_slice and (32 <= t <= 35 or t == 39 or 41 <= t <= 44 or 48 <= t <= 55))
        if starts:
            pictures.append(current)
            current, has_slice = [], False
        current.append(unit)
        has_slice = has_slice or vcl
    if current:
        pictures.append(current)
    return pictures


def rbsp(unit):
    """The unit's payload after its header, emulation-prevention bytes removed."""
    out, zeros = bytearray(), 0
    for b in unit[2:]:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | (self.data[self.pos >> 3] >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


def hvcc_record(vps, sps, pps):
    """The HEVC decoder configuration record (ISO/IEC 14496-15) of one set of each."""
    body = rbsp(sps)
    bits = Bits(body)
    bits.u(4)
    max_sub_layers_minus1 = bits.u(3)
    nested = bits.u(1)
    general = body[1:13]  # profile space, tier, profile, compatibility, constraints, level
    bits.pos = 8 + 96
    present = [(bits.u(1), bits.u(1)) for _ in range(max_sub_layers_minus1)]
    if max_sub_layers_minus1 > 0:
        bits.u(2 * (8 - max_sub_layers_minus1))
    for profile, level in present:
        bits.u(88 * profile + 8 * level)
    bits.ue()
    chroma = bits.ue()
    if chroma == 3:
        bits.u(1)
    bits.ue(), bits.ue()
    if bits.u(1):
        for _ in range(4):
            bits.ue()
    luma_minus8, chroma_minus8 = bits.ue(), bits.ue()
    out = bytes([1]) + general
    out += struct.pack(">HBBBBHB", 0xF000, 0xFC, 0xFC | chroma, 0xF8 | luma_minus8, 0xF8 | chroma_minus8, 0,
                       ((max_sub_layers_minus1 + 1) << 3) | (nested << 2) | 3)
    arrays = [(32, vps), (33, sps), (34, pps)]
    out += bytes([len(arrays)])
    for t, unit in arrays:
        out += struct.pack(">BHH", 0x80 | t, 1, len(unit)) + unit
    return out


def encode_video(args, path):
    keyint = args.keyint or args.fps * args.seconds
    source = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "testsrc2=size=%dx%d:rate=%d:duration=%d" % (args.width, args.height, args.fps, args.seconds),
         # The pictures are labelled BT.709 limited range below, so they are converted from RGB that way
         # (ffmpeg's own default is BT.601).
         "-vf", "scale=out_color_matrix=bt709:out_range=tv",
         "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "pipe:1"], stdout=subprocess.PIPE)
    subprocess.run(["x265", "--log-level", "error", "--no-progress", "--input", "-", "--y4m", "--preset", "ultrafast",
                    "--tune", "zerolatency", "--keyint", str(keyint), "--min-keyint", str(keyint),
                    "--no-open-gop", "--range", "limited", "--colorprim", "bt709", "--transfer", "bt709",
                    "--colormatrix", "bt709", "--output", path], stdin=source.stdout, check=True)
    source.stdout.close()
    if source.wait() != 0:
        raise SystemExit("ffmpeg could not make the pictures")


def read_video(path):
    with open(path, "rb") as f:
        units = split_annex_b(f.read())
    sets = {t: next(u for u in units if nal_type(u) == t) for t in (32, 33, 34)}
    record_bytes = hvcc_record(sets[32], sets[33], sets[34])
    samples = []
    for picture in access_units(units):
        kept = [u for u in picture if nal_type(u) not in (32, 33, 34)]
        if not any(nal_type(u) < 32 for u in kept):
            continue
        key = any(16 <= nal_type(u) <= 21 for u in kept)
        samples.append((b"".join(struct.pack(">I", len(u)) + u for u in kept), key))
    return record_bytes, samples


def encode_sound(args, path):
    adts = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=%d:duration=%d" % (args.sample_rate, args.seconds),
         "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k", "-ac", str(args.channels),
         "-f", "adts", "pipe:1"], stdout=subprocess.PIPE, check=True).stdout
    with open(path, "wb") as f:
        f.write(adts)


def read_sound(path):
    with open(path, "rb") as f:
        adts = f.read()
    frames, asc, at = [], None, 0
    while at + 7 <= len(adts) and adts[at] == 0xFF and adts[at + 1] & 0xF6 == 0xF0:
        header = 7 if adts[at + 1] & 1 else 9
        length = (adts[at + 3] & 3) << 11 | adts[at + 4] << 3 | adts[at + 5] >> 5
        if asc is None:
            object_type = (adts[at + 2] >> 6) + 1
            rate_index = (adts[at + 2] >> 2) & 0xF
            channel_config = (adts[at + 2] & 1) << 2 | adts[at + 3] >> 6
            asc = bytes([object_type << 3 | rate_index >> 1, (rate_index & 1) << 7 | channel_config << 3])
        frames.append(adts[at + header:at + length])
        at += length
    return asc, frames


def make_video(args, workdir):
    path = os.path.join(workdir, "clip.hevc")
    encode_video(args, path)
    return read_video(path)


def make_sound(args):
    with tempfile.TemporaryDirectory(prefix="phone-standin-") as workdir:
        path = os.path.join(workdir, "sound.aac")
        encode_sound(args, path)
        return read_sound(path)


def made_file(folder, name, make):
    """folder/name, made by make(path) when it is not there yet. Written under a
    temporary name and renamed, so stand-ins started side by side never read a
    half-written file."""
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        handle, partial = tempfile.mkstemp(dir=folder, prefix=name + ".")
        os.close(handle)
        try:
            make(partial)
            os.replace(partial, path)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    return path


class Clip:
    def __init__(self, args):
        # Encoding is most of a stand-in's start-up: with --clip-cache, one clip per
        # set of encoding options is made once and read by every later stand-in.
        folder = args.clip_cache or tempfile.mkdtemp(prefix="phone-standin-")
        os.makedirs(folder, exist_ok=True)
        try:
            video = made_file(folder, "video-%dx%d-%d-%d-%d.hevc" % (
                args.width, args.height, args.fps, args.seconds, args.keyint), lambda p: encode_video(args, p))
            self.record, self.pictures = read_video(video)
            if args.keep_clip:
                os.makedirs(args.keep_clip, exist_ok=True)
                shutil.copy(video, os.path.join(args.keep_clip, "clip.hevc"))
            self.asc, self.sound = None, []
            if not args.no_sound:
                sound = made_file(folder, "sound-%d-%d-%d.aac" % (args.sample_rate, args.channels, args.seconds),
                                  lambda p: encode_sound(args, p))
                self.asc, self.sound = read_sound(sound)
        finally:
            if not args.clip_cache:
                shutil.rmtree(folder, ignore_errors=True)


# --- one connection --------------------------------------------------------------

class Session:
    def __init__(self, ws, args, clip):
        self.ws, self.args, self.clip = ws, args, clip
        self.epoch = args.epoch
        self.sequence = [0, 0]
        self.picture = 0
        self.counts = {"video_frames": 0, "sound_frames": 0, "key_frames": 0, "probes": 0, "answers": 0}
        self.key_wanted = False
        self.answered = None  # (probe id, phone time at which its answer arrived)
        self.answer_seen = asyncio.Event()
        self.round_trip = 0
        self.closed_by = "none"
        self.second = {"frames": 0, "bytes": 0}

    def now(self):
        return time.monotonic_ns() // 1000 + 1_000_000 + self.args.clock_offset_us

    async def send(self, message):
        await self.ws.send(codec.encode("camera", message))
        if self.args.fast:
            await asyncio.sleep(0)  # let the answers in

    async def read_control(self):
        try:
            async for data in self.ws:
                if isinstance(data, str):
                    record(event="received_text", text=data)
                    continue
                try:
                    message = codec.decode("control", data)
                except codec.WireError as error:
                    record(event="bad_control", error=error.text, hex=data.hex())
                    continue
                if message["type"] == "probe_answer":
                    arrived = self.now()
                    self.answered = (message["probe_id"], arrived)
                    self.round_trip = max(0, arrived - message["probe_sender_us"])
                    self.counts["answers"] += 1
                    self.answer_seen.set()
                elif message["type"] == "key_frame_request":
                    self.key_wanted = True
                record(event="received", message=message)
        except websockets.ConnectionClosed:
            pass

    def status(self):
        values = [0.0] * 18
        values[0] = 1.0
        return {"type": "status", "values": values, "u16": [self.args.width, self.args.height, 0, 0, 0],
                "capabilities": 0x00 if self.args.no_on_air else 0x80, "lens": 0, "focus": 0, "flags": 0}

    def stream_config(self):
        audio = None
        if not self.args.no_sound:
            audio = {"sample_rate": self.args.sample_rate, "channels": self.args.channels, "asc": self.clip.asc}
        return {"type": "stream_config", "epoch": self.epoch, "video_codec": HEVC, "width": self.args.width,
                "height": self.args.height, "fps": self.args.fps, "record": self.clip.record, "audio": audio}

    async def allow(self):
        if self.args.allow_ms is None and not self.args.allow_on_stdin:
            return
        record(event="waiting_for_allow")
        if self.args.allow_on_stdin:
            loop = asyncio.get_running_loop()
            while (await loop.run_in_executor(None, sys.stdin.readline)).strip() not in ("allow", ""):
                pass
        else:
            await asyncio.sleep(self.args.allow_ms / 1000)
        record(event="allowed")

    async def new_epoch(self, first=False):
        if not first:
            self.epoch += 1
        self.sequence = [0, 0]
        self.picture = 0
        await self.send(self.stream_config())
        record(event="sent", type="stream_config", epoch=self.epoch)

    async def video_frame(self, capture):
        a = self.args
        n = self.counts["video_frames"]
        if n == a.close_after:
            record(event="sent", type="close", code=a.close_code, reason=a.close_reason)
            self.closed_by = "phone"
            await self.ws.close(code=a.close_code, reason=a.close_reason)
            return False
        if n == a.broken_after:
            broken = bytes.fromhex(a.broken_hex)
            await self.ws.send(broken)
            record(event="sent", type="broken", hex=broken.hex())
        if n == a.new_epoch_after:
            await self.new_epoch()
        if n == a.gap_after:
            track = VIDEO if a.gap_track == "video" else SOUND
            record(event="sent", type="gap", track=a.gap_track, skipped_from=self.sequence[track], count=a.gap)
            self.sequence[track] += a.gap
        if self.key_wanted:
            self.key_wanted = False
            self.picture = 0
        payload, key = self.clip.pictures[self.picture]
        self.picture = (self.picture + 1) % len(self.clip.pictures)
        await self.send({"type": "frame", "epoch": self.epoch, "track": VIDEO, "key_frame": key,
                         "sequence": self.sequence[VIDEO], "capture_us": capture, "queued_us": self.now(),
                         "duration_us": 1_000_000 // a.fps, "payload": payload})
        self.sequence[VIDEO] += 1
        self.counts["video_frames"] += 1
        self.counts["key_frames"] += key
        self.second["frames"] += 1
        self.second["bytes"] += len(payload)
        return True

    async def sound_frame(self, index, capture):
        payload = self.clip.sound[index % len(self.clip.sound)]
        await self.send({"type": "frame", "epoch": self.epoch, "track": SOUND, "key_frame": True,
                         "sequence": self.sequence[SOUND], "capture_us": capture, "queued_us": self.now(),
                         "duration_us": AAC_SAMPLES * 1_000_000 // self.args.sample_rate, "payload": payload})
        self.sequence[SOUND] += 1
        self.counts["sound_frames"] += 1
        self.second["bytes"] += len(payload)

    async def probe(self, number):
        if self.args.fast and number > 1 and (self.answered is None or self.answered[0] != number - 1):
            # Sending ahead of the answers, the previous one is awaited (up to 1 s)
            # so that the receiver can take a sample; in real time it has come.
            self.answer_seen.clear()
            try:
                await asyncio.wait_for(self.answer_seen.wait(), 1.0)
            except asyncio.TimeoutError:
                pass
        answered_id, answer_arrival = self.answered or (0, 0)
        await self.send({"type": "probe", "probe_id": number, "sender_us": self.now(), "answered_id": answered_id,
                         "answer_arrival_us": answer_arrival})
        self.counts["probes"] += 1

    async def report(self):
        await self.send({"type": "report", "extra1": 0, "extra2": 0, "extra_flag": False,
                         "frames_x100": self.second["frames"] * 100, "bits": self.second["bytes"] * 8,
                         "target_bitrate": 4_000_000, "queued_us": 0, "round_trip_us": self.round_trip & 0xFFFFFFFF,
                         "dropped": 0})
        self.second = {"frames": 0, "bytes": 0}
        await self.send(self.status())

    async def stream(self):
        a = self.args
        await self.allow()
        await self.send({"type": "hello", "version": a.version, "camera_id": a.id, "device_label": a.device_label,
                         "camera_name": a.name})
        record(event="sent", type="hello", version=a.version)
        await self.new_epoch(first=True)
        await self.send(self.status())
        record(event="sent", type="status")
        # Everything on one media clock, in microseconds from the start.
        timeline = [(0, 0, "video", 0), (0, 1, "probe", 1), (1_000_000, 3, "report", 0)]
        if not a.no_sound:
            timeline.append((0, 2, "sound", 0))
        heapq.heapify(timeline)
        start = self.now()
        while True:
            at, order, kind, index = heapq.heappop(timeline)
            if not a.fast:
                wait = start + at - self.now()
                if wait > 0:
                    await asyncio.sleep(wait / 1e6)
            capture = self.now() if a.fast else start + at
            if kind == "video":
                if a.frames and self.counts["video_frames"] == a.frames:
                    return
                if not await self.video_frame(capture):
                    return
                heapq.heappush(timeline, ((index + 1) * 1_000_000 // a.fps, order, kind, index + 1))
            elif kind == "sound":
                await self.sound_frame(index, capture)
                heapq.heappush(timeline, ((index + 1) * AAC_SAMPLES * 1_000_000 // a.sample_rate, order, kind,
                                          index + 1))
            elif kind == "probe":
                await self.probe(index)
                heapq.heappush(timeline, (at + a.probe_ms * 1000, order, kind, index + 1))
            else:
                await self.report()
                heapq.heappush(timeline, (at + 1_000_000, order, kind, 0))

    async def run(self):
        reader = asyncio.create_task(self.read_control())
        try:
            await self.stream()
            if self.closed_by == "none":
                if self.args.then == "close":
                    self.closed_by = "phone"
                    await self.ws.close(code=1000)
                elif self.args.then == "end":
                    self.ws.transport.abort()
        except websockets.ConnectionClosed:
            pass
        await self.ws.wait_closed()
        await reader
        received = getattr(self.ws, "close_rcvd", None)
        if received is not None and self.closed_by == "none":
            self.closed_by = "receiver"
        record(event="ended", closed_by=self.closed_by, code=received.code if received else None,
               reason=received.reason if received else None, **self.counts)


async def serve(number, sock, args, clip):
    CONNECTION.set(number)
    record(event="connected")
    headers = [("corvantine-camera", urllib.parse.quote(args.name, safe="")), ("corvantine-camera-id", args.id)]
    try:
        ws = await websockets.connect("ws://phone.invalid" + args.path, sock=sock, extra_headers=headers,
                                      max_size=None, ping_interval=None, close_timeout=5, compression=None,
                                      open_timeout=10)
    except websockets.InvalidStatusCode as error:
        record(event="refused", status=error.status_code)
        sock.close()
        return
    except (websockets.InvalidHandshake, OSError, EOFError, asyncio.TimeoutError) as error:
        record(event="handshake_failed", error=str(error))
        sock.close()
        return
    record(event="answered", obs=ws.response_headers.get("corvantine-obs"),
           obs_id=ws.response_headers.get("corvantine-obs-id"))
    await Session(ws, args, clip).run()


async def main(args):
    clip = Clip(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(4)
    listener.setblocking(False)
    record(event="listening", port=listener.getsockname()[1])
    loop = asyncio.get_running_loop()
    # Connections are served side by side, as a phone reached on Wi-Fi is also
    # dialed over its cable before the first connection ends.
    sessions = []
    while args.connections == 0 or len(sessions) < args.connections:
        sock, _ = await loop.sock_accept(listener)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sessions.append(asyncio.create_task(serve(len(sessions) + 1, sock, args, clip)))
    listener.close()
    await asyncio.gather(*sessions)
    record(event="done")


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--connections", type=int, default=0)
    p.add_argument("--name", default="Gym A")
    p.add_argument("--id", default="cam-1")
    p.add_argument("--device-label", default="Stand-in phone")
    p.add_argument("--path", default="/")
    p.add_argument("--fast", action="store_true")
    p.add_argument("--frames", type=int, default=0)
    p.add_argument("--then", choices=["hold", "close", "end"], default="hold")
    p.add_argument("--width", type=int, default=1280)
    p.add_argument("--height", type=int, default=720)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--seconds", type=int, default=2)
    p.add_argument("--keyint", type=int, default=0)
    p.add_argument("--keep-clip", default="")
    p.add_argument("--clip-cache", default="")
    p.add_argument("--sample-rate", type=int, default=48000)
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--no-sound", action="store_true")
    p.add_argument("--probe-ms", type=int, default=250)
    p.add_argument("--clock-offset-us", type=int, default=0)
    p.add_argument("--no-on-air", action="store_true")
    p.add_argument("--epoch", type=int, default=1)
    p.add_argument("--allow-ms", type=int)
    p.add_argument("--allow-on-stdin", action="store_true")
    p.add_argument("--version", type=int, default=codec.PROTOCOL_VERSION)
    p.add_argument("--close-after", type=int, default=-1)
    p.add_argument("--close-reason", default="")
    p.add_argument("--close-code", type=int, default=1000)
    p.add_argument("--broken-after", type=int, default=-1)
    # A media frame cut inside its header.
    p.add_argument("--broken-hex", default="03" + "01000000" + "00" + "00" + "00000000" + "00" * 9)
    p.add_argument("--gap-after", type=int, default=-1)
    p.add_argument("--gap", type=int, default=3)
    p.add_argument("--gap-track", choices=["video", "sound"], default="video")
    p.add_argument("--new-epoch-after", type=int, default=-1)
    return p.parse_args(argv)


if __name__ == "__main__":
    try:
        asyncio.run(main(parse_args(sys.argv[1:])))
    except KeyboardInterrupt:
        pass
