#!/usr/bin/python3
"""A plain ingest server built on Python's websockets library, for the camera
sender's handshake and masking: the library itself refuses a client's unmasked
frame, so every message that arrives was masked as a client's must be.

Listens on 127.0.0.1 and an ephemeral port (printed first), then prints one line
per event: "request PATH", "message TYPE LENGTH" for each binary message (TYPE its
first byte), and "closed CODE" when the connection ends. After the first picture
(type 3) it sends a key-frame request (0x82), so the request cannot arrive before
the sender has a stream to answer it with.
"""
import asyncio
import websockets


def report(*words):
    print(*words, flush=True)


async def serve(ws, path):
    report("request", path)
    asked = False
    try:
        async for message in ws:
            if isinstance(message, bytes):
                report("message", message[0] if message else -1, len(message))
                if message[:1] == b"\x03" and not asked:
                    asked = True
                    await ws.send(b"\x82")
    except websockets.ConnectionClosed:
        pass
    report("closed", ws.close_code)


async def main():
    server = await websockets.serve(serve, "127.0.0.1", 0, ping_interval=None, compression=None, max_size=None)
    report(server.sockets[0].getsockname()[1])
    await asyncio.Future()  # until the test ends the peer


if __name__ == "__main__":
    asyncio.run(main())
