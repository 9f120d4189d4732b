#!/usr/bin/env python3
"""Reads the JSON results of the benchmarks of one run and prints one table:
benchmark, figure, goal, holds."""
import json
import sys
from pathlib import Path


def load(folder):
    runs = {}
    for path in Path(folder).glob("*.json"):
        try:
            data = json.loads(path.read_text())
        except ValueError:
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b["run_name"] if "run_name" in b else b["name"]
            runs[name] = b
    return runs


def main(folder):
    runs = load(folder)
    rows = []

    def ratio_row(label, name, goal):
        b = runs.get(name)
        if b and "x_memcpy" in b:
            figure = b["x_memcpy"]
            rows.append((label, f"{figure:.2f} x memcpy", f">= {goal}", "yes" if figure >= goal else "NO"))

    def allocs_row(label, name):
        b = runs.get(name)
        if b and "allocs" in b:
            figure = b["allocs"]
            rows.append((label, f"{figure:.3f} allocs/op", "0 once warm", "yes" if figure < 0.01 else "NO"))

    def time_row(label, name, base, goal):
        a, b = runs.get(name), runs.get(base)
        if a and b:
            figure = a["real_time"] / b["real_time"]
            rows.append((label, f"{figure:.2f} x {base.split('/')[0]}", f"<= {goal}", "yes" if figure <= goal else "NO"))

    for size in ("20000", "200000", "1000000", "8388608"):
        ratio_row(f"masked write {size} B", f"MaskedWrite/{size}", 0.5)
        ratio_row(f"frame read {size} B", f"FrameRead/{size}", 0.5)
    for name in sorted(runs):
        if name.startswith("BM_HubSocket"):
            allocs_row(f"hub socket {name.split('/', 1)[1]}", name)
    for size in ("20000", "200000"):
        time_row(f"hub read {size} B vs recv", f"BM_HubSocketMessages/{size}/real_time",
                 f"BM_RecvLoop/{size}/real_time", 1.1)
    time_row("AAC through the transform", "BM_AacFrameThroughTransform", "BM_AacFrameLibavcodecAlone", 1.1)
    def latency_row(label, name):
        b = runs.get(name)
        if b and "p50_us" in b:
            figure = f"{b['p50_us']:.1f} us median, {b['p99_us']:.1f} us p99"
            rows.append((label, figure, "none set", "-"))

    for watchers in ("1", "4"):
        latency_row(f"phone queue push to pop, {watchers} watcher(s)", f"BM_PhoneQueueWake/{watchers}/manual_time")
    width = max((len(r[0]) for r in rows), default=9)
    print(f"{'benchmark':<{width}}  {'figure':<28} {'goal':<12} holds")
    for label, figure, goal, holds in rows:
        print(f"{label:<{width}}  {figure:<28} {goal:<12} {holds}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
