"""Reference answers from Python's own hashlib, base64 and urllib.parse.

Reads lines "<operation> <hex of the input bytes>" from standard input and
writes one line of hex of the output bytes for each.
"""
import base64
import hashlib
import sys
import urllib.parse


def answer(operation, data):
    if operation == "sha1":
        return hashlib.sha1(data).digest()
    if operation == "base64":
        return base64.b64encode(data)
    if operation == "quote":
        # Only letters, digits and "-._~" stay; Python always keeps those.
        return urllib.parse.quote_from_bytes(data, safe="").encode()
    if operation == "unquote":
        return urllib.parse.unquote_to_bytes(data).decode("utf-8", "replace").encode("utf-8")
    if operation == "lossy":
        return data.decode("utf-8", "replace").encode("utf-8")
    raise SystemExit("unknown operation " + operation)


for line in sys.stdin:
    operation, _, text = line.strip().partition(" ")
    print(answer(operation, bytes.fromhex(text)).hex())
