#!/usr/bin/env python3
"""Talks back to a streamer as a phone does, with the transport's viewer tool.

  talkback_send.py TRAS_TOOL P2P_PORT CID WORKDIR FILE:LAW[:burst]...

Runs tras_tool as a viewer against the P2P service on 127.0.0.1:P2P_PORT,
reaches CID through it, and for each FILE (raw G.711 at 8 kHz, LAW "ulaw"
or "alaw") puts the file into the viewer's microphone cache (paced at
20 ms a frame, or with "burst" all at once) and pushes it to CID on a
duplex channel, which is closed once the file has gone. Prints one JSON
line per file sent; exit status 0, or 1 with one "talkback: ..." line.
"""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "run"))
from tool_lines import ToolLines  # noqa: E402

STEP_S = 40       # a generous limit for each step on a busy machine
AFTER_S = 1.5     # the last frames' way to the streamer's speaker
BURST_S = 3.0     # a burst's time to arrive


class TalkError(Exception):
    pass


def main():
    tool_path, p2p, cid, work = sys.argv[1:5]
    items = sys.argv[5:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work, mode=0o700)
    tool = ToolLines([tool_path, "--role", "viewer", "--work", os.path.join(work, "work"), "--cache",
                      os.path.join(work, "cache"), "--authed", "1", "--comm-addr", "127.0.0.1:" + p2p], STEP_S)
    cmd, events = tool.cmd, tool.events

    def poll(text, ok, what):
        end = time.monotonic() + STEP_S
        while time.monotonic() < end:
            ans = cmd(text)
            if ans is not None and ok(ans):
                return ans
            time.sleep(0.1)
        raise TalkError(what)

    try:
        if cmd("init") is None:
            raise TalkError("the viewer tool did not start")
        cmd("localip 127.0.0.1")
        cmd("start")
        poll("server", lambda a: "ALLOCTED" in json.dumps(a) and a.get("cid") not in (None, "0"),
             "the viewer got no place at the P2P service on 127.0.0.1:" + p2p)
        cmd("peerauth " + cid)
        end = time.monotonic() + STEP_S
        while (cmd("sub %s secret 0" % cid) or {}).get("ret", 1) != 0 and time.monotonic() < end:
            time.sleep(0.2)
        poll("tunnel " + cid, lambda a: a.get("bestType", 0) != 0, "no connection to CID %s came up" % cid)
        for item in items:
            parts = item.split(":")
            path, law, burst = parts[0], parts[1], len(parts) > 2 and parts[2] == "burst"
            feed = cmd("g711 %s %s 0 %s" % (path, law, "burst" if burst else "paced"))
            if feed is None or feed.get("ret") != 0:
                raise TalkError("the viewer tool cannot send %s" % path)
            dc = cmd("dc %s 0 -1 -1" % cid)
            if dc is None or dc.get("ret") != 0:
                raise TalkError("CID %s refused a talk-back channel" % cid)
            ch = dc.get("channel")

            def open_():
                return any(e.get("event") == "stream" and e.get("channel") == ch and e.get("state") == 2
                           for e in events)

            end = time.monotonic() + STEP_S
            while not open_() and time.monotonic() < end:
                cmd("tunnel " + cid, timeout=1)
                time.sleep(0.1)
            if not open_():
                raise TalkError("the talk-back channel to CID %s did not open" % cid)
            time.sleep(BURST_S if burst else feed.get("ms", 0) / 1000.0 + AFTER_S)
            cmd("close %s %s" % (cid, ch))
            print(json.dumps({"sent": path, "law": law, "burst": burst, "bytes": feed.get("bytes"),
                              "channel": ch}), flush=True)
        cmd("destroy")
    except TalkError as e:
        print("talkback: %s" % e, file=sys.stderr, flush=True)
        tool.end("destroy")
        return 1
    tool.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
