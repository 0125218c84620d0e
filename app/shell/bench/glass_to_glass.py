#!/usr/bin/env python3
"""Glass-to-glass latency of the streamer on this machine, beside a pipeline
of standard tools in the same run; run by hand.

  glass_to_glass.py [--size 640x480] [--starts 1] [--seconds 30]
                    [--build-dir DIR] [--bench-dir DIR] [--profile DIR]
                    [--no-baseline]

The build (default build/default) must be configured with BUILD_BENCH=ON:
its g2g_tool is the baseline's frame source and the timed decoder.

Each start:
- the application (synthetic camera, headless, a LAN search port of its
  own) starts with scripts/run.sh on a profile of its own (default
  build/g2g) against the local test services,
  its capture preferences set before the start with shell_tool: the size
  (STOREDATA_CURDEFINITION 4 for 1280x720, 1 for 640x480) and quality level
  1 (the default: 256 kbit/s at 640x480, 512 at 1280x720);
- the SDK's viewer (cbmd_tool) watches its live stream for SECONDS through
  the services, all on loopback;
- at the same time the baseline runs: g2g_tool draws the same synthetic
  picture with its capture-time code at the camera's rate, ffmpeg encodes
  it with libx264 at the live encoder's settings (preset veryfast, tune
  zerolatency, profile baseline, one thread, the same bit rate with a
  one-second VBV buffer, key interval 30, intra refresh) and sends it as
  nut over loopback TCP to a second ffmpeg, which decodes it on one thread
  and hands each picture's code band to this script;
- each picture's latency is the time it was displayable minus its capture
  time (the code: the monotonic ms at capture, drawn into the picture).
  Project: the viewer's read (cbmd_tool's frame line, CLOCK_MONOTONIC) plus
  that frame's own decode time, from g2g_tool decoding the frames the
  viewer wrote one access unit at a time (timed inside the decoder).
  Baseline: the moment the decoding ffmpeg handed the picture over.
- frames missing from the camera's cadence (captured, never shown: a gap
  between two codes of more than one period) are counted as lost, and each
  enters the percentiles with the time until a newer picture was shown, so
  a stall shows in the figures rather than dropping out of them. The first
  STARTUP_S seconds of each side are left out (the tools' start-up).

Prints per start and over all starts (median of the medians, worst p95,
spread of the medians, frames lost) for both sides, the ratio project /
baseline of the medians, the 1-minute load average at each watch's start
and end, and one JSON line. With --bench-dir (a build with BUILD_BENCH=ON)
also the encode time per frame (BM_SoftwareEncodeTick) and the transport's
share (BM_LiveStreamLatency). Exit 1 with one line when no figure could be
made (no video, another size than asked).
"""
import argparse
import json
import os
import re
import signal
import socket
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
PERIOD_MS = 1000.0 / 15  # the camera's frame period
ONLINE_S = 180
STARTUP_S = 2.0
SIZES = {"640x480": (1, 256), "1280x720": (4, 512)}  # resolution code, kbit/s at quality level 1
KEY_INTERVAL = 30


