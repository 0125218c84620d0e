#!/usr/bin/env python3
"""Selection table check of the recording store.

Writes a recording tree from the file layouts alone (16-byte head
"100VV001", root entries of 8 bytes, channel entries of 20, day entries of
32, event records of 96, all little-endian, each ending in the marker
0x0A0D2020): two cameras over three days around the end of summer time in
Europe/Berlin, with alarm (sign 2) and custom (sign 8) events, timing
sessions (sign 1) with their describe slices, an MP4 clip, a deleted event,
a deleted data file, an event stopping in the next file and one stopping on
the next day. A model of the selection rules, written here from their
description, gives the expected answer of each case; the selection tool
prints the store's answer as JSON lines, and jq compares the two.

usage: merd_select_check.py TOOL WORKDIR      (exit 0 when every case matches)

The tree's finished files are left as written: their md5 sums before and
after are compared too.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import time

os.environ["TZ"] = "Europe/Berlin"
time.tzset()

HEAD = b"100VV001" + b"\0" * 4 + b"  \r\n"
END = 0x0A0D2020
PAGE_MAX = 500


def local(y, mo, d, h=0, mi=0, s=0, dst=-1):
    return int(time.mktime((y, mo, d, h, mi, s, 0, 0, dst)))


def day_num(t):
    lt = time.localtime(t)
    return lt.tm_year * 10000 + lt.tm_mon * 100 + lt.tm_mday


def day_base(t):
    lt = time.localtime(t)
    return local(lt.tm_year, lt.tm_mon, lt.tm_mday)


class Rec:
    def __init__(self, eid, flag, kind, t, sign=0, stream=0, valid=1, prop=0, dur=0, name=""):
        self.eid, self.flag, self.kind, self.time = eid, flag, kind, t
        self.sign, self.stream, self.valid, self.prop, self.dur = sign, stream, valid, prop, dur
        self.name = name or time.strftime("%Y%m%d_%H%M%S", time.localtime(t))
        base = day_base(t)
        self.ts = base << 32 | (t - base) * 1000
        self.pos = 0

    def pack(self):
        name = self.name.encode()[:31].ljust(32, b"\0")
        return struct.pack("<QQQIIIIIIIII32sI", self.eid, self.ts, self.pos, self.flag, self.kind, self.stream,
                           self.time, 0, self.sign, self.valid, self.prop, self.dur, name, END)


class File:
    def __init__(self, num, t0, t1, recs, valid=1):
        self.num, self.t0, self.t1, self.recs, self.valid = num, t0, t1, recs, valid


class Tree:
    """cam -> day number -> list of File, in the order written."""

    def __init__(self):
        self.cams = {}
        self.seq = 0

    def eid(self, t):
        self.seq += 1
        return t << 32 | self.seq

    def file(self, cam, t0, t1, recs, valid=1, default_start=True, default_stop=True):
        days = self.cams.setdefault(cam, {})
        files = days.setdefault(day_num(t0), [])
        body = ([Rec(0, 1, 0, t0)] if default_start else []) + recs + ([Rec(0, 0, 0, t1)] if default_stop else [])
        f = File(len(files), t0, t1, body, valid)
        for r in body:
            r.pos = day_num(t0) << 32 | f.num
        files.append(f)
        return f

    def write(self, root):
        os.makedirs(root, mode=0o700)
        with open(root + "/record.cfg", "wb") as out:
            out.write(HEAD + b"".join(struct.pack("<II", c, END) for c in sorted(self.cams)))
        for cam, days in self.cams.items():
            cdir = "%s/%d" % (root, cam)
            os.makedirs(cdir, mode=0o700)
            with open(cdir + "/record.cfg", "wb") as out:
                out.write(HEAD + b"".join(struct.pack("<12sII", str(d).encode(), 1, END) for d in sorted(days)))
            for d, files in days.items():
                ddir = "%s/%d" % (cdir, d)
                os.makedirs(ddir, mode=0o700)
                entries = b""
                for f in files:
                    first = f.recs[0]
                    entries += struct.pack("<QIIIIII", first.ts, f.num, f.t0, f.t1, f.valid, 0, END)
                    with open("%s/%d.event" % (ddir, f.num), "wb") as out:
                        out.write(HEAD + b"".join(r.pack() for r in f.recs))
                    with open("%s/%d.data" % (ddir, f.num), "wb") as out:
                        out.write(b"$" * 64)
                with open(ddir + "/record.cfg", "wb") as out:
                    out.write(HEAD + entries)


def build():
    tr = Tree()
    h = lambda d, hh, mm=0, ss=0: local(2024, 10, d, hh, mm, ss)
    # Camera 0, Saturday 26th: a morning file of alarms and customs with a
    # timing session and its slices.
    recs, t = [], h(26, 8, 0, 5)
    timing = tr.eid(t)
    recs.append(Rec(timing, 1, 1, t, sign=1))
    for k in range(14):
        t = h(26, 8, 2 + k * 4)
        sign = 8 if k % 4 == 3 else 2
        e = tr.eid(t)
        recs.append(Rec(e, 1, 1, t, sign=sign, stream=k % 2))
        if k % 3 == 0:
            recs.append(Rec(tr.eid(t + 20), 0, 2, t + 20, sign=1, dur=60))
        recs.append(Rec(e, 0, 1, t + 90, sign=sign, stream=k % 2))
    tr.file(0, h(26, 8), h(26, 9), recs)
    # A deleted data file: its events are gone with it.
    t = h(26, 9, 15)
    e = tr.eid(t)
    tr.file(0, h(26, 9, 10), h(26, 9, 40), [Rec(e, 1, 1, t, sign=2), Rec(e, 0, 1, t + 30, sign=2)], valid=0)
    # Alarms, one running on into the next file; overlapping events.
    recs = []
    for k in range(8):
        t = h(26, 10, 1 + k * 3)
        e = tr.eid(t)
        recs += [Rec(e, 1, 1, t, sign=2 if k != 5 else 8), Rec(e, 0, 1, t + 200, sign=2 if k != 5 else 8)]
    recs.sort(key=lambda r: r.time)
    t = h(26, 10, 29)
    running = tr.eid(t)
    recs.append(Rec(running, 1, 1, t, sign=2))
    tr.file(0, h(26, 10), h(26, 10, 30), recs, default_stop=False)
    # The next file: the running alarm's continuation and stop, a deleted
    # alarm (its stop stays valid), a deleted slice and a break marker.
    t = h(26, 10, 31)
    deleted = tr.eid(t + 10)
    tr.file(0, h(26, 10, 30), h(26, 11), [
        Rec(running, 2, 1, h(26, 10, 30), sign=2), Rec(running, 0, 1, t, sign=2),
        Rec(deleted, 1, 1, t + 10, sign=2, valid=0), Rec(deleted, 0, 1, t + 50, sign=2),
        Rec(tr.eid(t + 60), 0, 2, t + 60, sign=1, dur=30), Rec(tr.eid(t + 70), 0, 2, t + 70, sign=1, valid=0),
        Rec(tr.eid(t + 80), 0, 2, t + 80, sign=1), Rec(0, 0, 2, t + 90, sign=0xFFFFFFFF),
        Rec(tr.eid(t + 100), 0, 2, t + 100, sign=1)], default_start=False)
    # An imported MP4 clip with a day entry of its own.
    t = h(26, 11, 30)
    tr.file(0, t, t + 30, [Rec(t << 32 | 2, 0, 3, t, sign=2, dur=30500, name="clip")],
            default_start=False, default_stop=False)
    # The last file of the day: an alarm stopping on the next day.
    t = h(26, 23, 55)
    late = tr.eid(t)
    tr.file(0, h(26, 23, 50), h(26, 23, 59, 59), [Rec(late, 1, 1, t, sign=2)], default_stop=False)
    # Sunday 27th, 25 hours: the late alarm's stop, the repeated hour, and
    # an evening of customs and slices.
    recs = [Rec(late, 2, 1, h(27, 0), sign=2), Rec(late, 0, 1, h(27, 0, 0, 40), sign=2)]
    for k in range(6):
        t = local(2024, 10, 27, 2, 10 + k * 8, 0, dst=1 if k < 3 else 0)
        e = tr.eid(t)
        recs += [Rec(e, 1, 1, t, sign=8, stream=1), Rec(e, 0, 1, t + 100, sign=8, stream=1)]
    tr.file(0, h(27, 0), local(2024, 10, 27, 2, 59, 59, dst=0), recs, default_start=False)
    recs = []
    t = h(27, 22, 0, 5)
    timing2 = tr.eid(t)
    recs.append(Rec(timing2, 1, 1, t, sign=1))
    for k in range(10):
        t = h(27, 22, 5 + k * 5)
        recs.append(Rec(tr.eid(t), 0, 2, t, sign=1, dur=300))
        e = tr.eid(t + 30)
        recs += [Rec(e, 1, 1, t + 30, sign=2), Rec(e, 0, 1, t + 45, sign=2)]
    recs.append(Rec(timing2, 0, 1, h(27, 23, 30), sign=1))
    tr.file(0, h(27, 22), h(27, 23, 59, 59), recs)
    # Monday 28th: a short morning.
    recs = []
    for k in range(5):
        t = h(28, 7, 5 + k * 7)
        e = tr.eid(t)
        recs += [Rec(e, 1, 1, t, sign=2), Rec(e, 0, 1, t + 30, sign=2)]
    tr.file(0, h(28, 7), h(28, 8), recs)
    # Camera 1: both streams over two days.
    for d in (26, 27):
        recs = []
        for k in range(12):
            t = h(d, 14, 3 + k * 4)
            e = tr.eid(t)
            recs += [Rec(e, 1, 1, t, sign=2, stream=k % 2), Rec(e, 0, 1, t + 60, sign=2, stream=k % 2)]
        tr.file(1, h(d, 14), h(d, 15), recs)
    return tr


# ---- the model of the selection rules ----

def default_stop(r):
    return r.eid == 0 and r.flag == 0


def passes(sel, r):
    return (sel["stream"] < 0 or r.stream == sel["stream"]) and (sel["sign"] == -1 or r.sign == sel["sign"])


def countable(kind, r):
    if r.eid == 0:
        return False
    session = r.flag == 1 and r.kind == 1
    clip = r.kind == 3
    describe = r.kind == 2 and r.flag == 0
    return {1: session or clip, 2: describe or clip, 0: session or clip or describe}[kind]


def new_item(sel, r):
    it = dict(eid=r.eid, pos=r.pos, startTs=r.ts, stopTs=0, cam=sel["cam"], stream=r.stream, sign=r.sign,
              property=r.prop, start=r.time, stop=0, kind=r.kind, name=r.name[:23])
    if r.kind == 3:
        it["stopTs"], it["stop"] = r.ts + r.dur, r.time + r.dur // 1000
    return it


def close(sel, stop):
    for it in reversed(sel["items"]):
        if stop.eid != 0:
            if it["eid"] == stop.eid:
                it["stopTs"], it["stop"] = stop.ts, stop.time
                sel["added"] += 1
                return
        elif it["stop"] == 0:
            it["stopTs"], it["stop"] = stop.ts, stop.time
            sel["added"] += 1


def describe_considered(sel, r):
    if r.flag > 1:
        return False, False
    match = r.kind in (2, 3) and passes(sel, r)
    marker = default_stop(r) or (match and not r.valid) or (r.kind == 2 and r.sign == 0xFFFFFFFF and r.flag == 0)
    return marker or (match and (r.flag == 1 or r.eid != 0)), marker


def forward_record(sel, r):
    kind = sel["kind"]
    if kind == 2:
        ok, marker = describe_considered(sel, r)
        if not ok:
            return
        if not marker and countable(2, r):
            sel["counter"] += 1
        if sel["counter"] <= sel["skip"]:
            return
        if sel["items"] and sel["items"][-1]["pos"] and sel["items"][-1]["stop"] == 0:
            sel["items"][-1]["stopTs"], sel["items"][-1]["stop"] = r.ts, r.time
        it = new_item(sel, r)
        if marker:
            it["eid"] = 0
        sel["items"].append(it)
        sel["added"] += 1 if it["eid"] else 0
    else:
        if r.flag > 1:
            return
        stop = default_stop(r)
        if kind == 1:
            ok = stop or (r.valid and passes(sel, r) and r.kind in (1, 3))
        else:
            ok = stop or (r.valid and r.eid != 0 and (sel["stream"] < 0 or r.stream == sel["stream"]))
        if not ok:
            return
        if countable(kind, r):
            sel["counter"] += 1
        if sel["counter"] <= sel["skip"]:
            return
        if stop or (r.flag == 0 and r.kind == 1):
            close(sel, r)
        elif r.flag == 1 or r.kind in (2, 3):
            if kind == 0 and r.kind == 2:
                for it in reversed(sel["items"]):
                    if it["kind"] == 2 and it["stop"] == 0:
                        it["stopTs"], it["stop"] = r.ts, r.time
                        sel["added"] += 1
                        break
            sel["items"].append(new_item(sel, r))
    if sel["added"] >= sel["wanted"]:
        sel["done"] = True


def reverse_describe_file(sel, recs):
    for r in reversed(recs):
        if sel["done"]:
            return
        ok, marker = describe_considered(sel, r)
        if not ok:
            continue
        if not marker and countable(2, r):
            sel["counter"] += 1
        if sel["counter"] < sel["skip"] or (sel["counter"] == sel["skip"] and not marker):
            continue
        newer = sel["items"][-1] if sel["items"] else None
        it = new_item(sel, r)
        if marker:
            it["eid"] = 0
        if newer and it["pos"] and it["stop"] == 0:
            it["stopTs"], it["stop"] = newer["startTs"], newer["start"]
        sel["items"].append(it)
        sel["added"] += 1 if it["eid"] else 0
        if sel["added"] > sel["wanted"]:
            sel["done"] = True


def reverse_file(sel, recs, stops):
    data = sel["kind"] == 0

    def is_stop(r):
        return default_stop(r) or (r.valid and r.eid and r.flag == 0 and r.kind == 1 and (data or passes(sel, r)))

    def is_start(r):
        if not r.valid or not r.eid or r.flag > 1:
            return False
        if data:
            return r.flag == 1 or r.kind in (2, 3)
        return ((r.flag == 1 and r.kind == 1) or r.kind == 3) and passes(sel, r)

    stops[:0] = [r for r in recs if is_stop(r)]
    for r in reversed(recs):
        if sel["done"]:
            return
        if not is_start(r):
            continue
        if not stops and (r.kind == 1 if data else r.kind != 3):
            continue
        if countable(sel["kind"], r):
            sel["counter"] += 1
        if sel["counter"] <= sel["skip"]:
            for i in range(len(stops) - 1, -1, -1):
                if stops[i].eid == r.eid:
                    del stops[i]
                    break
            continue
        it = new_item(sel, r)
        if r.kind == 3:
            sel["added"] += 1
        elif data and r.kind == 2:
            newer = next((x for x in reversed(sel["items"]) if x["kind"] == 2), None)
            if newer:
                it["stopTs"], it["stop"] = newer["startTs"], newer["start"]
                sel["added"] += 1
            else:
                d = next((s for s in stops if s.eid == 0), None)
                if d and d.time >= r.time:
                    it["stopTs"], it["stop"] = d.ts, d.time
                    sel["added"] += 1
        else:
            s = next((s for s in stops if (s.eid == r.eid or s.eid == 0) and s.time >= r.time), None)
            if s is None:
                continue
            it["stopTs"], it["stop"] = s.ts, s.time
            if s.eid:
                stops.remove(s)
            sel["added"] += 1
        sel["items"].append(it)
        if len(stops) % 100 == 0:
            first = next((i for i, s in enumerate(stops) if s.eid == 0), len(stops))
            stops[:] = stops[:first] + [s for s in stops[first:] if s.eid == 0]
        if sel["added"] >= sel["wanted"]:
            sel["done"] = True


def days_in_range(tr, cam, start, stop, reverse=False):
    days = sorted(d for d in tr.cams.get(cam, {}) if day_num(start) <= d <= day_num(stop))
    return list(reversed(days)) if reverse else days


def files_meeting(tr, cam, d, start, stop):
    return [f for f in tr.cams[cam][d] if f.valid and f.t1 >= start and f.t0 <= stop]


def model_page(tr, cam, kind, mode, start, stop, size, index, stream=-1, sign=-1):
    sel = dict(cam=cam, kind=kind, stream=stream, sign=sign, skip=size * index, wanted=size or PAGE_MAX,
               counter=0, added=0, items=[], done=False)
    for d in days_in_range(tr, cam, start, stop, reverse=mode == 1):
        files = files_meeting(tr, cam, d, start, stop)
        stops = []
        for f in (reversed(files) if mode == 1 else files):
            if sel["done"]:
                break
            if mode == 0:
                for r in f.recs:
                    if sel["done"]:
                        break
                    forward_record(sel, r)
            elif kind == 2:
                reverse_describe_file(sel, f.recs)
            else:
                reverse_file(sel, f.recs, stops)
        if sel["done"]:
            break
    return sel["items"]


def model_count(tr, cam, kind, start, stop, stream=-1, sign=-1):
    sel = dict(stream=stream, sign=sign)
    n = 0
    for d in days_in_range(tr, cam, start, stop):
        for f in files_meeting(tr, cam, d, start, stop):
            for r in f.recs:
                if r.valid and r.flag < 2 and passes(sel, r) and countable(kind, r):
                    if kind == 2 and describe_considered(sel, r)[1]:
                        continue
                    n += 1
    return [dict(count=n)]


def model_axis(tr, cam, start, stop):
    spans = []
    for d in days_in_range(tr, cam, start, stop):
        span = None
        for f in tr.cams[cam][d]:
            if not f.valid:
                if span:
                    spans.append(span)
                span = None
            elif f.t1 >= start and f.t0 <= stop:
                span = [span[0] if span else max(start, f.t0), min(f.t1, stop)]
        if span:
            spans.append(span)
    return [dict(start=a, stop=b) for a, b in spans]


def as_lines(items):
    out = []
    for it in items:
        it = dict(it)
        for k in ("eid", "pos", "startTs", "stopTs"):
            if k in it:
                it[k] = str(it[k])
        out.append(json.dumps(it))
    return "\n".join(out) + ("\n" if out else "")


def day_sums(root):
    """md5 of every day index and event file: selections change none."""
    sums = {}
    for d, _, names in os.walk(root):
        for n in names:
            if n.endswith(".event") or (n == "record.cfg" and os.path.basename(d).startswith("2")):
                with open(os.path.join(d, n), "rb") as f:
                    sums[os.path.join(d, n)] = hashlib.md5(f.read()).hexdigest()
    return sums


def main():
    tool, work = sys.argv[1], sys.argv[2]
    tr = build()
    base = work + "/base"
    os.makedirs(base, mode=0o700)
    tr.write(base + "/record")
    before = day_sums(base + "/record")
    whole = (local(2024, 10, 26), local(2024, 10, 28, 23, 59, 59))
    part = (local(2024, 10, 26, 10, 15), local(2024, 10, 27, 2, 30, 0, dst=0))
    cases = []
    for rng_name, (a, b) in (("whole", whole), ("part", part)):
        for mode in (0, 1):
            for size, index in ((0, 0), (10, 2), (500, 0)):
                tag = "%s mode %d page %d/%d" % (rng_name, mode, size, index)
                for kind, name in ((1, "event"), (2, "describe"), (0, "data")):
                    cases.append(("%s %s" % (name, tag), [name, "0", str(mode), str(a), str(b), str(size), str(index)],
                                  model_page(tr, 0, kind, mode, a, b, size, index)))
                for stream, sign in ((-1, 2), (-1, 8), (1, 8), (0, 2)):
                    cases.append(("eventex %d/%d %s" % (stream, sign, tag),
                                  ["eventex", "0", str(mode), str(a), str(b), str(size), str(index), str(stream),
                                   str(sign)], model_page(tr, 0, 1, mode, a, b, size, index, stream, sign)))
                for stream, sign in ((-1, 1), (0, -1)):
                    cases.append(("describeex %d/%d %s" % (stream, sign, tag),
                                  ["describeex", "0", str(mode), str(a), str(b), str(size), str(index), str(stream),
                                   str(sign)], model_page(tr, 0, 2, mode, a, b, size, index, stream, sign)))
        for kind, name in ((1, "count-event"), (2, "count-describe")):
            cases.append(("%s %s" % (name, rng_name), [name, "0", "0", str(a), str(b), "0", "0"],
                          model_count(tr, 0, kind, a, b)))
        cases.append(("count-eventex 1/8 %s" % rng_name, ["count-eventex", "0", "0", str(a), str(b), "0", "0", "1",
                                                           "8"], model_count(tr, 0, 1, a, b, 1, 8)))
        cases.append(("timeaxis %s" % rng_name, ["timeaxis", "0", "0", str(a), str(b), "0", "0"],
                      model_axis(tr, 0, a, b)))
    for cam in (0, 1):
        cases.append(("camera %d stream 1" % cam, ["eventex", str(cam), "1", str(whole[0]), str(whole[1]), "0", "0",
                                                  "1", "2"], model_page(tr, cam, 1, 1, whole[0], whole[1], 0, 0, 1, 2)))
        cases.append(("calendar %d" % cam, ["calendar", str(cam), "0", str(whole[0]), str(whole[1]), "0", "0"],
                      [dict(day=str(d)) for d in sorted(tr.cams[cam])]))
    # One run of the tool answers every case, each answer ending in "--".
    run = subprocess.run([tool, base, "-"], input="".join(" ".join(c[1]) + "\n" for c in cases),
                         capture_output=True, text=True)
    answers = run.stdout.split("--\n")
    if run.returncode != 0 or len(answers) != len(cases) + 1:
        print("tool failed: rc %d, %d answers\n%s" % (run.returncode, len(answers) - 1, run.stderr[:2000]))
        return 1
    failed = 0
    for i, (what, args, expect) in enumerate(cases):
        exp_path, got_path = "%s/exp%d.json" % (work, i), "%s/got%d.json" % (work, i)
        with open(exp_path, "w") as f:
            f.write(as_lines(expect))
        with open(got_path, "w") as f:
            f.write(answers[i])
        same = subprocess.run(["jq", "-n", "--slurpfile", "a", got_path, "--slurpfile", "b", exp_path, "$a == $b"],
                              capture_output=True, text=True)
        if same.stdout.strip() != "true":
            failed += 1
            print("MISMATCH %s (%d expected)\n expected: %s\n got: %s" % (
                what, len(expect), as_lines(expect)[:3000], answers[i][:3000]))
    if day_sums(base + "/record") != before:
        failed += 1
        print("the tree's day indexes or event files changed")
    nonempty = sum(1 for c in cases if c[2])
    print("cases %d nonempty %d failed %d" % (len(cases), nonempty, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
