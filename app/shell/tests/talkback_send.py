#!/usr/bin/env python3
"""Talks back to a streamer as a phone does, with the transport's viewer tool.

  talkback_send.py TRAS_TOOL P2P_PORT CID WORKDIR SPEAKER_WAV FILE:LAW:HZ[:burst]...

Runs tras_tool as a viewer against the P2P service on 127.0.0.1:P2P_PORT,
reaches CID through it, and for each FILE (raw G.711 at 8 kHz, LAW "ulaw"
or "alaw", holding a tone of HZ) readies the viewer's microphone cache,
opens a duplex channel to CID, and once the channel is open puts the file
into the cache (paced at 20 ms a frame, or with "burst" all at once). The
channel is closed once the tool has written every frame and the streamer's
speaker file (SPEAKER_WAV, which it writes as it plays) holds the tone,
after the previous one, followed by silence; for a burst, of which the
streamer plays only what its buffer keeps, once some sound came after the
previous tone and silence after it. Every step waits on its event with a
generous limit. Prints one JSON line per file sent (where its tone was
heard); exit status 0, or 1 with one "talkback: ..." line.
"""
import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "scripts", "run"))
from tone_check import HOP_S, Analyser, WavFollower  # noqa: E402
from tool_lines import ToolLines  # noqa: E402

STEP_S = 40       # a generous limit for each step on a busy machine
PLAYED_S = 60     # the same for a tone's way from the cache to the speaker file
POLL_S = 0.1      # how often the speaker file is read while waiting


class TalkError(Exception):
    pass


def main():
    tool_path, p2p, cid, work, speaker_wav = sys.argv[1:6]
    items = sys.argv[6:]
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

    def event(ok, timeout, what):
        """The first event (already seen or still to come) for which ok holds."""
        for e in events:
            if ok(e):
                return e
        e = tool.take(ok, timeout)
        if e is None:
            raise TalkError(what)
        return e

    speaker = WavFollower(speaker_wav)
    analyser = None

    def played(done, what):
        """Reads the speaker file as it grows until done(analyser) gives an
        answer."""
        nonlocal analyser
        end = time.monotonic() + PLAYED_S
        while time.monotonic() < end:
            x, rate = speaker.read()
            if rate is not None:
                analyser = analyser or Analyser(rate)
                analyser.add(x)
                answer = done(analyser)
                if answer is not None:
                    return answer
            time.sleep(POLL_S)
        raise TalkError(what() if callable(what) else what)

    def tone_played(hz, after, since):
        """The tone's window once the speaker holds it after `after` and
        went quiet after it (the whole tone played)."""
        def done(a):
            hit = a.find(hz, after)
            if hit is not None and a.now_quiet and a.quiet[-1] > max(hit[0], since):
                return hit
            return None
        return done

    def sound_played(since):
        """(first, last) quarter second of sound after `since`, once the
        speaker went quiet after it: whatever part of a burst the streamer
        kept."""
        def done(a):
            loud = [t for t in a.loud if t > since]
            if loud and a.now_quiet and a.quiet[-1] > loud[-1]:
                return loud[0], loud[-1]
            return None
        return done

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
        after = since = -1.0
        for item in items:
            parts = item.split(":")
            path, law, hz, burst = parts[0], parts[1], float(parts[2]), len(parts) > 3 and parts[3] == "burst"
            # The cache channel first: the talk-back channel describes it.
            feed = cmd("g711 %s %s 0 %s" % (path, law, "burst" if burst else "paced"))
            if feed is None or feed.get("ret") != 0:
                raise TalkError("the viewer tool cannot send %s" % path)
            dc = cmd("dc %s 0 -1 -1" % cid)
            if dc is None or dc.get("ret") != 0:
                raise TalkError("CID %s refused a talk-back channel" % cid)
            ch = dc.get("channel")
            event(lambda e: e.get("event") == "stream" and e.get("channel") == ch and e.get("state") == 2, STEP_S,
                  "the talk-back channel to CID %s did not open" % cid)
            go = cmd("g711go")
            if go is None or go.get("ret") != 0:
                raise TalkError("the viewer tool did not start sending %s" % path)
            sent = event(lambda e: e.get("event") == "g711", feed.get("ms", 0) / 1000.0 + STEP_S,
                         "the viewer tool did not finish writing %s" % path)
            if not burst and sent.get("refused", 0) != 0:
                raise TalkError("the viewer's cache refused %d of %s's frames" % (sent["refused"], path))
            if burst:
                # The streamer keeps what its playback buffer holds and drops
                # the rest: how much it plays depends on timing, so only its
                # end is waited for (the next tone shows the streamer goes on).
                first, last = played(sound_played(since), "%s: nothing was played" % path)
                near = [w for w in analyser.seen if first <= w[0] <= last]
                best = max(near, key=lambda w: w[2]) if near else (first, 0.0, 0.0)
                heard = {"heard_s": round(last - first + HOP_S, 2), "hz": round(best[1], 2),
                         "pure": round(best[2], 3)}
            else:
                hit = played(tone_played(hz, after, since),
                             lambda: "%s: %.0f Hz not heard after %.2f s (nearest: %s)" %
                             (path, hz, after, analyser.nearest(hz, after) if analyser else "no speaker file"))
                after = hit[0]
                heard = {"heard_at_s": round(hit[0], 2), "hz": round(hit[1], 2), "pure": round(hit[2], 3)}
            since = analyser.quiet[-1]
            cmd("close %s %s" % (cid, ch))
            events[:] = [e for e in events if e.get("channel") != ch and e.get("event") != "g711"]
            print(json.dumps(dict({"sent": path, "law": law, "burst": burst, "bytes": feed.get("bytes"),
                                   "frames": sent.get("written"), "refused": sent.get("refused"), "channel": ch},
                                  **heard)), flush=True)
        cmd("destroy")
    except TalkError as e:
        print("talkback: %s" % e, file=sys.stderr, flush=True)
        tool.end("destroy")
        return 1
    tool.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