def fail(text):
    print("glass_to_glass: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def since(at, code):
    """Milliseconds from a capture-time code (low 32 bits of the monotonic ms)
    to a monotonic time in ms, signed."""
    d = (at - code) % 4294967296.0
    return d - 4294967296.0 if d >= 2147483648.0 else d


def latencies(shown):
    """shown: (code, displayable ms) in the order shown. The latency of every
    picture shown and of every frame of the cadence that was never shown
    (until the next newer picture); and the number of those lost."""
    lat, lost = [], 0
    prev = None
    for code, at in shown:
        if prev is not None:
            gap = since(code, prev)
            if gap <= 0:
                continue  # not newer than what is shown already
            missing = max(0, int(round(gap / PERIOD_MS)) - 1)
            lat.extend(since(at, prev + j * PERIOD_MS) for j in range(1, missing + 1))
            lost += missing
        d = since(at, code)
        if 0 <= d < 60000:
            lat.append(d)
        prev = code
    return lat, lost


def summary(lat, lost):
    return {"frames": len(lat), "lost": lost, "median_ms": round(statistics.median(lat), 1),
            "p95_ms": round(percentile(lat, 95), 1)}


class Baseline:
    """g2g_tool source | ffmpeg libx264 -> nut over loopback TCP -> ffmpeg
    decoding; this object reads the decoded code bands. Every stage of both
    ffmpeg runs is on one thread: ffmpeg's frame threads would each hold a
    frame (a period of latency)."""

    def __init__(self, g2g, size, kbps, seconds):
        w, h = size
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.width = w
        self.shown = []
        self.error = None
        band = "crop=%d:%d:0:%d" % (w, CODE_BLOCK, CODE_TOP)
        self.dec = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-fflags", "nobuffer", "-flags", "low_delay",
             "-probesize", "32", "-analyzeduration", "0", "-f", "nut", "-i",
             "tcp://127.0.0.1:%d?listen=1" % port, "-vf", band, "-fps_mode", "passthrough", "-pix_fmt", "gray",
             "-threads", "1", "-f", "rawvideo", "-flush_packets", "1", "pipe:1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.5)  # the decoder listens before the encoder connects
        self.src = subprocess.Popen([g2g, "source", str(w), str(h), str(seconds + 3)], stdout=subprocess.PIPE)
        x264 = "intra-refresh=1:vbv-maxrate=%d:vbv-bufsize=%d" % (kbps, kbps)
        self.enc = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", "%dx%d" % (w, h),
             "-r", "15", "-threads", "1", "-i", "pipe:0", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune",
             "zerolatency", "-profile:v", "baseline", "-threads", "1", "-b:v", "%dk" % kbps, "-g",
             str(KEY_INTERVAL), "-x264-params", x264, "-f", "nut", "-flush_packets", "1",
             "tcp://127.0.0.1:%d" % port], stdin=self.src.stdout, stderr=subprocess.PIPE)
        self.src.stdout.close()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        n = self.width * CODE_BLOCK
        y = CODE_BLOCK // 2
        f = self.dec.stdout
        while True:
            buf = f.read(n)
            if len(buf) < n:
                break
            at = time.monotonic_ns() / 1e6
            code = 0
            for i in range(CODE_BITS):
                x = CODE_LEFT + i * CODE_BLOCK + CODE_BLOCK // 2
                code = (code << 1) | (1 if buf[y * self.width + x] > 128 else 0)
            self.shown.append((code, at))

    def finish(self):
        for p in (self.src, self.enc):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        try:
            self.dec.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.dec.kill()
        self.reader.join(timeout=10)
        err = (self.enc.stderr.read() + self.dec.stderr.read()).decode(errors="replace").strip()
        if not self.shown:
            self.error = err or "no picture decoded"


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


