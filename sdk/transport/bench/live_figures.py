#!/usr/bin/env python3
"""Live streaming figures of a real streamer, run by hand (not in CI).

tras_tool runs as streamer with its real threads, fed from a 640x480 25 fps
H.264 clip at about 4 Mbit/s (a key frame every second) and 48 kHz AAC, each
frame written into the live caches at its time. Copies of the test peer
(tests/servers/tunnel_peer.py) connect to its listen port on 127.0.0.1, one
per viewer, open a live channel each and put the frames back together. For
each viewer count the script reports:

  latency    cache write (the feed's stamp file) to the frame put back
             together in the peer, per video frame, matched by the frame's
             MD5;
             mean, median, 95th percentile and max over every viewer
  cpu        the streamer's utime + stime (/proc/PID/stat) over the measured
             window, as a share of one core and in CPU milliseconds per Mbit
             of media bytes the viewers received in that window (equal to
             CPU ms per second at 1 Mbit/s)
             and the same over the CPU of the streamer fed but with no
             viewer (3 s before the first one came)
  rss        the streamer's VmRSS, sampled each second in the window
             (median and max), and before the first viewer came

The load average is printed at the start and the end.

With --tool-viewer a second tras_tool as viewer (through the P2P test
server, over a local slot) gives the latency to the frame read from its
play cache.

  live_figures.py --tool BUILD/sdk/transport/tras_tool [--viewers 1,4,16]
                  [--seconds 20] [--warmup 3] [--keep DIR] [--tool-viewer]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "tests", "servers", "tunnel_peer.py")
OWN_CID = 1001
FIRST_PEER_CID = 2002
CLK_TCK = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime (fields 14 and 15)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Proc:
    """A child that answers one JSON line per command line."""

    def __init__(self, args):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = []

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def line(self):
        text = self.p.stdout.readline()
        if not text:
            raise RuntimeError("child ended")
        return text.strip()

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class Tool(Proc):
    def cmd(self, line):
        word = line.split(" ", 1)[0]
        self.send(line)
        while True:
            out = self.line()
            if f'"cmd":"{word}"' in out:
                return json.loads(out)
            self.lines.append(out)

    def wait_event(self, text, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            if any(text in l for l in self.lines):
                return True
            self.cmd("peers")  # lets the event lines come in
            time.sleep(0.05)
        return False


class Peer(Proc):
    def __init__(self):
        super().__init__([sys.executable, PEER])

    def cmd(self, obj):
        self.send(json.dumps(obj))
        return json.loads(self.line())


def make_clip(d):
    h264 = os.path.join(d, "src.h264")
    aac = os.path.join(d, "src.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25", "-t", "10",
                    "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0",
                    "-b:v", "4M", "-maxrate", "4M", "-bufsize", "1M", "-f", "h264", h264], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", "10", "-c:a", "aac", "-ac", "1", "-f", "adts", aac], check=True)
    return h264, aac


def start_streamer(tool_path, d, h264, aac, stamps):
    for sub in ("w", "c"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    tool = Tool([tool_path, "--role", "streamer", "--work", os.path.join(d, "w"), "--cache", os.path.join(d, "c"),
                 "--authed", "1", "--cid", str(OWN_CID), "--cpass", "pw"])
    tool.cmd("init")
    tool.cmd("localip 127.0.0.1")
    tool.cmd("start")
    port = 0
    for _ in range(200):
        if tool.cmd("auther").get("state") == 11:
            port = tool.cmd("server").get("listenPort", 0)
            if port > 0:
                break
        time.sleep(0.05)
    if port <= 0:
        raise RuntimeError("the streamer never listened")
    if tool.cmd(f"stamps {stamps}")["ret"] != 0 or tool.cmd(f"feed {h264} {aac}")["ret"] != 0:
        raise RuntimeError("stamps or feed refused")
    return tool, port


def open_viewer(tool, port, cid):
    peer = Peer()
    peer.cmd({"op": "connect", "port": port})
    peer.cmd({"op": "test", "kind": 1, "flag": 1, "src": cid, "dst": OWN_CID})
    if len(peer.cmd({"op": "read", "count": 1}).get("msgs", [])) != 1:
        raise RuntimeError(f"no test answer for {cid}")
    for _ in range(100):
        if "EN_TRAS_PEER_STATE_PROC" in json.dumps(tool.cmd(f"tunnel {cid}")):
            break
        time.sleep(0.02)
    else:
        raise RuntimeError(f"tunnel of {cid} never came up")
    peer.cmd({"op": "media_start", "kind": 2, "stamps": True})
    peer.cmd({"op": "chan_create", "svc": 11, "ch": 5, "name": "MONITOR"})
    msgs = peer.cmd({"op": "read", "count": 1}).get("msgs", [])
    raw = bytes.fromhex(msgs[0]["hex"]) if msgs else b""
    if len(raw) < 16:
        raise RuntimeError(f"no channel answer for {cid}")
    ch = raw[14] << 8 | raw[15]
    peer.cmd({"op": "ctrl", "svc": 11, "ch": ch, "msg": "live_req", "ids": "cameraid=0&streamid=0&micid=0&"})
    if not tool.wait_event(f'"cid":"{cid}","channel":{ch},"state":1,'):
        raise RuntimeError(f"no request from {cid}")
    if tool.cmd(f"accept {cid} {ch} 1")["ret"] != 0:
        raise RuntimeError(f"accept of {cid} failed")
    return peer


def read_all(peers, seconds):
    """Every peer reads that long at once; their summaries."""
    for p in peers:
        p.send(json.dumps({"op": "media_read", "seconds": seconds}))
    return [json.loads(p.line()) for p in peers]


def stamp_lines(path, what):
    """(key, ns) of the stamp file's lines of that kind."""
    out = []
    with open(path) as f:
        for line in f:
            kind, _, key, ns = line.split()
            if kind == what:
                out.append((key, int(ns)))
    return out


