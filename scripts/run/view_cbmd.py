#!/usr/bin/env python3
"""Watches a streamer's live stream with the SDK's own viewer (cbmd_tool).

  view_cbmd.py CBMD_TOOL P2P_PORT CID SECONDS OUTDIR

Runs cbmd_tool as a viewer against the P2P service on 127.0.0.1:P2P_PORT,
opens CID's live stream (camera 0, stream 0, microphone 0) and writes what
the player hands out for SECONDS to OUTDIR/video.h264 (from the first key
frame) and OUTDIR/audio.aac. The files of an earlier view stay until new
data replaces them: the tool writes into a scratch folder, and a file moves
into place only when something arrived. Prints one "view: ..." line per
step on standard error. Exit status 0 when a stream was open, 1 with one
line when none could be opened.

watch() is also the viewer of app/shell/bench/glass_to_glass.py: it returns
the tool's frame lines (size, MD5 "key", CLOCK_MONOTONIC ns "mono" at the
read), in read order.
"""
import os
import shutil
import sys

from tool_lines import ToolLines

STEP_S = 40  # a generous limit for each step on a busy machine (live waits 30 s for a tunnel)


class ViewError(Exception):
    pass


def watch(tool, p2p, cid, seconds, out, log=lambda text: None):
    work = os.path.join(out, "viewer")
    shutil.rmtree(work, ignore_errors=True)
    scratch = os.path.join(work, "out")
    os.makedirs(scratch, mode=0o700)
    tool = ToolLines([tool, "--role", "viewer", "--work", os.path.join(work, "work"), "--cache",
                      os.path.join(work, "cache"), "--authed", "1", "--comm-addr", "127.0.0.1:" + str(p2p),
                      "--local-ip", "127.0.0.1"], STEP_S)
    take, cmd = tool.take, tool.cmd

    try:
        init = take(lambda o: o.get("cmd") == "init", STEP_S)
        if init is None or init.get("ret") != 0:
            raise ViewError("the viewer tool did not start")
        if take(lambda o: o.get("event") == "regcid", STEP_S) is None:
            raise ViewError("the viewer got no place at the P2P service on 127.0.0.1:%s" % p2p)
        if (cmd("out " + scratch) or {}).get("ret") != 0:
            raise ViewError("cannot write " + scratch)
        live = cmd("live %s 0" % cid)
        if live is None or live.get("ret") != 0:
            raise ViewError("CID %s refused a live stream (%s)" % (cid, (live or {}).get("ret", "no answer")))
        if take(lambda o: o.get("event") == "status" and o.get("status") == 2, STEP_S) is None:
            raise ViewError("the live stream of CID %s did not open" % cid)
        log("view: live stream of CID %s open, watching %d s" % (cid, seconds))
        take(lambda o: False, seconds)
        cmd("stop")
    finally:
        tool.end("quit")
    for name in ("video.h264", "audio.aac"):
        got = os.path.join(scratch, name)
        if os.path.exists(got) and os.path.getsize(got) > 0:
            os.replace(got, os.path.join(out, name))
    return [e for e in tool.events if e.get("event") == "frame"]


def main():
    tool, p2p, cid, seconds, out = sys.argv[1:6]
    try:
        watch(tool, p2p, cid, int(seconds), out, lambda text: print(text, file=sys.stderr, flush=True))
    except ViewError as e:
        print("view: %s" % e, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
