#!/usr/bin/python3
"""A stand-in for Apple's USB multiplexer service, for tests of a client that follows
the phones on a USB cable and has the service connect it to a port on a phone.

The protocol, as the service speaks it: every message either way is a 16-byte header
(four little-endian u32: total length = 16 + body length, version 1, type 8 for an
XML property list, tag) followed by an XML property list (written and read here with
Python's plistlib). A client's request is a dict with "MessageType":
  "Listen"   the reply {"MessageType": "Result", "Number": 0}; from then on the
             connection carries events: {"MessageType": "Attached", "DeviceID": n,
             "Properties": {"ConnectionType": "USB" | "Network", "SerialNumber": s,
             "DeviceID": n}} and {"MessageType": "Detached", "DeviceID": n}
  "Connect"  with "DeviceID" and "PortNumber" (the port's two bytes swapped); the
             reply's Number: 0 connected (from then on the connection carries the
             phone's TCP stream), 2 no such device, 3 nothing listens on that port,
             other values refusals.
Bridged ports stand for the phone's ports: --bridge 14320:P connects a Connect to
port 14320 to 127.0.0.1:P (the phone stand-in). The reply and the phone's first bytes
go out in one write, so the client must read exactly the reply and no more.

Usage: usbmux_standin.py [--bridge PHONE_PORT:LOCAL_PORT]... [--silent-listen]
  --silent-listen   never answer "Listen" (the connection stays open)
Commands, one JSON object a line on stdin, each acknowledged by {"event": "done", "do": ...}:
  {"do": "attach", "id": N, "type": "USB", "serial": S}   (serial, type optional;
        "properties": false leaves Properties out)
  {"do": "detach", "id": N}
  {"do": "churn", "id": N, "count": C, "number": X}   C phones come and go: Attached
        (USB, serial "S" and the id) then Detached for N, N+1, ..., written in one go;
        X (optional) as in "result" for each of them; with "one_by_one": true only
        the first Attached goes out, and each phone's Connect brings its Detached
        and the next phone's Attached
  {"do": "raw", "hex": H}            bytes written as they are to every listener
  {"do": "end"}                      close every listening connection
  {"do": "result", "id": N, "number": X}   the Number of later Connects for device N
        (null: a reply without Number; "hold": no reply at all; default 0, or 2
        for an unknown device)
  {"do": "detach_on_connect", "id": N}     on the next Connect for N, send its
        Detached to the listeners and at once the answer (not waiting for the phone)
  {"do": "reset_after_reply", "id": N}     on the next Connect for N, reset the
        connection (an abortive close) right after the answer and the phone's first
        bytes went out, as a cable pulled mid-handshake does
Output: JSON lines on stdout: {"event": "listening", "port": P}, then per
connection "connected" {n}, "request" {n, header, message, keys (in order)},
"bad_request" {n, error}, "replied" {n, number}, "holding" {n}, "bridged" {n, port},
"reset" {n}, "closed" {n}.
"""

import argparse
import json
import plistlib
import socket
import struct
import sys
import threading

LOCK = threading.Lock()
LISTENERS = []          # sockets of connections that sent "Listen"
DEVICES = set()         # attached device ids
RESULTS = {}            # device id -> Number for its Connects (None: no Number)
DETACH_ON_CONNECT = set()
RESET_AFTER_REPLY = set()
CHURN_NEXT = {}         # device id -> the next phone of a one-by-one churn (None: the last)
COUNTER = [0]


def record(**fields):
    with LOCK:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def message(body_dict, tag=0):
    body = plistlib.dumps(body_dict, fmt=plistlib.FMT_XML)
    return struct.pack("<IIII", 16 + len(body), 1, 8, tag) + body


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_listeners(data):
    with LOCK:
        targets = list(LISTENERS)
    for conn in targets:
        try:
            conn.sendall(data)
        except OSError:
            pass


def pump(source, target):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            target.sendall(chunk)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def attached(device, serial=None, kind="USB", with_properties=True):
    properties = {"ConnectionType": kind, "DeviceID": device}
    if serial is not None:
        properties["SerialNumber"] = serial
    event = {"MessageType": "Attached", "DeviceID": device}
    if with_properties:
        event["Properties"] = properties
    return message(event)