class Writes:
    """The feed's writes by frame key; a frame read at t was written at the
    last write of its key before t (the clip loops every 10 s)."""

    def __init__(self, path):
        self.by_key = {}
        for key, ns in stamp_lines(path, "w"):
            self.by_key.setdefault(key, []).append(ns)

    def latency_ms(self, key, ns):
        before = [w for w in self.by_key.get(key, []) if w <= ns]
        return (ns - before[-1]) / 1e6 if before else None


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def run(tool_path, viewers, seconds, warmup, d, h264, aac):
    stamps = os.path.join(d, f"stamps{viewers}.txt")
    tool, port = start_streamer(tool_path, os.path.join(d, f"run{viewers}"), h264, aac, stamps)
    peers = []
    try:
        time.sleep(1)
        c0, i0 = cpu_seconds(tool.p.pid), time.monotonic()
        time.sleep(3)  # the feed and the idle threads alone
        cpu_idle = (cpu_seconds(tool.p.pid) - c0) / (time.monotonic() - i0)
        rss_idle = rss_kib(tool.p.pid)
        for i in range(viewers):
            peers.append(open_viewer(tool, port, FIRST_PEER_CID + i))
        warm = read_all(peers, warmup)  # backlog of the set-up and the first key frame
        rss = []
        stop = threading.Event()

        def sample():
            while not stop.wait(1.0):
                rss.append(rss_kib(tool.p.pid))

        sampler = threading.Thread(target=sample)
        cpu0, t0 = cpu_seconds(tool.p.pid), time.monotonic()
        mark = time.monotonic_ns()
        sampler.start()
        sums = read_all(peers, seconds)
        cpu1, t1 = cpu_seconds(tool.p.pid), time.monotonic()
        stop.set()
        sampler.join()
    finally:
        for p in peers:
            p.close()
        tool.cmd("destroy")
        tool.close()
    w = Writes(stamps)
    lat = []
    unmatched = 0
    for s in sums:  # the summaries count from media_start: the window is what came after the mark
        for key, ns in s.get("video_times", []):
            if ns < mark:
                continue
            ms = w.latency_ms(key, ns)
            if ms is None:
                unmatched += 1
            else:
                lat.append(ms)
    media_bytes = sum(s.get("bytes", 0) for s in sums) - sum(s.get("bytes", 0) for s in warm)
    mbps = media_bytes * 8 / 1e6 / (t1 - t0)
    cpu = (cpu1 - cpu0) / (t1 - t0)
    return {
        "viewers": viewers,
        "seconds": round(t1 - t0, 2),
        "video_frames": [s.get("video_frames", 0) - b.get("video_frames", 0) for s, b in zip(sums, warm)],
        "losses": sum(s.get("video_losses", 0) + s.get("audio_losses", 0) for s in sums),  # since media_start
        "latency_ms": {"mean": round(statistics.mean(lat), 2), "median": round(statistics.median(lat), 2),
                       "p95": round(pct(lat, 0.95), 2), "max": round(max(lat), 2), "frames": len(lat),
                       "unmatched": unmatched} if lat else None,
        "mbit_per_s": round(mbps, 3),
        "cpu_core_share": round(cpu, 4),
        "cpu_ms_per_mbit": round((cpu1 - cpu0) * 1000 / (media_bytes * 8 / 1e6), 2) if media_bytes else None,
        "cpu_idle_core_share": round(cpu_idle, 4),
        "cpu_ms_per_mbit_over_idle": round((cpu - cpu_idle) * 1000 / mbps, 2) if mbps > 0 else None,
        "rss_kib": {"idle": rss_idle, "median": statistics.median(rss) if rss else None,
                    "max": max(rss) if rss else None},
    }


def reg_cid(tool):
    for _ in range(200):
        st = tool.cmd("server")
        if st.get("name") == "EN_TRAS_SERVER_STATE_ALLOCTED" and str(st.get("cid", "0")) != "0":
            return str(st["cid"])
        time.sleep(0.05)
    raise RuntimeError("no CID from the P2P test server")


def poll(tool, cmd, text):
    for _ in range(200):
        if text in json.dumps(tool.cmd(cmd), separators=(",", ":")):
            return True
        time.sleep(0.05)
    return False


