"""A WebSocket peer built on Python's websockets library, for interop tests.

hub KEY: a WebSocket server, as the hub, on 127.0.0.1 and an ephemeral port
    (printed first). Its 101 answer carries "corvantine-hub: Test Hub" and
    "corvantine-hub-id: hub-7"; a request whose "x-corvantine-camera-key" is
    not KEY gets 403. Each binary message is sent back fragmented into three,
    with a ping between the first two fragments. A text message "send N" is
    answered by one binary frame of N bytes (value 7). A close ends the peer.

phone NAME ID: listens on 127.0.0.1 and an ephemeral port (printed first) and,
    once dialed, opens a WebSocket on that very connection as the client, as a
    phone does: "corvantine-camera" (NAME, percent-encoded) and
    "corvantine-camera-id" (ID). It prints the answer's "corvantine-obs" and
    "corvantine-obs-id" values, sends random messages of the sizes below
    fragmented with pings between the fragments, checks that each comes back
    whole, and then sends one message of 8 MiB + 1 bytes.

Every line after the port is a result; the last is "ok" when all went well.
"""
import asyncio
import http
import itertools
import random
import socket
import sys
import urllib.parse

import websockets

SIZES = [0, 1, 125, 126, 65535, 65536, 1048579, 8 * 1024 * 1024]


def report(*words):
    print(*words, flush=True)


PING_NUMBERS = itertools.count()


async def fragments(ws, data, pieces):
    cut = [len(data) * k // pieces for k in range(pieces + 1)]
    for k in range(pieces):
        yield data[cut[k]:cut[k + 1]]
        if k == 0:
            # Unanswered pings must differ; the other side does not answer them.
            waiter = await ws.ping(b"between %d" % next(PING_NUMBERS))
            waiter.add_done_callback(lambda f: f.cancelled() or f.exception())


async def run_hub(key):
    def check(path, headers):
        if headers.get("x-corvantine-camera-key") != key:
            return (http.HTTPStatus.FORBIDDEN, [], b"")
        return None

    async def handler(ws, path):
        report("path", path)
        try:
            async for message in ws:
                if isinstance(message, str):
                    if message.startswith("send "):
                        await ws.send(bytes([7]) * int(message[5:]))
                    continue
                await ws.send(fragments(ws, message, 3))
        except websockets.ConnectionClosed:
            pass  # the other side may drop the connection mid-message

    done = asyncio.get_running_loop().create_future()

    async def serve_once(ws, path):
        try:
            await handler(ws, path)
        finally:
            if not done.done():
                done.set_result(None)

    server = await websockets.serve(
        serve_once, "127.0.0.1", 0, process_request=check, max_size=None, ping_interval=None,
        extra_headers=[("corvantine-hub", "Test Hub"), ("corvantine-hub-id", "hub-7")])
    report(server.sockets[0].getsockname()[1])
    await done
    server.close()
    await server.wait_closed()
    report("ok")


async def run_phone(name, camera_id):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    report(listener.getsockname()[1])
    loop = asyncio.get_running_loop()
    listener.setblocking(False)
    sock, _ = await loop.sock_accept(listener)
    listener.close()
    headers = {"corvantine-camera": urllib.parse.quote(name, safe=""), "corvantine-camera-id": camera_id}
    ws = await websockets.connect("ws://phone.invalid/local/camera/v1/ingest", sock=sock, extra_headers=headers,
                                  max_size=None, ping_interval=None)
    report("obs", ws.response_headers.get("corvantine-obs"), ws.response_headers.get("corvantine-obs-id"))
    rng = random.Random(4)
    good = True
    for size in SIZES:
        data = rng.randbytes(size)
        await ws.send(fragments(ws, data, 3) if size >= 3 else data)
        echo = await ws.recv()
        if echo != data:
            report("mismatch", size)
            good = False
    try:
        # The other side refuses it, and may hang up before it is all sent.
        await ws.send(bytes(8 * 1024 * 1024 + 1))
        await ws.recv()
    except websockets.ConnectionClosed:
        pass
    report("ok" if good else "failed")


if sys.argv[1] == "hub":
    asyncio.run(run_hub(sys.argv[2]))
elif sys.argv[1] == "phone":
    asyncio.run(run_phone(sys.argv[2], sys.argv[3]))
