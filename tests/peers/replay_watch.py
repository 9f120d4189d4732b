"""Tessary's replay-watch path for the Tessary stand-in: plays scripted replay tasks
to the replay source and records when its clip-ready and clip-done messages come.

A task is a ClipStart (task id, first and last capture time, optional speed), then
the clip as camera messages whose epoch is the task id (a stream configuration and
HEVC frames numbered from 0, the first a key frame), then Play or End, as the
message tables give them. Clips are cut from x265 streams on disk (an Annex B
stream and its hvcC record), parameter sets left to the record.

SESSION (replay-watch): {"steps": [STEP, ...], "then": "hold" (default) | "end" | "close"}
STEP: {"clip": CLIP} | {"play": task} | {"end_task": task} | {"send": MESSAGE} |
      {"await_hub": "clip_ready" | "clip_done", "task_id": n} |
      {"sleep_ms": n} | {"await_cue": true} | {"close": {"code": n, "reason": t}} | {"end": true}
CLIP: {"task_id": n, "hvcc": path, "hevc": path,
       "frames": [i, ...] (stream pictures to send, in order; default all),
       "start": i, "end": i (the pictures at the clip's first and last time; default
       the first and the last sent), "start_us"/"end_us" (explicit times instead),
       "speed": n (left out: the 21-byte ClipStart), "base_us": capture time of
       picture 0 (10,000,000), "spacing_us": between pictures (100,000),
       "duration_us": each frame's (the spacing),
       "changes": {"k": {field: value}} (the k-th frame sent, fields of the codec's
       frame: sequence, key_frame, capture_us, epoch, track),
       "repeat": n (the chosen pictures sent n times over, the k-th frame sent at
       "base_us" + k × "spacing_us"; the chosen run must start with an IDR picture),
       "pad_to": n (a filler NAL unit at the end of each frame's payload, so that the
       payloads of the frames above total exactly n bytes; decoders skip it),
       "fill_to": n (then zero-filled frames until the payloads total n bytes, the
       last at "fill_last_us", default the clip's end),
       "empty_frames": n (then n frames without payload, 1 us apart, written in
       batches straight onto the connection),
       "extra_frame": {"bytes": n, "capture_us": t, "before": [MESSAGE, ...]} (after
       every other frame: the messages, then one more zero-filled frame),
       "before_frames": [MESSAGE, ...] (after the configuration),
       "config": "before" (default) | "twice" | "after_first_frame" | "none"}
Records: "replay-websocket" {path}, "clip-sent" {task_id, frames, payload_bytes, at_us},
"play-sent" / "end-sent" {task_id, at_us}, "hub-received" {type, task_id, at_us} for
each hub request, "replay-received" {hex} for anything else, "peer-closed".
"""

import asyncio
import os
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvantine_codec as codec  # noqa: E402
from phone_standin import access_units, nal_type, split_annex_b  # noqa: E402

PATH = "/local/camera/v1/replay-watch"
# The largest frame payload that fits one 8 MiB message with its frame header.
LARGEST_FILL = 8 * 1024 * 1024 - codec.FRAME_HEADER


def now_us():
    return time.monotonic_ns() // 1000


def byte_fields(value):
    """Byte fields of a scripted message are written {"hex": ...}."""
    if isinstance(value, dict):
        if set(value) == {"hex"}:
            return bytes.fromhex(value["hex"])
        return {k: byte_fields(v) for k, v in value.items()}
    return value


def filler_unit(size):
    """A length-prefixed filler data NAL unit of exactly `size` bytes (at least 7)."""
    assert size >= 7
    unit = bytes([38 << 1, 1]) + b"\xff" * (size - 7) + b"\x80"
    return struct.pack(">I", len(unit)) + unit


