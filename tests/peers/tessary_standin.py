#!/usr/bin/python3
"""A stand-in for Tessary, the venue hub, for tests of the module's Tessary client.

One port, as Tessary's local HTTP port: the camera list on /local/camera/v1/cameras
answers from a script (well-formed or not, fast, silent or trickling); WebSocket
paths are served by the `websockets` library, which plays a scripted camera stream
and records what the module sends; a "raw" session instead writes scripted bytes
after a hand-made upgrade, for framing edge cases a library would never produce.

Usage: tessary_standin.py SCRIPT_JSON_FILE
The first line on stdout is {"event": "listening", "port": N}; every later line is
one JSON record of what happened. A line "cue" on stdin releases an "await_cue" step.

Script (every key optional):
  {"port": n (listen there, as a Tessary that comes back does; default any free port),
   "cameras": [ANSWER, ...],     one per camera-list connection, the last repeats
   "watch":   [SESSION, ...],    one per watch connection, the last repeats
   "keepalive": null (default: the library sends no pings) | "library" (its own
          defaults: a ping every 20 s, the peer dropped without a pong in 20 s) |
          {"interval": s, "timeout": s}}
ANSWER:  {"head": text (default a 200 JSON head), "body": text, "body_hex": hex,
          "raw": text or "raw_hex": hex (the whole answer as given),
          "behaviour": "answer" | "silence" | "trickle" | "keep-open",
          "trickle_ms": delay between single bytes (default 100)}
SESSION: {"mode": "websocket" (default) or "raw", "steps": [STEP, ...],
          "then": "hold" (default) | "end" | "close"} | {"refuse": status line (answered
          instead of the upgrade)}
STEP (websocket): {"send": MESSAGE} | {"fixture": file under fixtures/} |
          {"ping": hex (its pong is recorded as "pong")} | {"text": text} |
          {"sleep_ms": n} | {"await_cue": true} |
          {"repeat": n, "steps": [STEP, ...]} |
          {"await_received": n (messages from the module so far)} |
          {"close": {"code": n, "reason": text}} | {"end": true} |
          {"relay_ingest": true} (every stream configuration and frame the ingest path
          receives from now on, as received, after the last configuration it has seen)
STEP (raw): {"send_hex": hex} | {"send_zeros": n} | {"sleep_ms": n} |
          {"await_cue": true} | {"end": true}
          {"camera": CAMERA} (a camera's stream, below)
MESSAGE: a message as the codec's dictionaries describe it, byte fields as {"hex": h},
          {"zeros": n} or {"file": name under fixtures/} (see encode_message).

CAMERA: a camera as Tessary relays it: a stream configuration, then video frames of an
HEVC clip made by x265 (testsrc2, BT.709, no reordering, one key frame per "keyint"
pictures, the clip looped) and AAC-LC frames made by ffmpeg, each a camera message,
in real time at the clip's frame rate, stamped on this process's microsecond clock:
  {"width": 1920, "height": 1080, "fps": 30, "seconds": 2, "keyint": 0 (= one clip),
   "sound": true, "sample_rate": 48000, "channels": 2, "frames": N (video frames to
   send, default one clip), "epoch": 1, "clock_offset_us": n (added to capture times),
   "jitter_ms": n (each message held up to n ms, seeded by "seed"),
   "gap_after": n, "gap": k (skip k video sequence numbers after n frames),
   "stall_after": n, "stall_ms": ms (send nothing for ms after n frames),
   "new_config_after": n (a new epoch and stream configuration, the clip from its start),
   "cut_after": n (after n frames: half of the next frame's WebSocket frame, then the
   TCP stream dropped), "keep_clip": folder (clip.hevc is left there)}
  Records: "camera-clip" {pictures, keys}, "camera-config" {epoch}, "camera-video"
  {epoch, seq, picture (index in the clip), key, capture_us}, "camera-gap", "camera-stall",
  "camera-cut", "camera-done" {video, sound}.

Replay watch (/local/camera/v1/replay-watch), one SESSION of replay_watch.py per
connection, the last repeats: {"replay": [SESSION, ...]}; a SESSION {"refuse": status
line} is answered with that line instead of the upgrade (recorded as "replay-refused").

Ingest (/local/camera/v1/ingest), one INGEST entry per connection, the last repeats:
  {"ingest": [INGEST, ...]}
INGEST: {"refuse": HTTP status (answer it instead of 101),
         "answer_after_cue": true (the 101 waits for a cue),
         "hub_name": text, "hub_id": text (the answer's corvantine-hub, corvantine-hub-id),
         "drop": true (close the connection right after the 101),
         "answer_probes": true (default) | false, "echo_offset_us": n (added to the
         echoed sender time, to answer with a wrong one),
         "read_rate": bytes per second and "recv_buffer": bytes (read slowly, through a
         small receive buffer), "quiet": true (no record per media frame),
         "keep_media": folder (the received pictures written there as an Annex B stream,
         N.hevc, with the parameter sets of each stream configuration's hvcC record, and
         the sound as ADTS, N.aac; N counts the connections from 0),
         "keep_payloads": true (each frame's record carries its payload as "payload_hex"),
         "hold_after_close": true (a Close from the camera, and its end of the stream, are
         recorded and the hub's side is kept open, as a hub that ignores them does),
         "steps": [ISTEP, ...], "then": "hold" (default) | "end"}
ISTEP: {"await": camera message type (as the codec names it), "count": n (default 1)} |
       {"send": control MESSAGE (family defaults to control)} | {"send_hex": hex} |
       {"ping": hex} | {"close": {"code": n, "reason": text}} | {"sleep_ms": n} |
       {"await_cue": true} | {"end": true} | {"send_raw": hex} (the bytes alone, no frame
       around them) | {"stop_reading": true} (nothing more is read; the connection is held)
Records: "ingest" (request line, headers and "at_us"), "ingest-frame" (opcode, fin, mask, the
camera message read, at "at_us" on the stand-in's clock), "ingest-fault" (a broken rule:
unmasked or fragmented frame, a message out of order, a frame of another epoch, a
sequence gap, a stream whose first video frame is no key frame), "ingest-closed" (with
"at_us").
"""

