"""Writes the Tessary stand-in's script for scripts/try-obs-studio: the camera of
standin.json, and on every replay connection a clip made by x265 ordered and
played again and again, each once the last one has played.

Usage: replay_clips.py STANDIN_JSON FOLDER OUT_JSON
"""

import json
import os
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers"))
import phone_standin  # noqa: E402

WIDTH, HEIGHT, FPS, SECONDS = 1280, 720, 30, 3
CLIPS = 200  # tasks per connection; at one clip every 5 s, more than a session needs

script_path, folder, out_path = sys.argv[1:4]
with open(script_path, encoding="utf-8") as f:
    script = json.load(f)
os.makedirs(folder, exist_ok=True)
hevc = os.path.join(folder, "replay.hevc")
hvcc = os.path.join(folder, "replay.hvcc")
if not os.path.exists(hevc):
    args = types.SimpleNamespace(width=WIDTH, height=HEIGHT, fps=FPS, seconds=SECONDS, keyint=0)
    phone_standin.encode_video(args, hevc)
    record, _ = phone_standin.read_video(hevc)
    with open(hvcc, "wb") as f:
        f.write(record)
steps = []
for task in range(1, CLIPS + 1):
    steps += [{"clip": {"task_id": task, "hvcc": hvcc, "hevc": hevc, "spacing_us": 1_000_000 // FPS}},
              {"play": task},
              {"await_hub": "clip_done", "task_id": task},
              {"sleep_ms": 2000}]
script["replay"] = [{"steps": steps}]
with open(out_path, "w", encoding="utf-8") as f:
    json.dump(script, f)
