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
                 f"BM_RecvLoop/{size}/real_time", 1.1, cpu=True)
    allocs_row("slice parsing per sample", "BM_CorvantineParseSample")
    allocs_row("AAC per packet, the system's code", "BM_AacFrameThroughTransform")
    time_row("AAC through the transform", "BM_AacFrameThroughTransform", "BM_AacFrameLibavcodecAlone", 1.1, cpu=True)
    report_row("HEVC parse per sample", "BM_CorvantineParseSample")
    report_row("HEVC parse, libavcodec's parser", "BM_LibavcodecHevcParser")
    report_row("HEVC decode, simulated GPU", "BM_DecodeThroughSimulatedGpu1080p")
    report_row("HEVC decode, libavcodec alone", "BM_DecodeWithLibavcodecAlone1080p")
    report_row("read-back 1080p NV12", "BM_ReadBack1080p")
    allocs_row("read-back 1080p into the pool, the system's code", "BM_PooledReadBack1080p")
    allocs_row("HEVC decode per picture, the system's code", "BM_DecodeThroughSimulatedGpu1080p")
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

    # The receive path per frame against one memcpy of its payload, in one run.
    b = runs.get("BM_ReceivePath1080p60/real_time")
    if b and "per_frame_us" in b:
        rows.append(("receive path per 1080p60 frame", f"{b['per_frame_us']:.1f} us (memcpy {b['memcpy_us']:.1f} us)",
                     f"<= {b['goal_us']:.1f} us", "yes" if b["per_frame_us"] <= b["goal_us"] else "NO"))

    # The camera end to end: the system's figures, the stand-ins' apart (the
    # simulated card's memory, the platform layer's allocations, OBS's drawing).
    b = runs.get("BM_Camera1080p60EndToEnd/iterations:1/real_time")
    if b and "shown_pct" in b:
        rows.append(("camera 1080p60 frames shown / sent", f"{b['shown_pct']:.2f} % ({b['shown']:.0f} of {b['sent']:.0f})",
                     ">= 99.9 %", "yes" if b["shown_pct"] >= 99.9 else "NO"))
        if "decoded_pct" in b:
            rows.append(("camera 1080p60 frames decoded / sent", f"{b['decoded_pct']:.2f} %", "reported", "-"))
        rows.append(("camera capture to shown", f"{b['latency_p50_ms']:.1f} ms median, {b['latency_p99_ms']:.1f} ms p99",
                     "reported", "-"))
        if "system_cpu_ms_per_frame" in b:
            rows.append(("camera CPU per frame, the system's",
                         f"{b['system_cpu_ms_per_frame']:.2f} ms (+{b['module_platform_cpu_ms_per_frame']:.2f} platform)",
                         "reported", "-"))
        if "system_cpus_stolen_pct" in b:
            rows.append(("camera system CPUs: other processes, stolen",
                         f"{b['system_cpus_other_processes_pct']:.1f} %, {b['system_cpus_stolen_pct']:.1f} %",
                         "reported", "-"))
            rows.append(("camera CPU per frame, process without drawing",
                         f"{b['cpu_ms_per_frame_without_drawing']:.2f} ms", "reported", "-"))
        if "card_cpu_ms_per_frame" in b:
            rows.append(("camera CPU per frame, the simulated card's decoding",
                         f"{b['card_cpu_ms_per_frame']:.2f} ms", "reported", "-"))
        if "obs_lagged" in b and b.get("obs_frames"):
            rows.append(("camera OBS frames its drawing was too late for",
                         f"{b['obs_lagged']:.0f} of {b['obs_frames']:.0f}", "reported", "-"))
        if "peak_MB_beyond_obs_without_video_memory" in b:
            figure = b["peak_MB_beyond_obs_without_video_memory"]
            rows.append(("camera peak memory beyond OBS's", f"{figure:.1f} MB (+{b['peak_video_memory_MB']:.1f} card)",
                         "<= 40 MB", "yes" if figure <= 40 else "NO"))
        if "system_allocs_per_frame" in b:
            figure = b["system_allocs_per_frame"]
            rows.append(("camera allocations per frame once warm",
                         f"{figure:.3f} (+{b['platform_allocs_per_frame']:.1f} platform)", "0", "yes" if figure < 0.01 else "NO"))

    # CPU per operation on the benchmark's thread, without a goal of its own.
    def cpu_row(label, name):
        b = runs.get(name)
        if b and "cpu_time" in b:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            rows.append((label, f"{b['cpu_time'] * scale:.1f} us CPU", "reported", "-"))

    cpu_row("send capture per frame, without read-back", "BM_SendCaptureFrame")
    allocs_row("send capture per frame", "BM_SendCaptureFrame")
    allocs_row("send capture per frame, other renderer", "BM_SendCaptureOtherRenderer")
    for watchers in ("1", "4"):
        latency_row(f"phone queue push to pop, {watchers} watcher(s)", f"BM_PhoneQueueWake/{watchers}/manual_time")
    for link in ("1000000", "3000000", "5000000"):
        b = runs.get(f"BM_SlowLinkThenRecovery/{link}/iterations:1")
        if not b:
            continue
        mbps = int(link) // 1_000_000
        delay = b["delay_p99_ms"]
        rows.append((f"camera sender on a {mbps} Mbit/s link, delay p99 from 3 s", f"{delay:.0f} ms", "<= 500 ms",
                     "yes" if delay <= 500 else "NO"))
        recovery = b["recovery_s"]
        rows.append((f"camera sender, {mbps} Mbit/s link back to 20: rate over 8 Mbit/s",
                     f"{recovery:.1f} s" if recovery >= 0 else "not within 40 s", "<= 15 s",
                     "yes" if 0 <= recovery <= 15 else "NO"))
    width = max((len(r[0]) for r in rows), default=9)
    print(f"{'benchmark':<{width}}  {'figure':<28} {'goal':<12} holds")
    for label, figure, goal, holds in rows:
        print(f"{label:<{width}}  {figure:<28} {goal:<12} {holds}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