def load_pictures(hevc_path):
    """The stream's pictures in decoding order, each a length-prefixed sample and its key flag."""
    with open(hevc_path, "rb") as f:
        units = split_annex_b(f.read())
    pictures = []
    for picture in access_units(units):
        kept = [u for u in picture if nal_type(u) not in (32, 33, 34)]
        if any(nal_type(u) < 32 for u in kept):
            key = any(16 <= nal_type(u) <= 21 for u in kept)
            pictures.append((b"".join(struct.pack(">I", len(u)) + u for u in kept), key))
    return pictures


class ReplaySession:
    def __init__(self, ws, path, session, record, await_cue):
        self.ws, self.path, self.session = ws, path, session
        self.record, self.await_cue = record, await_cue
        self.hub = []  # (type, task_id) of every hub request so far
        self.arrived = asyncio.Event()

    async def listen(self):
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    try:
                        request = codec.decode("hub", message)
                    except Exception:
                        request = None
                    if request and "task_id" in request:
                        self.hub.append((request["type"], request["task_id"]))
                        self.record(event="hub-received", type=request["type"], task_id=request["task_id"],
                                    at_us=now_us())
                        self.arrived.set()
                        continue
                    self.record(event="replay-received", hex=message.hex())
                else:
                    self.record(event="replay-received", text=message)
        except websockets.ConnectionClosed:
            pass
        self.record(event="peer-closed", path=PATH, code=self.ws.close_code)

    async def send(self, family, message):
        await self.ws.send(codec.encode(family, message))

    async def send_clip(self, clip):
        task = clip["task_id"]
        with open(clip["hvcc"], "rb") as f:
            hvcc = f.read()
        pictures = load_pictures(clip["hevc"])
        chosen = clip.get("frames", list(range(len(pictures))))
        base, spacing = clip.get("base_us", 10_000_000), clip.get("spacing_us", 100_000)
        duration = clip.get("duration_us", spacing)
        time_of = lambda i: base + i * spacing  # noqa: E731
        repeat = clip.get("repeat")
        if repeat:
            # Picture i of the run, sent k-th: its time is that of its place.
            sent = chosen * repeat
            times = [time_of(k) for k in range(len(sent))]
            chosen = sent
        else:
            times = [time_of(i) for i in chosen]
        start = clip.get("start_us", times[0] if repeat else time_of(clip.get("start", chosen[0])))
        end = clip.get("end_us", times[-1] if repeat else time_of(clip.get("end", chosen[-1])))
        clip_start = {"type": "clip_start", "task_id": task, "start_us": start, "end_us": end}
        if "speed" in clip:
            clip_start["speed"] = clip["speed"]
            data = codec.encode("replay", clip_start)
        else:
            data = codec.encode("replay", dict(clip_start, speed=100))[:21]
        await self.ws.send(data)
        config = {"type": "stream_config", "epoch": task, "video_codec": 1, "width": 0, "height": 0,
                  "fps": 10, "record": hvcc, "audio": None}
        frames = []
        for k, i in enumerate(chosen):
            payload, key = pictures[i]
            frame = {"type": "frame", "epoch": task, "track": 0, "key_frame": key, "sequence": k,
                     "capture_us": times[k], "queued_us": times[k], "duration_us": duration,
                     "payload": payload}
            frame.update(clip.get("changes", {}).get(str(k), {}))
            frames.append(frame)
        pad_to = clip.get("pad_to")
        if pad_to:
            extra = pad_to - sum(len(f["payload"]) for f in frames)
            for k, frame in enumerate(frames):
                share = extra // len(frames) + (1 if k < extra % len(frames) else 0)
                frame["payload"] = frame["payload"] + filler_unit(share)
        total = sum(len(f["payload"]) for f in frames)
        fill_to = clip.get("fill_to")
        if fill_to:
            at = frames[-1]["capture_us"] if frames else start
            last = clip.get("fill_last_us", end)
            while total < fill_to:
                size = min(LARGEST_FILL, fill_to - total)
                total += size
                full = total >= fill_to
                # The last one at the clip's end (by default), so that the clip is complete.
                at = max(at + 1, last) if full else at + 1
                frames.append({"type": "frame", "epoch": task, "track": 0, "key_frame": False,
                               "sequence": len(frames), "capture_us": at, "queued_us": at,
                               "duration_us": duration, "payload": bytes(size)})
        placement = clip.get("config", "before")
        if placement in ("before", "twice"):
            await self.send("camera", config)
        if placement == "twice":
            await self.send("camera", config)
        for message in clip.get("before_frames", []):
            message = dict(message)
            await self.send(message.pop("family", "replay"), message)
        for k, frame in enumerate(frames):
            await self.send("camera", frame)
            if k == 0 and placement == "after_first_frame":
                await self.send("camera", config)
        empty = clip.get("empty_frames", 0)
        if empty:
            at = frames[-1]["capture_us"] if frames else start
            template = {"type": "frame", "epoch": task, "track": 0, "key_frame": False,
                        "duration_us": duration, "payload": b""}
            batch = []
            for k in range(empty):
                message = codec.encode("camera", dict(template, sequence=len(frames) + k, capture_us=at + 1 + k,
                                                      queued_us=at + 1 + k))
                # A server's unmasked binary frame (every such message is under 126 bytes).
                batch.append(bytes([0x82, len(message)]) + message)
                if len(batch) == 4096 or k == empty - 1:
                    self.ws.transport.write(b"".join(batch))
                    batch = []
                    await asyncio.sleep(0)
                    # Written no faster than the client reads.
                    while self.ws.transport.get_write_buffer_size() > 4 * 1024 * 1024:
                        await asyncio.sleep(0.001)
            frames_sent_extra = empty
        else:
            frames_sent_extra = 0
        extra = clip.get("extra_frame")
        if extra:
            for message in extra.get("before", []):
                message = dict(message)
                await self.send(message.pop("family", "replay"), message)
            total += extra["bytes"]
            await self.send("camera", {"type": "frame", "epoch": task, "track": 0, "key_frame": False,
                                       "sequence": len(frames), "capture_us": extra["capture_us"],
                                       "queued_us": extra["capture_us"], "duration_us": duration,
                                       "payload": bytes(extra["bytes"])})
        self.record(event="clip-sent", task_id=task, frames=len(frames) + frames_sent_extra, payload_bytes=total,
                    at_us=now_us())

    async def run(self):
        self.record(event="replay-websocket", path=self.path)
        listener = asyncio.ensure_future(self.listen())
        try:
            for step in self.session.get("steps", []):
                if "clip" in step:
                    await self.send_clip(step["clip"])
                elif "play" in step:
                    await self.send("replay", {"type": "play", "task_id": step["play"]})
                    self.record(event="play-sent", task_id=step["play"], at_us=now_us())
                elif "end_task" in step:
                    await self.send("replay", {"type": "end", "task_id": step["end_task"]})
                    self.record(event="end-sent", task_id=step["end_task"], at_us=now_us())
                elif "send" in step:
                    message = byte_fields(step["send"])
                    family = message.pop("family", "replay")
                    await self.ws.send(codec.encode(family, message))
                elif "await_hub" in step:
                    wanted = (step["await_hub"], step["task_id"])
                    while wanted not in self.hub and not listener.done():
                        self.arrived.clear()
                        await asyncio.wait([asyncio.ensure_future(self.arrived.wait()), listener],
                                           return_when=asyncio.FIRST_COMPLETED)
                elif "sleep_ms" in step:
                    await asyncio.sleep(step["sleep_ms"] / 1000)
                elif "await_cue" in step:
                    await self.await_cue()
                elif "close" in step:
                    await self.ws.close(step["close"].get("code", 1000), step["close"].get("reason", ""))
                elif "end" in step:
                    self.ws.transport.close()
                self.record(event="step-done", step=list(step)[0])
        except websockets.ConnectionClosedOK:
            # The module ended the connection with a normal closure: nothing went wrong.
            await listener
            return
        then = self.session.get("then", "hold")
        if then == "end":
            self.ws.transport.close()
        elif then == "close":
            await self.ws.close()
        await listener