def connect_device(conn, n, request, tag, args):
    device = request.get("DeviceID")
    with LOCK:
        churned = device in CHURN_NEXT
        following = CHURN_NEXT.pop(device, None)
    if churned:
        events = message({"MessageType": "Detached", "DeviceID": device})
        if following is not None:
            events += attached(following, "S%d" % following)
        send_listeners(events)
    port = request.get("PortNumber", 0)
    port = ((port & 0xFF) << 8) | (port >> 8)
    with LOCK:
        detach_first = device in DETACH_ON_CONNECT
        DETACH_ON_CONNECT.discard(device)
        reset = device in RESET_AFTER_REPLY
        RESET_AFTER_REPLY.discard(device)
        number = RESULTS.get(device, 0 if device in DEVICES else 2)
    if number == "hold":
        record(event="holding", n=n)
        while conn.recv(4096):
            pass
        return True
    phone = None
    if number == 0:
        target = args.bridge.get(port)
        if target is None:
            number = 3
        else:
            try:
                phone = socket.create_connection(("127.0.0.1", target), timeout=5)
            except OSError:
                number = 3
    reply = {"MessageType": "Result"}
    if number is not None:
        reply["Number"] = number
    data = message(reply, tag)
    if detach_first:
        # The Detached and the answer go out together, racing each other.
        with LOCK:
            DEVICES.discard(device)
        send_listeners(message({"MessageType": "Detached", "DeviceID": device}))
        conn.sendall(data)
        record(event="replied", n=n, number=number)
        if phone is None:
            return False
        threading.Thread(target=pump, args=(phone, conn), daemon=True).start()
        pump(conn, phone)
        return True
    if phone is None:
        conn.sendall(data)
        record(event="replied", n=n, number=number)
        return False
    # The phone speaks first (its upgrade request): its first bytes share the write.
    phone.settimeout(1.0)
    try:
        data += phone.recv(65536)
    except OSError:
        pass
    phone.settimeout(None)
    if reset:
        # Linger on, with no time: the close sends a reset instead of an end.
        # It follows the write at once, before the client can write back.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sendall(data)
        conn.close()
        phone.close()
        record(event="replied", n=n, number=number)
        record(event="reset", n=n)
        return True
    conn.sendall(data)
    record(event="replied", n=n, number=number)
    record(event="bridged", n=n, port=port)
    threading.Thread(target=pump, args=(phone, conn), daemon=True).start()
    pump(conn, phone)
    return True


def serve(conn, args):
    with LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
    record(event="connected", n=n)
    try:
        while True:
            header = read_exact(conn, 16)
            if header is None:
                break
            total, version, kind, tag = struct.unpack("<IIII", header)
            body = read_exact(conn, total - 16) if total >= 16 else None
            if body is None:
                break
            try:
                request = plistlib.loads(body)
            except Exception as error:  # noqa: BLE001 - any unreadable body is reported
                record(event="bad_request", n=n, error=str(error))
                break
            record(event="request", n=n, header=[total, version, kind, tag],
                   message=request, keys=list(request.keys()))
            kind_of = request.get("MessageType")
            if kind_of == "Listen":
                if args.silent_listen:
                    continue
                conn.sendall(message({"MessageType": "Result", "Number": 0}, tag))
                with LOCK:
                    LISTENERS.append(conn)
                record(event="replied", n=n, number=0)
            elif kind_of == "Connect":
                if connect_device(conn, n, request, tag, args):
                    break
            else:
                conn.sendall(message({"MessageType": "Result", "Number": 1}, tag))
    except OSError:
        pass
    with LOCK:
        if conn in LISTENERS:
            LISTENERS.remove(conn)
    conn.close()
    record(event="closed", n=n)


def command(line):
    order = json.loads(line)
    what = order["do"]
    if what == "attach":
        with LOCK:
            DEVICES.add(order["id"])
        send_listeners(attached(order["id"], order.get("serial"), order.get("type", "USB"),
                                order.get("properties", True)))
    elif what == "detach":
        with LOCK:
            DEVICES.discard(order["id"])
        send_listeners(message({"MessageType": "Detached", "DeviceID": order["id"]}))
    elif what == "churn":
        phones = range(order["id"], order["id"] + order["count"])
        with LOCK:
            for device in phones:
                if "number" in order:
                    RESULTS[device] = order["number"]
                if order.get("one_by_one"):
                    CHURN_NEXT[device] = device + 1 if device + 1 in phones else None
        if order.get("one_by_one"):
            send_listeners(attached(phones[0], "S%d" % phones[0]))
        else:
            send_listeners(b"".join(attached(device, "S%d" % device) +
                                    message({"MessageType": "Detached", "DeviceID": device}) for device in phones))
    elif what == "raw":
        send_listeners(bytes.fromhex(order["hex"]))
    elif what == "end":
        with LOCK:
            targets, LISTENERS[:] = list(LISTENERS), []
        for conn in targets:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    elif what == "result":
        with LOCK:
            RESULTS[order["id"]] = order["number"]
    elif what == "detach_on_connect":
        with LOCK:
            DETACH_ON_CONNECT.add(order["id"])
    elif what == "reset_after_reply":
        with LOCK:
            RESET_AFTER_REPLY.add(order["id"])
    record(event="done", do=what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", action="append", default=[])
    parser.add_argument("--silent-listen", action="store_true")
    args = parser.parse_args()
    args.bridge = {int(a): int(b) for a, b in (item.split(":") for item in args.bridge)}
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    record(event="listening", port=server.getsockname()[1])

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, args), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        if line.strip():
            command(line)


if __name__ == "__main__":
    main()
