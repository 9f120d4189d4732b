#!/usr/bin/python3
"""Line driver of corvantine_codec for tests in other languages.

Each input line is a JSON request, answered by one JSON line:
  {"op": "encode", "family": F, "message": M}  -> {"hex": H}
  {"op": "decode", "family": F, "hex": H}      -> {"message": M} or {"error": TEXT}
  {"op": "rewrite", "family": F, "hex": H}     -> {"hex": H2} (decode, then encode) or {"error": TEXT}
  {"op": "text", "text": T}                    -> {"hex": H} (a text field as written)
In JSON, byte fields ("record", "asc", "payload") are hex strings, and a text given
as {"hex": H} is those raw bytes (which need not be UTF-8).
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvantine_codec as codec  # noqa: E402

BYTE_FIELDS = ("record", "asc", "payload")


def from_json(value):
    if isinstance(value, dict):
        if set(value) == {"hex"}:
            return bytes.fromhex(value["hex"])
        return {k: bytes.fromhex(v) if k in BYTE_FIELDS else from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def to_json(value):
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    return value


def answer(request):
    op = request["op"]
    if op == "text":
        return {"hex": codec.text_bytes(from_json(request["text"])).hex()}
    family = request["family"]
    if op == "encode":
        return {"hex": codec.encode(family, from_json(request["message"])).hex()}
    try:
        message = codec.decode(family, bytes.fromhex(request["hex"]))
    except codec.WireError as error:
        return {"error": error.text}
    if op == "decode":
        return {"message": to_json(message)}
    if op == "rewrite":
        return {"hex": codec.encode(family, message).hex()}
    raise ValueError("unknown op %r" % (op,))


def main():
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(answer(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