def one_start(a, build, profile, size, g2g):
    """One start of the application watched for a.seconds, the baseline
    beside it. Returns the figures of both sides."""
    res_code, kbps = SIZES[a.size]
    home = os.path.join(profile, "home")
    config = os.path.join(home, ".config", "camstreamer")
    os.makedirs(config, mode=0o700, exist_ok=True)
    # A LAN search port of its own (free now), so that the bench runs beside
    # tests and other streamers; no gateway discovery, answers on loopback.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        lan_port = s.getsockname()[1]
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"camera": "synthetic", "audio": "null",
                   "services": {"lan_listen_port": lan_port, "upnp": False, "lan_broadcast": "127.0.0.1"}}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    shell_tool = os.path.join(build, "app", "shell", "shell_tool")
    for key, value in (("STOREDATA_CURDEFINITION", res_code), ("STOREDATA_CURVIDEOQUALITYLEVEL", 1)):
        subprocess.run([shell_tool, "prefs", "set", key, str(value)], env=env, check=True, stdout=subprocess.DEVNULL)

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
    base = None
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
        load_start = load1()
        if not a.no_baseline:
            base = Baseline(g2g, size, kbps, a.seconds)
        cpu0, t0 = cpu_ticks(app_pid), time.monotonic()
        frames = view_cbmd.watch(tool, p2p, cid, a.seconds, out)
        cpu1, t1 = cpu_ticks(app_pid), time.monotonic()
        load_end = load1()
    except view_cbmd.ViewError as e:
        fail(str(e))
    finally:
        os.killpg(run.pid, signal.SIGTERM)
        try:
            run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
        if base is not None:
            base.finish()

    video = os.path.join(out, "video.h264")
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", video], stdout=subprocess.PIPE, text=True)
    try:
        got = tuple(int(v) for v in probe.stdout.strip().split(","))
    except ValueError:
        fail("no video arrived")
    if got != size:
        fail("received %dx%d, not %dx%d: no figures" % (got + size))
    # The file holds the frames read from the first key frame on: the last
    # frame lines whose sizes add up to the file's.
    total, n, acc = os.path.getsize(video), 0, 0
    for f in reversed(frames):
        if acc >= total:
            break
        acc += f["size"]
        n += 1
    if acc != total:
        fail("the frames read (%d, %d bytes) do not match the file (%d bytes)" % (n, acc, total))
    reads = frames[-n:]
    dec = subprocess.run([g2g, "decode", video], input="".join("%d\n" % f["size"] for f in reads),
                         stdout=subprocess.PIPE, text=True)
    lines = dec.stdout.split("\n")[:len(reads)]
    if dec.returncode != 0 or len(lines) != len(reads):
        fail("g2g_tool could not decode what the viewer read")
    shown, dec_us = [], []
    for f, line in zip(reads, lines):
        code, us = line.split()
        if code == "-":
            continue
        dec_us.append(int(us))
        shown.append((int(code), f["mono"] / 1e6 + int(us) / 1000.0))
    if len(shown) < len(reads) // 2:
        fail("capture-time codes unreadable in most frames (%d of %d)" % (len(shown), len(reads)))
    skip = shown[0][1] + STARTUP_S * 1000
    proj = summary(*latencies([s for s in shown if s[1] >= skip]))
    proj["decode_ms_median"] = round(statistics.median(dec_us[1:] or dec_us) / 1000.0, 2)
    hz = os.sysconf("SC_CLK_TCK")
    proj["streamer_cpu_percent"] = None if cpu0 is None or cpu1 is None else round(
        100.0 * (cpu1 - cpu0) / hz / (t1 - t0), 1)
    fig = {"project": proj, "load_start": load_start, "load_end": load_end}
    if base is not None:
        if base.error is not None:
            fail("the baseline failed: " + base.error)
        skip = base.shown[0][1] + STARTUP_S * 1000
        fig["baseline"] = summary(*latencies([s for s in base.shown if s[1] >= skip]))
    return fig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="640x480", choices=sorted(SIZES))
    ap.add_argument("--starts", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--bench-dir", default="")
    ap.add_argument("--profile", default=os.path.join(ROOT, "build", "g2g"))
    ap.add_argument("--no-baseline", action="store_true")
    a = ap.parse_args()
    if a.starts < 1 or a.seconds <= STARTUP_S + 1:
        fail("--starts must be 1 or more, --seconds more than %d" % (STARTUP_S + 1))
    build, profile = os.path.abspath(a.build_dir), os.path.abspath(a.profile)
    size = tuple(int(v) for v in a.size.split("x"))
    g2g = os.path.join(build, "app", "shell", "g2g_tool")
    if not os.path.exists(g2g):
        fail("%s is missing: configure the build with -DBUILD_BENCH=ON" % g2g)

    starts = []
    for i in range(a.starts):
        fig = one_start(a, build, profile, size, g2g)
        starts.append(fig)
        p = fig["project"]
        line = "start %d: project median %.1f ms, p95 %.1f ms, lost %d of %d" % (
            i + 1, p["median_ms"], p["p95_ms"], p["lost"], p["frames"])
        if "baseline" in fig:
            b = fig["baseline"]
            line += "; baseline median %.1f ms, p95 %.1f ms, lost %d of %d; ratio %.2f" % (
                b["median_ms"], b["p95_ms"], b["lost"], b["frames"], p["median_ms"] / b["median_ms"])
        line += "; load %.2f -> %.2f" % (fig["load_start"], fig["load_end"])
        print(line, flush=True)

    def over(side):
        figs = [s[side] for s in starts if side in s]
        if not figs:
            return None
        meds = [f["median_ms"] for f in figs]
        return {"median_of_medians_ms": round(statistics.median(meds), 1),
                "worst_p95_ms": max(f["p95_ms"] for f in figs),
                "medians_spread_ms": round(max(meds) - min(meds), 1),
                "lost": sum(f["lost"] for f in figs), "frames": sum(f["frames"] for f in figs)}

    proj, base = over("project"), over("baseline")
    loads = [s["load_start"] for s in starts] + [s["load_end"] for s in starts]
    result = {"size": a.size, "starts": a.starts, "seconds": a.seconds, "project": proj, "baseline": base,
              "ratio": None if base is None else round(proj["median_of_medians_ms"] / base["median_of_medians_ms"],
                                                      2),
              "load1": {"min": min(loads), "max": max(loads)}, "per_start": starts}
    load = "load average (1 min) %.2f-%.2f" % (min(loads), max(loads))
    print("size %s, %d start(s) of %d s, %s" % (a.size, a.starts, a.seconds, load))
    print("project:  median of medians %.1f ms, worst p95 %.1f ms, medians' spread %.1f ms, frames lost %d of %d  [%s]"
          % (proj["median_of_medians_ms"], proj["worst_p95_ms"], proj["medians_spread_ms"], proj["lost"],
             proj["frames"], load))
    if base is not None:
        print("baseline: median of medians %.1f ms, worst p95 %.1f ms, medians' spread %.1f ms, frames lost %d of %d"
              "  [%s]" % (base["median_of_medians_ms"], base["worst_p95_ms"], base["medians_spread_ms"],
                          base["lost"], base["frames"], load))
        print("ratio project / baseline (median of medians): %.2f  [%s]" % (result["ratio"], load))
    if a.bench_dir:
        encode = bench(a.bench_dir, "software_encoder_bench", "BM_SoftwareEncodeTick")
        transport = bench(a.bench_dir, "stream_bench", "BM_LiveStreamLatency")
        result["encode_tick_ms"] = None if encode is None else round(encode, 2)
        result["transport_ms"] = None if transport is None else round(transport, 3)
        print("encode tick:      %s" % ("not measured" if encode is None else "%.2f ms" % encode))
        print("transport:        %s" % ("not measured" if transport is None else "%.3f ms" % transport))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
