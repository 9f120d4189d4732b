#!/usr/bin/python3
"""Viewers that dial a camera listening in direct mode, for the camera sender's
listener. Each viewer is a TCP client that, once connected, plays the
WebSocket server's side of the upgrade (the camera is the client even when it
was dialed), through the Sans-I/O server of Python's websockets library.

    viewer_standin.py CAMERA_PORT

Commands, one JSON object a line on standard input:
  {"cmd": "dial", "name": N, "as": KIND, "remote": bool, ...}
      KIND "obs": answers 101 with "corvantine-obs" (obs_name, percent-encoded)
           and "corvantine-obs-id" (obs_id);
      "hub": answers 101 with "corvantine-hub" (hub_name) and "corvantine-hub-id"
           (hub_id), as Tessary does;
      "plain": answers 101 with no identity header;
      "silent": never answers.
      remote: dial the computer's own address that is not a loopback one, so
      the camera sees a peer from another computer.
  {"cmd": "send_byte", "name": N}    one raw byte on the connection
  {"cmd": "hang_up", "name": N}      closes the connection

Events, one JSON object a line on standard output, each with "name" and "t"
(this process's monotonic clock, in seconds):
  "connected"; "request" (path, the camera's identity headers); "answered";
  "message" (type: the camera message's type byte) for each binary message;
  "close" (code, reason) for a Close frame; "ended" (got_request: whether the
  upgrade request had come) when the camera ends the connection;
  "no_remote_address" when no address but loopback ones is found.
"""
import json
import socket
import sys
import threading
import time
import urllib.parse

from websockets.frames import Close, Opcode
from websockets.http11 import Request
from websockets.server import ServerConnection

CAMERA_PORT = int(sys.argv[1])
print_lock = threading.Lock()
viewers = {}


def event(name, kind, **fields):
    line = json.dumps(dict(event=kind, name=name, t=time.monotonic(), **fields))
    with print_lock:
        print(line, flush=True)


def remote_address():
    """An address of this computer that is not a loopback one, or None."""
    candidates = []
    try:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.connect(("192.0.2.254", 9))
        candidates.append(probe.getsockname()[0])
        probe.close()
    except OSError:
        pass
    try:
        for info in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET):
            candidates.append(info[4][0])
    except OSError:
        pass
    for address in candidates:
        if not address.startswith("127."):
            return address
    return None


def run_viewer(name, sock, command):
    kind = command["as"]
    conn = ServerConnection(max_size=None)
    got_request = False

    def flush():
        # The camera may have gone already; its end is reported by the reading.
        for data in conn.data_to_send():
            try:
                if data:
                    sock.sendall(data)
                else:
                    sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    try:
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                event(name, "ended", got_request=got_request)
                try:
                    conn.receive_eof()
                except EOFError:
                    pass  # ended inside the request: nothing more to read
                return
            conn.receive_data(data)
            for ev in conn.events_received():
                if isinstance(ev, Request):
                    got_request = True
                    event(name, "request", path=ev.path,
                          camera=ev.headers.get("corvantine-camera"),
                          camera_id=ev.headers.get("corvantine-camera-id"))
                    if kind == "silent":
                        continue
                    response = conn.accept(ev)
                    if kind == "obs":
                        response.headers["corvantine-obs"] = urllib.parse.quote(command["obs_name"], safe="")
                        response.headers["corvantine-obs-id"] = command["obs_id"]
                    elif kind == "hub":
                        response.headers["corvantine-hub"] = command.get("hub_name", "Tessary")
                        response.headers["corvantine-hub-id"] = command.get("hub_id", "hub-1")
                    conn.send_response(response)
                    flush()
                    event(name, "answered")
                elif ev.opcode == Opcode.BINARY:
                    event(name, "message", type=ev.data[0] if ev.data else -1)
                elif ev.opcode == Opcode.CLOSE:
                    close = Close.parse(ev.data) if ev.data else Close(1005, "")
                    event(name, "close", code=close.code, reason=close.reason)
            flush()
    finally:
        sock.close()


def connect_to_camera(host):
    # A camera sender started a moment ago may not listen yet: a refused dial is
    # made again, for up to ten seconds.
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection((host, CAMERA_PORT), timeout=10)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def dial(command):
    name = command["name"]
    host = "127.0.0.1"
    if command.get("remote"):
        host = remote_address()
        if host is None:
            event(name, "no_remote_address")
            return
    sock = connect_to_camera(host)
    sock.settimeout(None)
    viewers[name] = sock
    event(name, "connected", peer=host)
    threading.Thread(target=run_viewer, args=(name, sock, command), daemon=True).start()


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command["cmd"] == "dial":
            dial(command)
        elif command["cmd"] == "send_byte":
            viewers[command["name"]].sendall(b"x")
        elif command["cmd"] == "hang_up":
            viewers[command["name"]].shutdown(socket.SHUT_RDWR)


if __name__ == "__main__":
    main()
