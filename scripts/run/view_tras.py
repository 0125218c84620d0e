#!/usr/bin/env python3
"""Watches a streamer's live stream as a viewer, with the transport's tool.

  view_tras.py TRAS_TOOL P2P_PORT CID SECONDS OUTDIR

Runs tras_tool as a viewer against the P2P service on 127.0.0.1:P2P_PORT,
subscribes to CID, opens its live stream (camera 0, stream 0, microphone 0)
and writes what arrives for SECONDS to OUTDIR/video.h264 and
OUTDIR/audio.aac. Prints one "view: ..." line per step on standard error.
Exit status 0 when a stream was open, 1 with one line when none could be
opened (the files of a failed run are left out).
"""
import json
import os
import shutil
import sys
import time

from tool_lines import ToolLines

STEP_S = 30  # a generous limit for each step on a busy machine


def main():
    tool, p2p, cid, seconds, out = sys.argv[1:6]
    seconds = int(seconds)
    work = os.path.join(out, "viewer")
    shutil.rmtree(work, ignore_errors=True)
    raw = os.path.join(work, "streams")
    os.makedirs(raw, mode=0o700)
    tool = ToolLines([tool, "--role", "viewer", "--work", os.path.join(work, "work"), "--cache",
                      os.path.join(work, "cache"), "--authed", "1", "--comm-addr", "127.0.0.1:" + p2p], STEP_S)
    cmd, events = tool.cmd, tool.events

    def poll(text, ok, what):
        end = time.monotonic() + STEP_S
        while time.monotonic() < end:
            ans = cmd(text)
            if ans is not None and ok(ans):
                return ans
            time.sleep(0.1)
        fail(what)

    def fail(what):
        print("view: " + what, file=sys.stderr, flush=True)
        tool.end("destroy")
        sys.exit(1)

    if cmd("init") is None:
        fail("the viewer tool did not start")
    cmd("localip 127.0.0.1")
    cmd("start")
    own = poll("server", lambda a: "ALLOCTED" in json.dumps(a) and a.get("cid") not in (None, "0"),
               "the viewer got no place at the P2P service on 127.0.0.1:" + p2p)
    print("view: viewer is CID %s" % own.get("cid"), file=sys.stderr, flush=True)
    cmd("peerauth " + cid)
    end = time.monotonic() + STEP_S
    while (cmd("sub %s secret 0" % cid) or {}).get("ret", 1) != 0 and time.monotonic() < end:
        time.sleep(0.2)
    poll("tunnel " + cid, lambda a: a.get("bestType", 0) != 0, "no connection to CID %s came up" % cid)
    if (cmd("out " + raw) or {}).get("ret") != 0:
        fail("cannot write " + raw)
    live = cmd("live %s 0 0 0" % cid)
    if live is None or live.get("ret") != 0:
        fail("CID %s refused a live stream" % cid)
    ch = live.get("channel")

    def stream_open():
        return any(e.get("event") == "stream" and e.get("channel") == ch and e.get("state") == 2 for e in events)

    end = time.monotonic() + STEP_S
    while not stream_open() and time.monotonic() < end:
        cmd("tunnel " + cid, timeout=1)
        time.sleep(0.1)
    if not stream_open():
        fail("the live stream of CID %s did not open" % cid)
    print("view: live stream of CID %s open, watching %d s" % (cid, seconds), file=sys.stderr, flush=True)
    time.sleep(seconds)
    cmd("close %s %s" % (cid, ch))
    cmd("destroy")
    tool.end()
    for ext, name in (("h264", "video.h264"), ("aac", "audio.aac")):
        src = os.path.join(raw, "%s.%s" % (ch, ext))
        dst = os.path.join(out, name)
        if os.path.exists(src) and os.path.getsize(src) > 0:
            os.replace(src, dst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
