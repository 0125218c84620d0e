#!/usr/bin/env python3
"""Glass-to-glass latency of the streamer on this machine, run by hand.

  glass_to_glass.py [--build-dir DIR] [--bench-dir DIR] [--seconds 30]
                    [--profile DIR]

Starts the application (synthetic camera, headless) with scripts/run.sh on
a profile of its own (default build/g2g) against the local test services,
its capture preference "STOREDATA_CURDEFINITION" set to 4 (1280x720) with
shell_tool before the start, and watches its live stream for SECONDS with
the SDK's viewer (cbmd_tool) through the services, all on loopback. Then:

- the received size is checked with ffprobe; another size than 1280x720
  reports nothing (exit 1);
- every decoded frame's capture-time code (the synthetic camera's monotonic
  ms at capture, drawn into the picture) is paired with the viewer's read
  of that frame (cbmd_tool's frame line, CLOCK_MONOTONIC at the read): the
  capture -> read time;
- the mean decode time per frame (ffmpeg on one thread, start-up taken off),
  added to each capture -> read time for the glass-to-glass figure;
- the streamer's CPU over the watch (utime + stime of its process);
- beside them, when --bench-dir names a build with BUILD_BENCH=ON, the
  encode time per frame (BM_SoftwareEncodeTick) and the transport's share
  (BM_LiveStreamLatency), so the wait for the encode tick (up to one frame
  period) shows.

Prints the figures as text and one JSON line. Target: 95th percentile of
capture -> displayable (read + decode) below 100 ms.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "run"))
import view_cbmd  # noqa: E402

# The capture-time code band of the synthetic camera (platform/camera/camera.h).
CODE_LEFT, CODE_TOP, CODE_BLOCK, CODE_BITS = 16, 96, 8, 32
ONLINE_S = 180
WANT = (1280, 720)


def fail(text):
    print("glass_to_glass: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def decode_ms(video, frames):
    """Mean decode time of a frame: the whole file decoded less one frame
    decoded (ffmpeg's start-up), over the frames between."""
    def timed(extra):
        start = time.monotonic()
        subprocess.run(["ffmpeg", "-v", "error", "-threads", "1", "-i", video] + extra + ["-f", "null", "-"],
                       check=True)
        return time.monotonic() - start
    whole = min(timed([]) for _ in range(3))
    one = min(timed(["-frames:v", "1"]) for _ in range(3))
    return max(0.0, whole - one) * 1000.0 / max(1, frames - 1)


def codes_of(video, width, height):
    """The capture-time codes of the decoded frames, in frame order."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         stdout=subprocess.PIPE, check=True).stdout
    size = width * height
    y = CODE_TOP + CODE_BLOCK // 2
    out = []
    for off in range(0, len(raw) - size + 1, size):
        code = 0
        for i in range(CODE_BITS):
            x = CODE_LEFT + i * CODE_BLOCK + CODE_BLOCK // 2
            code = (code << 1) | (1 if raw[off + y * width + x] > 128 else 0)
        out.append(code)
    return out


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def bench(bench_dir, program, name):
    """Mean real time per iteration in ms of one benchmark, or None."""
    path = None
    for dirpath, _, files in os.walk(bench_dir):
        if program in files:
            path = os.path.join(dirpath, program)
            break
    if path is None:
        return None
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        try:
            subprocess.run([path, "--benchmark_filter=^%s(/|$)" % name, "--benchmark_out=" + out.name,
                            "--benchmark_out_format=json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=600)
            with open(out.name) as f:
                data = json.load(f)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            return None
    for b in data.get("benchmarks", []):
        if b.get("name", "").split("/")[0] == name:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            return b["real_time"] * scale
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--bench-dir", default="")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--profile", default=os.path.join(ROOT, "build", "g2g"))
    a = ap.parse_args()
    build, profile = os.path.abspath(a.build_dir), os.path.abspath(a.profile)
    home = os.path.join(profile, "home")
    config = os.path.join(home, ".config", "camstreamer")
    os.makedirs(config, mode=0o700, exist_ok=True)
    settings = os.path.join(config, "settings.json")
    if not os.path.exists(settings):
        with open(settings, "w") as f:
            json.dump({"camera": "synthetic", "audio": "null"}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    subprocess.run([os.path.join(build, "app", "shell", "shell_tool"), "prefs", "set", "STOREDATA_CURDEFINITION",
                    "4"], env=env, check=True, stdout=subprocess.DEVNULL)

    run = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run.sh"), "--profile", profile, "--build-dir",
                            build], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           start_new_session=True)
    cid = None
    online = threading.Event()
    log = []

    def reader():
        nonlocal cid
        for line in run.stdout:
            log.append(line)
            m = re.search(r"run: streaming as CID ([0-9]+)", line)
            if m and cid is None:
                cid = m.group(1)
                online.set()

    threading.Thread(target=reader, daemon=True).start()
    try:
        if not online.wait(ONLINE_S):
            fail("the streamer did not come online:\n" + "".join(log[-20:]))
        with open(os.path.join(config, "camstreamer.lock")) as f:
            app_pid = int(re.sub(r"[^0-9]", "", f.read()) or 0)
        with open(os.path.join(profile, "services", "services.json")) as f:
            p2p = [s["port"] for s in json.load(f) if s.get("service") == "p2p"][0]
        out = os.path.join(profile, "g2g")
        os.makedirs(out, exist_ok=True)
        for name in ("video.h264", "audio.aac"):
            if os.path.exists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
        tool = os.path.join(build, "sdk", "playback", "cbmd_tool")
        cpu0, t0 = cpu_ticks(app_pid), time.monotonic()
        frames = view_cbmd.watch(tool, p2p, cid, a.seconds, out)
        cpu1, t1 = cpu_ticks(app_pid), time.monotonic()
    except view_cbmd.ViewError as e:
        fail(str(e))
    finally:
        os.killpg(run.pid, signal.SIGTERM)
        try:
            run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)

    video = os.path.join(out, "video.h264")
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", video], stdout=subprocess.PIPE, text=True)
    try:
        size = tuple(int(v) for v in probe.stdout.strip().split(","))
    except ValueError:
        fail("no video arrived")
    if size != WANT:
        fail("received %dx%d, not %dx%d: no figures" % (size + WANT))
    codes = codes_of(video, *size)
    # The file holds the frames read from the first key frame on: the last
    # frame lines whose sizes add up to the file's.
    total, n = os.path.getsize(video), 0
    acc = 0
    for f in reversed(frames):
        if acc >= total:
            break
        acc += f["size"]
        n += 1
    if acc != total or n != len(codes):
        fail("the frames read (%d, %d bytes) do not match the file (%d decoded, %d bytes)" % (n, acc, len(codes),
                                                                                            total))
    reads = frames[-n:]
    lat = []
    for code, f in zip(codes, reads):
        read_ms = (int(f["mono"]) // 1000000) & 0xFFFFFFFF
        d = (read_ms - code) & 0xFFFFFFFF
        if d < 0x80000000:
            lat.append(d)
    if len(lat) < len(codes) // 2:
        fail("capture-time codes unreadable in most frames (%d of %d)" % (len(lat), len(codes)))
    dec_ms = decode_ms(video, len(codes))
    total_ms = [v + dec_ms for v in lat]
    hz = os.sysconf("SC_CLK_TCK")
    cpu = None if cpu0 is None or cpu1 is None else 100.0 * (cpu1 - cpu0) / hz / (t1 - t0)
    bench_dir = a.bench_dir
    encode = bench(bench_dir, "software_encoder_bench", "BM_SoftwareEncodeTick") if bench_dir else None
    transport = bench(bench_dir, "stream_bench", "BM_LiveStreamLatency") if bench_dir else None
    fig = {
        "size": "%dx%d" % size, "frames": len(codes), "paired": len(lat),
        "capture_to_read_ms": {"median": statistics.median(lat), "p95": percentile(lat, 95)},
        "decode_ms_mean": round(dec_ms, 2),
        "glass_to_glass_ms": {"median": round(statistics.median(total_ms), 1),
                              "p95": round(percentile(total_ms, 95), 1)},
        "streamer_cpu_percent": None if cpu is None else round(cpu, 1),
        "encode_tick_ms": None if encode is None else round(encode, 2),
        "transport_ms": None if transport is None else round(transport, 3),
    }
    print("size %s, %d frames decoded, %d paired" % (fig["size"], len(codes), len(lat)))
    print("capture -> read:  median %d ms, p95 %d ms" % (fig["capture_to_read_ms"]["median"],
                                                        fig["capture_to_read_ms"]["p95"]))
    print("decode (mean):    %.2f ms a frame (one thread)" % dec_ms)
    print("glass to glass:   median %.1f ms, p95 %.1f ms (target p95 < 100 ms)" %
          (fig["glass_to_glass_ms"]["median"], fig["glass_to_glass_ms"]["p95"]))
    print("streamer CPU:     %s" % ("unknown" if cpu is None else "%.1f %% of one core" % cpu))
    print("encode tick:      %s" % ("not measured (--bench-dir)" if encode is None else "%.2f ms" % encode))
    print("transport:        %s" % ("not measured (--bench-dir)" if transport is None else "%.3f ms" % transport))
    print(json.dumps(fig))
    return 0


if __name__ == "__main__":
    sys.exit(main())
