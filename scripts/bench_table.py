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

    # On the clock, and on the thread's CPU time where measured (a loaded
    # machine stretches the one and not the other): each with its own verdict.
    def ratio_row(label, name, goal):
        b = runs.get(name)
        if b and "x_memcpy" in b:
            figure = b["x_memcpy"]
            rows.append((label, f"{figure:.2f} x memcpy", f">= {goal}", "yes" if figure >= goal else "NO"))
        if b and "x_memcpy_cpu" in b:
            figure = b["x_memcpy_cpu"]
            rows.append((label + " (CPU time)", f"{figure:.2f} x memcpy", f">= {goal}", "yes" if figure >= goal else "NO"))

    def allocs_row(label, name):
        b = runs.get(name)
        if b and "allocs" in b:
            figure = b["allocs"]
            apart = f" (+{b['platform_allocs']:.3f} platform)" if "platform_allocs" in b else ""
            rows.append((label, f"{figure:.3f} allocs/op{apart}", "0 once warm", "yes" if figure < 0.01 else "NO"))

    # Figures the issue reports without a goal of their own.
    def report_row(label, name):
        b = runs.get(name)
        if not b:
            return
        parts = []
        if "x_memcpy" in b:
            parts.append(f"{b['x_memcpy']:.3f} x memcpy")
        if "x_memcpy_cpu" in b:
            parts.append(f"{b['x_memcpy_cpu']:.3f} on CPU time")
        if "allocs" in b:
            parts.append(f"{b['allocs']:.3f} allocs/op")
        if "platform_allocs" in b:
            parts.append(f"+{b['platform_allocs']:.3f} platform")
        if parts:
            rows.append((label, ", ".join(parts), "reported", "-"))

    def time_row(label, name, base, goal, cpu=False):
        a, b = runs.get(name), runs.get(base)
        if a and b:
            figure = a["real_time"] / b["real_time"]
            rows.append((label, f"{figure:.2f} x {base.split('/')[0]}", f"<= {goal}", "yes" if figure <= goal else "NO"))
            if cpu:
                figure = a["cpu_time"] / b["cpu_time"]
                rows.append((label + " (CPU time)", f"{figure:.2f} x {base.split('/')[0]}", f"<= {goal}",
                             "yes" if figure <= goal else "NO"))

    for size in ("20000", "200000", "1000000", "8388608"):
        ratio_row(f"masked write {size} B", f"MaskedWrite/{size}", 0.5)
        ratio_row(f"frame read {size} B", f"FrameRead/{size}", 0.5)
    for name in sorted(runs):
        if name.startswith("BM_HubSocket"):
            allocs_row(f"hub socket {name.split('/', 1)[1]}", name)
    for size in ("20000", "200000"):
        time_row(f"hub read {size} B vs recv", f"BM_HubSocketMessages/{size}/real_time",
                 f"BM_RecvLoop/{size}/real_time", 1.1)
    allocs_row("slice parsing per sample", "BM_CorvantineParseSample")
    allocs_row("AAC per packet, the system's code", "BM_AacFrameThroughTransform")
    time_row("AAC through the transform", "BM_AacFrameThroughTransform", "BM_AacFrameLibavcodecAlone", 1.1, cpu=True)
    report_row("HEVC parse per sample", "BM_CorvantineParseSample")
    report_row("HEVC parse, libavcodec's parser", "BM_LibavcodecHevcParser")
    report_row("HEVC decode, simulated GPU", "BM_DecodeThroughSimulatedGpu1080p")
    report_row("HEVC decode, libavcodec alone", "BM_DecodeWithLibavcodecAlone1080p")
    report_row("read-back 1080p NV12", "BM_ReadBack1080p")
    for size in ("100", "1048576"):
        report_row(f"wire frame write {size} B", f"BM_WriteFrame/{size}")
        report_row(f"wire frame read {size} B", f"BM_ReadFrame/{size}")
    for name in sorted(runs):
        if name.startswith(("BM_Read/", "BM_Write/")):
            report_row(f"wire {name[3:].lower()}", name)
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