import asyncio
import base64
import binascii
import hashlib
import json
import os
import socket
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
codec = None
STANDIN = None


def load_codec():
    # Imported on first use, so that plain HTTP scripts need no codec.
    global codec
    if codec is None:
        import corvantine_codec
        codec = corvantine_codec
    return codec

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
CAMERAS_PATH = "/local/camera/v1/cameras"
WATCH_PATH = "/local/camera/v1/watch"
INGEST_PATH = "/local/camera/v1/ingest"
REPLAY_PATH = "/local/camera/v1/replay-watch"
DEFAULT_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def record(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def to_bytes_fields(value):
    """Byte fields are written in scripts as {"hex": ...}, {"zeros": n} or {"file": name}."""
    if isinstance(value, dict):
        if set(value) == {"hex"}:
            return bytes.fromhex(value["hex"])
        if set(value) == {"zeros"}:
            return bytes(value["zeros"])
        if set(value) == {"file"}:
            with open(os.path.join(FIXTURES, value["file"]), "rb") as f:
                return f.read()
        return {k: to_bytes_fields(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_bytes_fields(v) for v in value]
    return value


def encode_message(spec):
    """One message from its description in the codec's terms ("family" defaults to
    camera); {"hex": ...} alone gives raw bytes."""
    if set(spec) == {"hex"}:
        return bytes.fromhex(spec["hex"])
    message = to_bytes_fields(spec)
    family = message.pop("family", "camera")
    return load_codec().encode(family, message)


def load_fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return json.load(f)


def describe_received(data):
    """A record of one message the module sent: its bytes and, for hub requests, their reading."""
    if isinstance(data, str):
        return {"opcode": 1, "text": data}
    fields = {"opcode": 2, "hex": data.hex()}
    try:
        fields["hub"] = load_codec().decode("hub", data)
    except Exception as error:  # a message the codec refuses is recorded as such
        fields["hub_error"] = str(error)
    return fields


class Standin:
    def __init__(self, script):
        self.script = script
        self.counters = {}
        self.cues = asyncio.Queue()
        self.ws_port = None
        self.sessions = []  # websockets sessions, in the order their connections came in
        self.media_count = 0
        self.relays = []  # queues of watchers relaying the ingest path
        self.last_config = None

    def next_media_index(self):
        self.media_count += 1
        return self.media_count - 1

    def relay(self, payload, message):
        if message["type"] == "stream_config":
            self.last_config = payload
        for queue in self.relays:
            queue.put_nowait(payload)

    async def relay_ingest(self, ws):
        queue = asyncio.Queue()
        if self.last_config is not None:
            queue.put_nowait(self.last_config)
        self.relays.append(queue)
        record(event="relay-started")
        try:
            while True:
                await ws.send(await queue.get())
        finally:
            self.relays.remove(queue)

    def next_entry(self, key, default):
        entries = self.script.get(key) or [default]
        index = self.counters.get(key, 0)
        self.counters[key] = index + 1
        return entries[min(index, len(entries) - 1)]

    async def await_cue(self):
        await self.cues.get()

    # The front door: read the request head, then route by path.
    async def on_connection(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        target = parts[1] if len(parts) > 1 else ""
        path = target.split("?", 1)[0]
        handler = ROUTES.get(path)
        if handler is None:
            writer.write(b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        try:
            await handler(self, head, reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def camera_list(self, head, reader, writer):
        record(event="camera-list", request=head.decode("utf-8", "replace"))
        answer = self.next_entry("cameras", {"body": json.dumps({"cameras": [], "roles": []})})
        if "raw_hex" in answer:
            data = bytes.fromhex(answer["raw_hex"])
        elif "raw" in answer:
            data = answer["raw"].encode("utf-8")
        else:
            body = bytes.fromhex(answer["body_hex"]) if "body_hex" in answer else answer.get("body", "").encode()
            data = answer.get("head", DEFAULT_HEAD).encode("utf-8") + b"\r\n\r\n" + body
        behaviour = answer.get("behaviour", "answer")
        if behaviour == "silence":
            await reader.read()  # until the module gives up and closes
            return
        if behaviour == "trickle":
            delay = answer.get("trickle_ms", 100) / 1000
            for i in range(len(data)):
                writer.write(data[i:i + 1])
                await writer.drain()
                await asyncio.sleep(delay)
            return
        writer.write(data)
        await writer.drain()
        if behaviour == "keep-open":
            await reader.read()

    async def websocket_path(self, head, reader, writer):
        session = self.next_entry("watch", {"steps": []})
        if "refuse" in session:
            await self.refuse_upgrade(session["refuse"], writer, "watch-refused")
            return
        if session.get("mode") == "raw":
            await self.raw_session(session, head, reader, writer)
        else:
            self.sessions.append(session)
            await self.proxy_to_websockets(head, reader, writer)

    async def refuse_upgrade(self, status, writer, event):
        record(event=event, status=status)
        writer.write((status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
        await writer.drain()

    # WebSocket sessions run in the websockets library behind a loopback hop,
    # so that the raw front door can still answer plain HTTP on the same port.
    async def proxy_to_websockets(self, head, reader, writer):
        inner_reader, inner_writer = await asyncio.open_connection("127.0.0.1", self.ws_port)
        inner_writer.write(head)

        async def pump(source, sink):
            try:
                while data := await source.read(65536):
                    sink.write(data)
                    await sink.drain()
            except ConnectionError:
                pass
            finally:
                try:
                    sink.write_eof()
                except (OSError, RuntimeError):
                    pass

        await asyncio.gather(pump(reader, inner_writer), pump(inner_reader, writer))
        inner_writer.close()

    async def on_websocket(self, ws, path):
        session = self.sessions.pop(0) if self.sessions else {"steps": []}
        if path.split("?", 1)[0] == REPLAY_PATH:
            import replay_watch  # only the replay path needs it
            await replay_watch.ReplaySession(ws, path, session, record, self.await_cue).run()
            return
        record(event="websocket", path=path, headers={k.lower(): v for k, v in ws.request_headers.raw_items()})
        received = {"count": 0}
        arrived = asyncio.Event()

        async def listen():
            try:
                async for message in ws:
                    received["count"] += 1
                    record(event="received", path=path.split("?", 1)[0], **describe_received(message))
                    arrived.set()
            except websockets.ConnectionClosed:
                pass
            record(event="peer-closed", path=path.split("?", 1)[0], code=ws.close_code)

        listener = asyncio.ensure_future(listen())
        try:
            await self.run_steps(ws, session.get("steps", []), received, arrived)
        except websockets.ConnectionClosedOK:
            # The module ended the watch with a normal closure: nothing went wrong.
            await listener
            return
        then = session.get("then", "hold")
        if then == "end":
            ws.transport.close()
        elif then == "close":
            await ws.close()
        await listener

    async def run_steps(self, ws, steps, received, arrived):
        for step in steps:
            if "repeat" in step:
                for _ in range(step["repeat"]):
                    await self.run_steps(ws, step["steps"], received, arrived)
                continue
            if "send" in step:
                await ws.send(encode_message(step["send"]))
            elif "fixture" in step:
                for spec in load_fixture(step["fixture"]):
                    await ws.send(encode_message(spec))
            elif "ping" in step:
                waiter = await ws.ping(bytes.fromhex(step["ping"]))
                payload = step["ping"]

                def answered(f, payload=payload):
                    if not f.cancelled() and f.exception() is None:
                        record(event="pong", ping=payload)

                waiter.add_done_callback(answered)
            elif "text" in step:
                await ws.send(step["text"])
            elif "sleep_ms" in step:
                await asyncio.sleep(step["sleep_ms"] / 1000)
            elif "await_cue" in step:
                await self.await_cue()
            elif "await_received" in step:
                while received["count"] < step["await_received"]:
                    arrived.clear()
                    await arrived.wait()
            elif "camera" in step:
                if not await CameraStream(step["camera"]).play(ws):
                    return
            elif "relay_ingest" in step:
                await self.relay_ingest(ws)
            elif "close" in step:
                await ws.close(step["close"].get("code", 1000), step["close"].get("reason", ""))
            elif "end" in step:
                ws.transport.close()
            record(event="step-done", step=list(step)[0])

    async def raw_session(self, session, head, reader, writer):
        text = head.decode("utf-8", "replace")
        record(event="raw-websocket", request=text)
        key = ""
        for line in text.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        await writer.drain()

        async def listen():
            while data := await reader.read(65536):
                record(event="raw-received", hex=data.hex())
            record(event="peer-closed", path="raw")

        listener = asyncio.ensure_future(listen())
        for step in session.get("steps", []):
            if "send_hex" in step:
                writer.write(bytes.fromhex(step["send_hex"]))
                await writer.drain()
            elif "send_zeros" in step:
                writer.write(bytes(step["send_zeros"]))
                await writer.drain()
            elif "sleep_ms" in step:
                await asyncio.sleep(step["sleep_ms"] / 1000)
            elif "await_cue" in step:
                await self.await_cue()
            elif "end" in step:
                writer.close()
                break
            record(event="step-done", step=list(step)[0])
        if session.get("then") == "end":
            writer.close()
        await listener


def now_us():
    return time.monotonic_ns() // 1000


class IngestSession:
    """Tessary's ingest path for one camera connection, with hand-made framing so that
    masking and fragmentation of the camera's frames can be seen."""

    def __init__(self, session, head, reader, writer):
        self.session = session
        self.head = head
        self.reader = reader
        self.writer = writer
        self.counts = {}
        self.arrived = asyncio.Event()
        self.seen_hello = False
        self.epoch = None
        self.next_sequence = {}
        self.want_key = False
        self.closed = False
        self.media = None
        folder = session.get("keep_media")
        if folder:
            os.makedirs(folder, exist_ok=True)
            index = STANDIN.next_media_index()
            self.media = MediaFiles(os.path.join(folder, "%d.hevc" % index), os.path.join(folder, "%d.aac" % index))

    def fault(self, text):
        record(event="ingest-fault", text=text)

    def check_upgrade(self):
        lines = self.head.decode("latin-1").split("\r\n")
        method, _, rest = lines[0].partition(" ")
        headers = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        record(event="ingest", request=lines[0], headers=headers, at_us=now_us())
        if method != "GET" or not rest.endswith(" HTTP/1.1"):
            self.fault("request line " + lines[0])
        if headers.get("upgrade", "").lower() != "websocket":
            self.fault("no Upgrade: websocket")
        if "upgrade" not in [t.strip().lower() for t in headers.get("connection", "").split(",")]:
            self.fault("no Connection: Upgrade")
        if headers.get("sec-websocket-version") != "13":
            self.fault("no Sec-WebSocket-Version: 13")
        key = headers.get("sec-websocket-key", "")
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                self.fault("key is not 16 bytes")
        except binascii.Error:
            self.fault("key is not base64")
        return key

    async def send_frame(self, opcode, payload):
        length = len(payload)
        if length < 126:
            head = bytes([0x80 | opcode, length])
        elif length < 65536:
            head = bytes([0x80 | opcode, 126]) + length.to_bytes(2, "big")
        else:
            head = bytes([0x80 | opcode, 127]) + length.to_bytes(8, "big")
        self.writer.write(head + payload)
        await self.writer.drain()

    async def read_exact(self, count):
        rate = self.session.get("read_rate")
        if not rate:
            return await self.reader.readexactly(count)
        data = b""
        chunk = max(1, self.session.get("recv_buffer", 4096))
        while len(data) < count:
            piece = await self.reader.read(min(chunk, count - len(data)))
            if not piece:
                raise asyncio.IncompleteReadError(data, count)
            data += piece
            await asyncio.sleep(len(piece) / rate)
        return data

    async def read_frame(self):
        first = await self.read_exact(2)
        fin, opcode = bool(first[0] & 0x80), first[0] & 0x0F
        masked, length = bool(first[1] & 0x80), first[1] & 0x7F
        if length == 126:
            length = int.from_bytes(await self.read_exact(2), "big")
        elif length == 127:
            length = int.from_bytes(await self.read_exact(8), "big")
        key = await self.read_exact(4) if masked else None
        payload = await self.read_exact(length)
        if key and length:
            stream = (key * (length // 4 + 1))[:length]
            payload = (int.from_bytes(payload, "little") ^ int.from_bytes(stream, "little")).to_bytes(length, "little")
        return fin, opcode, key, payload

    def check_order(self, message):
        kind = message["type"]
        if not self.seen_hello:
            if kind != "hello":
                self.fault("first message is " + kind)
            self.seen_hello = True
            return
        if kind == "hello":
            self.fault("a second hello")
        elif kind == "stream_config":
            self.epoch = message["epoch"]
            self.next_sequence = {}
            self.want_key = True
        elif kind == "frame":
            if self.epoch is None:
                self.fault("a frame before the stream configuration")
                return
            if message["epoch"] != self.epoch:
                self.fault("a frame of epoch %d in epoch %d" % (message["epoch"], self.epoch))
            track = message["track"]
            expected = self.next_sequence.get(track, 0)
            if message["sequence"] != expected and not self.session.get("gaps_allowed"):
                self.fault("track %d sequence %d after %d" % (track, message["sequence"], expected - 1))
            self.next_sequence[track] = message["sequence"] + 1
            if track == 0 and self.want_key:
                if not message["key_frame"]:
                    self.fault("the stream's first video frame is no key frame")
                self.want_key = False

    async def answer_probe(self, probe, arrival):
        if self.session.get("answer_probes", True):
            answer = {"type": "probe_answer", "probe_id": probe["probe_id"],
                      "probe_sender_us": probe["sender_us"] + self.session.get("echo_offset_us", 0),
                      "arrival_us": arrival}
            await self.send_frame(2, load_codec().encode("control", answer))

    async def listen(self):
        quiet = self.session.get("quiet", False)
        try:
            while True:
                fin, opcode, key, payload = await self.read_frame()
                at = now_us()
                if key is None:
                    self.fault("an unmasked frame")
                if not fin or opcode == 0:
                    self.fault("a fragmented frame")
                fields = {"opcode": opcode, "fin": fin, "mask": key.hex() if key else None,
                          "length": len(payload), "at_us": at}
                if opcode == 2:
                    try:
                        message = load_codec().decode("camera", payload)
                    except Exception as error:
                        self.fault("unreadable message: %s" % error)
                        message = {"type": "unreadable"}
                    self.check_order(message)
                    if message["type"] in ("stream_config", "frame"):
                        STANDIN.relay(payload, message)
                        if self.media:
                            self.media.add(message)
                    if message["type"] == "frame":
                        payload = message.pop("payload")
                        message["payload_length"] = len(payload)
                        if self.session.get("keep_payloads", False):
                            message["payload_hex"] = payload.hex()
                    elif message["type"] == "stream_config":
                        message["record"] = message["record"].hex()
                        if message["audio"]:
                            message["audio"]["asc"] = message["audio"]["asc"].hex()
                    fields["message"] = message
                    kind = message["type"]
                    self.counts[kind] = self.counts.get(kind, 0) + 1
                    if kind == "probe":
                        await self.answer_probe(message, at)
                elif opcode == 8:
                    fields["close_code"] = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                    fields["close_reason"] = payload[2:].decode("utf-8", "replace")
                else:
                    fields["hex"] = payload.hex()
                if not (quiet and fields.get("message", {}).get("type") == "frame"):
                    record(event="ingest-frame", **fields)
                self.arrived.set()
                if opcode == 8 and not self.session.get("hold_after_close"):
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        self.closed = True
        self.arrived.set()
        if self.media:
            self.media.close()
        record(event="ingest-closed", at_us=now_us())

    async def run(self):
        key = self.check_upgrade()
        if "refuse" in self.session:
            status = self.session["refuse"]
            self.writer.write(("HTTP/1.1 %d Refused\r\nConnection: close\r\n\r\n" % status).encode())
            await self.writer.drain()
            return
        if self.session.get("recv_buffer"):
            sock = self.writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.session["recv_buffer"])
        if self.session.get("answer_after_cue"):
            await STANDIN.await_cue()
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n" % accept)
        for header, field in (("corvantine-hub", "hub_name"), ("corvantine-hub-id", "hub_id")):
            if field in self.session:
                answer += "%s: %s\r\n" % (header, self.session[field])
        self.writer.write((answer + "\r\n").encode())
        await self.writer.drain()
        if self.session.get("drop"):
            return
        listener = asyncio.ensure_future(self.listen())
        held = False
        for step in self.session.get("steps", []):
            if "await" in step:
                while self.counts.get(step["await"], 0) < step.get("count", 1) and not self.closed:
                    self.arrived.clear()
                    await self.arrived.wait()
            elif "send" in step:
                message = dict(step["send"])
                message.setdefault("family", "control")
                await self.send_frame(2, encode_message(message))
            elif "send_hex" in step:
                await self.send_frame(2, bytes.fromhex(step["send_hex"]))
            elif "send_raw" in step:
                self.writer.write(bytes.fromhex(step["send_raw"]))
                await self.writer.drain()
            elif "stop_reading" in step:
                listener.cancel()
                held = True
            elif "ping" in step:
                await self.send_frame(9, bytes.fromhex(step["ping"]))
            elif "close" in step:
                close = step["close"]
                await self.send_frame(8, close["code"].to_bytes(2, "big") + close.get("reason", "").encode())
            elif "sleep_ms" in step:
                await asyncio.sleep(step["sleep_ms"] / 1000)
            elif "await_cue" in step:
                await STANDIN.await_cue()
            elif "end" in step:
                break
            record(event="step-done", step=list(step)[0])
        if self.session.get("then") == "end":
            return
        if not held:
            await listener
        if held or self.session.get("hold_after_close"):
            await asyncio.Event().wait()  # kept open, until the stand-in ends


class MediaFiles:
    """What a camera sent, as files ffmpeg reads: HEVC Annex B and AAC in ADTS."""
    RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]

    def __init__(self, video_path, sound_path):
        self.video = open(video_path, "wb")
        self.sound = open(sound_path, "wb")
        self.length_size = 4
        self.sets = b""
        self.adts = None

    def add(self, message):
        if message["type"] == "stream_config":
            record_bytes = message["record"]
            self.length_size = (record_bytes[21] & 3) + 1
            at, sets = 23, b""
            for _ in range(record_bytes[22]):
                count = int.from_bytes(record_bytes[at + 1:at + 3], "big")
                at += 3
                for _ in range(count):
                    length = int.from_bytes(record_bytes[at:at + 2], "big")
                    sets += b"\x00\x00\x00\x01" + record_bytes[at + 2:at + 2 + length]
                    at += 2 + length
            self.sets = sets
            audio = message["audio"]
            self.adts = None
            if audio:
                asc = audio["asc"]
                object_type = asc[0] >> 3
                rate_index = (asc[0] & 7) << 1 | asc[1] >> 7
                channels = (asc[1] >> 3) & 15
                self.adts = (object_type - 1, rate_index, channels)
            self.video.write(self.sets)
        elif message["track"] == 0:
            data, at, out = message["payload"], 0, b""
            while at + self.length_size <= len(data):
                length = int.from_bytes(data[at:at + self.length_size], "big")
                out += b"\x00\x00\x00\x01" + data[at + self.length_size:at + self.length_size + length]
                at += self.length_size + length
            self.video.write(out)
        elif self.adts:
            profile, rate_index, channels = self.adts
            size = len(message["payload"]) + 7
            header = bytes([0xFF, 0xF1, profile << 6 | rate_index << 2 | channels >> 2,
                            (channels & 3) << 6 | size >> 11, (size >> 3) & 0xFF, (size & 7) << 5 | 0x1F, 0xFC])
            self.sound.write(header + message["payload"])

    def close(self):
        self.video.close()
        self.sound.close()


# --- a camera stream relayed on the watch path ------------------------------------

CLIPS = {}


def camera_clip(options):
    """The x265 pictures and ffmpeg's AAC frames of a clip, made once per set of options."""
    import phone_standin
    import shutil
    import tempfile
    import types
    keep = options.get("keep_clip")
    args = types.SimpleNamespace(width=options.get("width", 1920), height=options.get("height", 1080),
                                 fps=options.get("fps", 30), seconds=options.get("seconds", 2),
                                 keyint=options.get("keyint", 0), sample_rate=options.get("sample_rate", 48000),
                                 channels=options.get("channels", 2))
    key = json.dumps([vars(args), options.get("sound", True), keep])
    if key not in CLIPS:
        workdir = keep or tempfile.mkdtemp(prefix="tessary-standin-")
        os.makedirs(workdir, exist_ok=True)
        try:
            hvcc, pictures = phone_standin.make_video(args, workdir)
        finally:
            if not keep:
                shutil.rmtree(workdir, ignore_errors=True)
        asc, sound = phone_standin.make_sound(args) if options.get("sound", True) else (None, [])
        CLIPS[key] = (args, hvcc, pictures, asc, sound)
    return CLIPS[key]


class CameraStream:
    AAC_SAMPLES = 1024

    def __init__(self, options):
        import random
        self.options = options
        self.args, self.hvcc, self.pictures, self.asc, self.sound = camera_clip(options)
        self.random = random.Random(options.get("seed", 1))
        self.epoch = options.get("epoch", 1)
        self.counts = {"video": 0, "sound": 0}

    def config(self):
        audio = None
        if self.asc is not None:
            audio = {"sample_rate": self.args.sample_rate, "channels": self.args.channels, "asc": self.asc}
        return {"type": "stream_config", "epoch": self.epoch, "video_codec": 1, "width": self.args.width,
                "height": self.args.height, "fps": self.args.fps, "record": self.hvcc, "audio": audio}

    async def send_config(self, ws):
        await ws.send(load_codec().encode("camera", self.config()))
        record(event="camera-config", epoch=self.epoch)

    async def cut(self, ws, message):
        # A server frame's header with its full length, then half its payload, then the stream ends.
        header = bytes([0x82, 127]) + len(message).to_bytes(8, "big")
        ws.transport.write(header + message[:len(message) // 2])
        record(event="camera-cut", sent=len(message) // 2, of=len(message))
        await asyncio.sleep(0.05)
        ws.transport.abort()

    async def play(self, ws):
        """True when the stream ran out; False when the connection was cut."""
        o, a = self.options, self.args
        record(event="camera-clip", pictures=len(self.pictures), keys=sum(k for _, k in self.pictures))
        frames = o.get("frames", len(self.pictures))
        jitter = o.get("jitter_ms", 0) / 1000
        offset = o.get("clock_offset_us", 0)
        await self.send_config(ws)
        sequence, sound_sequence, picture = 0, 0, 0
        start = time.monotonic()
        video_at, sound_at, sound_index = 0.0, 0.0, 0
        shift = 0.0  # a stall moves everything after it

        def captured(at):
            # A camera stamps each frame when it takes it, on its own regular beat;
            # jitter delays the sending only.
            return int((start + shift + at) * 1_000_000) + offset
        while self.counts["video"] < frames:
            n = self.counts["video"]
            video_due = video_at
            sound_due = sound_at if self.sound else float("inf")
            at = min(video_due, sound_due)
            wait = start + shift + at + self.random.uniform(0, jitter) - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            capture = captured(at)
            if sound_due <= video_due:
                payload = self.sound[sound_index % len(self.sound)]
                await ws.send(load_codec().encode("camera", {
                    "type": "frame", "epoch": self.epoch, "track": 1, "key_frame": True, "sequence": sound_sequence,
                    "capture_us": capture, "queued_us": capture,
                    "duration_us": self.AAC_SAMPLES * 1_000_000 // a.sample_rate, "payload": payload}))
                sound_sequence += 1
                sound_index += 1
                sound_at = sound_index * self.AAC_SAMPLES / a.sample_rate
                self.counts["sound"] += 1
                continue
            if n == o.get("stall_after"):
                record(event="camera-stall", after=n, ms=o.get("stall_ms", 1500))
                await asyncio.sleep(o.get("stall_ms", 1500) / 1000)
                shift += o.get("stall_ms", 1500) / 1000
                capture = captured(at)
            if n == o.get("new_config_after"):
                self.epoch += 1
                sequence, sound_sequence, picture = 0, 0, 0
                await self.send_config(ws)
            if n == o.get("gap_after"):
                record(event="camera-gap", skipped_from=sequence, count=o.get("gap", 3))
                sequence += o.get("gap", 3)
            payload, key = self.pictures[picture]
            message = load_codec().encode("camera", {
                "type": "frame", "epoch": self.epoch, "track": 0, "key_frame": key, "sequence": sequence,
                "capture_us": capture, "queued_us": capture, "duration_us": 1_000_000 // a.fps,
                "payload": payload})
            if n == o.get("cut_after"):
                await self.cut(ws, message)
                return False
            await ws.send(message)
            record(event="camera-video", epoch=self.epoch, seq=sequence, picture=picture, key=key,
                   capture_us=capture)
            sequence += 1
            picture = (picture + 1) % len(self.pictures)
            self.counts["video"] += 1
            video_at = self.counts["video"] / a.fps
        record(event="camera-done", **self.counts)
        return True


async def camera_list_route(standin, head, reader, writer):
    await standin.camera_list(head, reader, writer)


async def watch_route(standin, head, reader, writer):
    await standin.websocket_path(head, reader, writer)


async def replay_route(standin, head, reader, writer):
    session = standin.next_entry("replay", {"steps": []})
    if "refuse" in session:
        await standin.refuse_upgrade(session["refuse"], writer, "replay-refused")
        return
    standin.sessions.append(session)
    await standin.proxy_to_websockets(head, reader, writer)


async def ingest_route(standin, head, reader, writer):
    await IngestSession(standin.next_entry("ingest", {}), head, reader, writer).run()


ROUTES = {
    CAMERAS_PATH: camera_list_route,
    WATCH_PATH: watch_route,
    INGEST_PATH: ingest_route,
    REPLAY_PATH: replay_route,
}


async def read_cues(standin):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        if line.strip() == "cue":
            standin.cues.put_nowait(True)


async def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    standin = Standin(script)
    # Clips are made before the port opens, so that no connection waits on x265.
    def camera_steps(steps):
        for step in steps:
            if "camera" in step:
                yield step["camera"]
            yield from camera_steps(step.get("steps", []))
    for session in script.get("watch") or []:
        for options in camera_steps(session.get("steps", [])):
            camera_clip(options)
    global STANDIN
    STANDIN = standin
    keepalive = script.get("keepalive")
    if keepalive == "library":
        pings = {}
    elif keepalive:
        pings = {"ping_interval": keepalive["interval"], "ping_timeout": keepalive["timeout"]}
    else:
        pings = {"ping_interval": None}
    inner = await websockets.serve(standin.on_websocket, "127.0.0.1", 0, max_size=None, compression=None, **pings)
    standin.ws_port = inner.sockets[0].getsockname()[1]
    front = await asyncio.start_server(standin.on_connection, "127.0.0.1", script.get("port", 0), reuse_address=True)
    record(event="listening", port=front.sockets[0].getsockname()[1])
    cues = asyncio.ensure_future(read_cues(standin))
    await cues  # the test closing stdin ends the stand-in
    front.close()
    inner.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
