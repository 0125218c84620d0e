#!/usr/bin/env python3
"""Independent reader of the recording tree, written from the index and
event file tables: root, channel and day "record.cfg" indexes (16-byte head
"100VV001", entries of 8, 20 and 32 bytes ending in 20 20 0D 0A) and the
96-byte event records, all little-endian.

usage: merd_tree_check.py decode ROOT   -> one line per file with its facts
       merd_tree_check.py crash ROOT    -> the checks after a load; "ok ..."
       merd_tree_check.py killed ROOT   -> the same, but the newest file may
                                          also have been ended by a channel
                                          stop at a frame it did not write
                                          (its default stop at or after the
                                          last frame)
Exit status 1 with "bad: reason" when a rule is broken.
"""
import os
import struct
import sys

END = b"\x20\x20\x0d\x0a"
HEAD = b"100VV001"


def fail(msg):
    print("bad: " + msg)
    sys.exit(1)


def entries(path, size):
    data = open(path, "rb").read()
    if len(data) < 16 or data[:8] != HEAD:
        fail("%s: no head" % path)
    body = data[16:]
    if len(body) % size:
        fail("%s: torn tail (%d bytes)" % (path, len(data)))
    out = []
    for i in range(0, len(body), size):
        rec = body[i:i + size]
        if rec[-4:] != END:
            fail("%s: entry %d has no end marker" % (path, i // size))
        out.append(rec)
    return out


def root_cams(root):
    # A kill may come between making a folder and its index: data files
    # below an index that is missing count as unlisted.
    if not os.path.exists(os.path.join(root, "record.cfg")):
        return []
    return [struct.unpack("<I", e[:4])[0] for e in entries(os.path.join(root, "record.cfg"), 8)]


def channel_days(cam_dir):
    out = []
    for e in entries(os.path.join(cam_dir, "record.cfg"), 20):
        name = e[:12].rstrip(b"\0").decode()
        (valid,) = struct.unpack("<I", e[12:16])
        out.append((name, valid))
    return out


def day_entries(day_dir):
    out = []
    for e in entries(os.path.join(day_dir, "record.cfg"), 32):
        ts, num, start, stop, valid, keep = struct.unpack("<QIIIII", e[:28])
        out.append(dict(ts=ts, num=num, start=start, stop=stop, valid=valid, keep=keep))
    return out


def events(path):
    out = []
    for e in entries(path, 96):
        eid, ts, pos, sflag, kind, stream, tm, off, sign, valid, prop, dur = struct.unpack("<QQQIIIIIIIII", e[:60])
        out.append(dict(eid=eid, ts=ts, pos=pos, start=sflag, kind=kind, time=tm, valid=valid))
    return out


def data_facts(path):
    """(has a whole packet, trailer valid, first frame epoch s, last frame epoch s, last video ts).

    The frame span is the video's when the file holds video: a day entry's
    stop is set at the last video frame, and audio may run a little ahead."""
    data = open(path, "rb").read()
    trailer = len(data) >= 32 and data[-32] == 0x24 and data[-31] == 0xA0 and data[-30:-28] == b"\x00\x1c"
    limit = struct.unpack(">I", data[-28:-24])[0] if trailer else len(data)
    pos = 0
    whole = False
    first = last = None
    vfirst = vlast = None
    last_video = None
    while pos + 4 <= limit:
        m, t, ln = struct.unpack(">BBH", data[pos:pos + 4])
        if m != 0x24 or pos + 4 + ln > limit:
            break
        if t in (0x00, 0x20):
            whole = True
            flags, ext = data[pos + 4], data[pos + 5]
            head = 12 if ext == 0x81 else 8
            if not flags & 0x40:
                low, high = struct.unpack(">II", data[pos + head + 4:pos + head + 12])
                sec = high + low // 1000
                first = sec if first is None else min(first, sec)
                last = sec if last is None else max(last, sec)
                if t == 0x00:
                    last_video = (high << 32) | low
                    vfirst = sec if vfirst is None else min(vfirst, sec)
                    vlast = sec if vlast is None else max(vlast, sec)
        elif t not in (0x40, 0x60):
            break
        pos += 4 + ln
    if vfirst is not None:
        first, last = vfirst, vlast
    return whole, trailer, first, last, last_video


def decode(root):
    print("root %d cams=%s" % (os.path.getsize(os.path.join(root, "record.cfg")), root_cams(root)))
    for cam in root_cams(root):
        cdir = os.path.join(root, str(cam))
        print("chan %d %d days=%s" % (cam, os.path.getsize(os.path.join(cdir, "record.cfg")), channel_days(cdir)))
        for name, valid in channel_days(cdir):
            ddir = os.path.join(cdir, name)
            if not os.path.exists(os.path.join(ddir, "record.cfg")):
                continue
            ents = day_entries(ddir)
            print("day %d %s %d files=%s" % (cam, name, os.path.getsize(os.path.join(ddir, "record.cfg")),
                                            [(e["num"], e["start"], e["stop"], e["valid"]) for e in ents]))
            for e in ents:
                ev = os.path.join(ddir, "%d.event" % e["num"])
                if os.path.exists(ev):
                    recs = events(ev)
                    print("event %d %s %d %d %s" % (cam, name, e["num"], os.path.getsize(ev),
                                                   [(r["eid"], r["start"], r["kind"], r["time"]) for r in recs]))


def crash(root, exact=True):
    if not os.path.isdir(root):
        # Stopped before it made its tree: nothing was recorded.
        print("ok files=0")
        return
    cams = root_cams(root)
    if len(set(cams)) != len(cams):
        fail("camera listed twice")
    files = 0
    for cam in sorted(int(d) for d in os.listdir(root) if d.isdigit()):
        cdir = os.path.join(root, str(cam))
        if not os.path.exists(os.path.join(cdir, "record.cfg")):
            # Stopped between making the camera's folder and its index: it
            # holds nothing recorded.
            for _, _, names in os.walk(cdir):
                if any(n.endswith(".data") for n in names):
                    fail("cam %d: data files without a channel index" % cam)
            continue
        days = channel_days(cdir)
        if len(set(d for d, _ in days)) != len(days):
            fail("cam %d: day listed twice" % cam)
        valid_days = [d for d, v in days if v]
        listed = []  # (day folder, entry), oldest day first
        for day in sorted(d for d in os.listdir(cdir) if os.path.isdir(os.path.join(cdir, d))):
            ddir = os.path.join(cdir, day)
            index = os.path.join(ddir, "record.cfg")
            # An index shorter than a head and one entry holds none (the load leaves it).
            ents = day_entries(ddir) if os.path.exists(index) and os.path.getsize(index) >= 48 else []
            nums = [e["num"] for e in ents]
            if len(set(nums)) != len(nums):
                fail("%s: file number listed twice" % ddir)
            by_num = {e["num"]: e for e in ents if e["valid"]}
            for f in os.listdir(ddir):
                if not f.endswith(".data"):
                    continue
                files += 1
                whole, trailer, first, last, _ = data_facts(os.path.join(ddir, f))
                if not trailer:
                    fail("%s/%s not finished" % (ddir, f))
                if not whole:
                    continue
                num = int(f[:-5])
                if cam not in cams or day not in valid_days or num not in by_num:
                    fail("%s/%s not listed" % (ddir, f))
                e = by_num[num]
                if e["start"] > first or e["stop"] < last:
                    fail("%s/%s: span %d..%d does not cover frames %d..%d" % (ddir, f, e["start"], e["stop"], first, last))
            listed += [(ddir, e) for e in ents]
        # Every session stop follows its start, and no event file holds
        # nothing but default stops (a run that never recorded).
        started = set()
        for ddir, e in listed:
            ev = os.path.join(ddir, "%d.event" % e["num"])
            recs = events(ev) if os.path.exists(ev) else []
            if recs and all(r["eid"] == 0 and r["start"] == 0 for r in recs):
                fail("%s holds only default stops" % ev)
            for r in recs:
                if r["kind"] != 1:
                    continue
                if r["start"] == 1:
                    started.add(r["eid"])
                elif r["start"] == 0 and r["eid"] not in started:
                    fail("%s: stop of %d without its start" % (ev, r["eid"]))
        # The newest event file holding a record: a kill just after a file
        # was listed leaves that file's event file missing or bare, and the
        # one before it may be in the day before (the first file of a day).
        newest = None
        for ddir, e in reversed(listed):
            ev = os.path.join(ddir, "%d.event" % e["num"])
            if os.path.exists(ev) and os.path.getsize(ev) >= 112:
                newest = (ddir, e["num"], ev)
                break
        if newest is not None:
            ddir, num, ev = newest
            recs = events(ev)
            stop = recs[-1]
            if stop["eid"] != 0 or stop["start"] != 0:
                fail("%s does not end with a default stop" % ev)
            data = os.path.join(ddir, "%d.data" % num)
            lv = data_facts(data)[4] if os.path.exists(data) else None
            want = lv if lv is not None else recs[-2]["ts"]
            if stop["ts"] != want and (exact or stop["ts"] < want):
                fail("%s: stop at %d, last frame %d" % (ev, stop["ts"], want))
    print("ok files=%d" % files)


if __name__ == "__main__":
    {"decode": decode, "crash": crash, "killed": lambda r: crash(r, False)}[sys.argv[1]](sys.argv[2])