def run_tool_viewer(tool_path, seconds, warmup, d, h264, aac):
    """A second tras_tool as viewer, through the P2P test server over a
    local slot: cache write to the frame read from the viewer's play cache
    (its out writer, which polls the caches every 5 ms when they are empty)."""
    wd = os.path.join(d, "pair")
    os.makedirs(wd, exist_ok=True)
    svc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "servers", "run_local_services.py"),
                            "--key", "k", "--log-dir", wd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    p2p = 0
    while True:
        line = svc.stdout.readline()
        if not line:
            raise RuntimeError("test services did not start")
        j = json.loads(line)
        if j.get("service") == "p2p":
            p2p = j["port"]
        if j.get("ready"):
            break
    comm = f"127.0.0.1:{p2p}"
    tools = []
    try:
        for role in ("streamer", "viewer"):
            for sub in ("w", "c"):
                os.makedirs(os.path.join(wd, role[0] + sub), exist_ok=True)
            t = Tool([tool_path, "--role", role, "--work", os.path.join(wd, role[0] + "w"), "--cache",
                      os.path.join(wd, role[0] + "c"), "--authed", "1", "--comm-addr", comm])
            tools.append(t)
            t.cmd("init")
            t.cmd("localip 127.0.0.1")
            t.cmd("start")
        streamer, viewer = tools
        s, v = reg_cid(streamer), reg_cid(viewer)
        log = os.path.join(wd, "p2p.jsonl")
        for _ in range(200):
            if os.path.exists(log) and any('"msg": "publication", "kind": 2' in l and f'"from": {s}}}' in l
                                           for l in open(log)):
                break
            time.sleep(0.05)
        wst, rst = os.path.join(wd, "w.txt"), os.path.join(wd, "r.txt")
        out = os.path.join(wd, "out")
        os.makedirs(out, exist_ok=True)
        if streamer.cmd(f"stamps {wst}")["ret"] != 0 or streamer.cmd(f"feed {h264} {aac}")["ret"] != 0:
            raise RuntimeError("stamps or feed refused")
        viewer.cmd(f"peerauth {s}")
        if viewer.cmd(f"sub {s} secret 0")["ret"] != 0 or not poll(viewer, f"tunnel {s}", '"bestType":1'):
            raise RuntimeError("viewer never reached the streamer")
        if viewer.cmd(f"stamps {rst}")["ret"] != 0 or viewer.cmd(f"out {out}")["ret"] != 0:
            raise RuntimeError("viewer stamps or out refused")
        live = viewer.cmd(f"live {s} 0 0 0")
        if live["ret"] != 0:
            raise RuntimeError("live refused")
        if not streamer.wait_event(f'"cid":"{v}"'):
            raise RuntimeError("no live request at the streamer")
        req = next(json.loads(l) for l in streamer.lines if f'"cid":"{v}"' in l)
        streamer.cmd(f"accept {v} {req['channel']} 1")
        time.sleep(warmup)
        cpu0, t0 = cpu_seconds(streamer.p.pid), time.monotonic()
        mark = time.monotonic_ns()
        time.sleep(seconds)
        cpu1, t1 = cpu_seconds(streamer.p.pid), time.monotonic()
        rss = rss_kib(streamer.p.pid)
        viewer.cmd(f"close {s} {live['channel']}")
        time.sleep(0.5)
    finally:
        for t in tools:
            try:
                t.cmd("destroy")
            except (RuntimeError, OSError):
                pass
            t.close()
        svc.stdin.close()
        svc.wait(timeout=15)
    w = Writes(wst)
    lat = [m for m in (w.latency_ms(key, ns) for key, ns in stamp_lines(rst, "r") if ns >= mark) if m is not None]
    return {"viewer": "tras_tool", "seconds": round(t1 - t0, 2), "streamer_cpu_core_share": round((cpu1 - cpu0) / (t1 - t0), 4),
            "streamer_rss_kib": rss,
            "latency_ms": {"mean": round(statistics.mean(lat), 2), "median": round(statistics.median(lat), 2),
                           "p95": round(pct(lat, 0.95), 2), "max": round(max(lat), 2), "frames": len(lat)}
            if lat else None}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--viewers", default="1,4,16")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--keep", help="work folder to keep (default: a temporary one)")
    ap.add_argument("--tool-viewer", action="store_true", help="also a second tras_tool as viewer (latency)")
    a = ap.parse_args()
    d = a.keep or tempfile.mkdtemp(prefix="live_figures.")
    os.makedirs(d, exist_ok=True)
    h264, aac = make_clip(d)
    print(json.dumps({"load_start": load()}), flush=True)
    for n in [int(x) for x in a.viewers.split(",")]:
        print(json.dumps(run(os.path.abspath(a.tool), n, a.seconds, a.warmup, d, h264, aac)), flush=True)
    if a.tool_viewer:
        print(json.dumps(run_tool_viewer(os.path.abspath(a.tool), a.seconds, a.warmup, d, h264, aac)), flush=True)
    print(json.dumps({"load_end": load()}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
