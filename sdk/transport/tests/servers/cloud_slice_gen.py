#!/usr/bin/env python3
"""Cloud slices of a clip, as a device's slicer uploads them.

  cloud_slice_gen.py --clip CLIP --out DIR [--name NAME] [--slice-size N]
                     [--start EPOCH] [--ext]

Takes the H.264 video (and the AAC audio, when the clip has some) of CLIP
with ffmpeg and cuts it, frame by frame in time order, into record packets:
'$', type (0x00 video, 0x20 audio), u16 big-endian length of what follows
the 4-byte head; flags (bit 7 last packet of the frame, bit 6 not the first,
bit 5 a later packet not starting with a 4-byte start code, bits 0-4 frame type: video 1 for
a key frame else 0, audio 1), extension byte (0x81 with --ext: a 32-bit
description offset, 0, follows the sequence; else 0), u16 sequence per
medium (the first packet of each is 1); a first packet then carries frame length, time low (ms since the
day base), time high (day base, s); then at most 1400 payload bytes.

Packets fill slices of one fixed size: width x height x 4 rounded up to a
multiple of 8192, at least 524288 (--slice-size overrides). A packet goes
into the current slice only while the slice can still take it and an index
with one more entry (length + packet + 12 x entries + 20 <= size); else the
slice ends first. A key frame adds an index entry (slice offset of its first
packet, taken after a slice end its first packet causes) unless the slice's
last entry is less than 1000 ms before it. A slice ends with the index block
"idex", u32 count, count x (stamp ms, time s, offset), all big-endian, and
zero filler to the slice size.

Writes DIR/NAME_1, NAME_2, ... (default name "event") and DIR/NAME.json:
{"slice_size", "video_type", "video_width", "video_height", "audio_type",
"sample_rate", "channel", "audio_depth", "slices": [{"file", "indexpos",
"indexsize", "starttime", "startstamp", "endtime", "endstamp"}],
"video_frames", "audio_frames", "key_frames"}, and the source frames as
DIR/NAME.video (H.264 access units, each starting with its delimiter, back
to back) with DIR/NAME.video.txt (one line per frame: length, key flag, time
high, time low), the same for audio (.audio: ADTS frames).
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

PIECE = 1400
SLICE_MIN = 0x80000
SLICE_ALIGN = 8192
KEY_GAP_MS = 1000
VIDEO_H264 = 10101
AUDIO_AAC = 40100


def run(cmd):
    r = subprocess.run(cmd, capture_output=True)
    if r.returncode != 0:
        sys.exit("error: %s: %s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    return r.stdout


def probe(clip):
    out = run(["ffprobe", "-v", "error", "-show_entries",
               "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels",
               "-of", "json", clip])
    return json.loads(out)["streams"]


def access_units(data):
    """Splits an Annex B stream with access unit delimiters at each one."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        nal = i + 3
        if nal < len(data) and data[nal] & 0x1F == 9:
            starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b"\x00\x00\x01", nal)
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        units.append(data[s:e])
    return units


def is_key(unit):
    i = unit.find(b"\x00\x00\x01")
    while i >= 0:
        if i + 3 < len(unit) and unit[i + 3] & 0x1F == 5:
            return True
        i = unit.find(b"\x00\x00\x01", i + 3)
    return False


def adts_frames(data):
    frames = []
    pos = 0
    while pos + 7 <= len(data):
        if data[pos] != 0xFF or data[pos + 1] & 0xF0 != 0xF0:
            sys.exit("error: no ADTS frame at %d" % pos)
        n = ((data[pos + 3] & 0x03) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        if n < 7 or pos + n > len(data):
            sys.exit("error: ADTS frame at %d runs past the end" % pos)
        frames.append(data[pos:pos + n])
        pos += n
    return frames


def starts_nal(piece):
    return piece.startswith(b"\x00\x00\x00\x01")


class Slicer:
    def __init__(self, size, ext):
        self.size = size
        self.ext = ext
        self.buf = bytearray()
        self.entries = []  # (stamp, time, offset)
        self.start = None
        self.end = None
        self.slices = []   # (bytes, info)

    def exceed(self, n):
        return self.size < len(self.buf) + n + 12 * len(self.entries) + 8 + 12

    def end_slice(self):
        if not self.buf:
            return
        index_pos = len(self.buf)
        block = b"idex" + struct.pack(">I", len(self.entries))
        block += b"".join(struct.pack(">III", *e) for e in self.entries)
        body = bytes(self.buf) + block
        if len(body) > self.size:
            sys.exit("error: slice overflow")
        body += bytes(self.size - len(body))
        info = {"indexpos": index_pos, "indexsize": len(block),
                "starttime": self.start[0], "startstamp": self.start[1],
                "endtime": self.end[0], "endstamp": self.end[1]}
        self.slices.append((body, info))
        self.buf = bytearray()
        self.entries = []
        self.start = self.end = None

    def note_pair(self, time_s, stamp):
        if self.start is None:
            self.start = self.end = (time_s, stamp)
        elif time_s > self.end[0] or stamp > self.end[1]:
            self.end = (time_s, stamp)

    def note_key(self, time_s, stamp):
        at = time_s * 1000 + stamp
        if self.entries:
            last = self.entries[-1]
            if 0 <= at - (last[1] * 1000 + last[0]) < KEY_GAP_MS:
                return
        self.entries.append((stamp, time_s, len(self.buf)))

    def add(self, packet, time_s, stamp):
        if self.exceed(len(packet)):
            self.end_slice()
            if self.exceed(len(packet)):
                sys.exit("error: packet larger than a slice")
        self.note_pair(time_s, stamp)
        self.buf += packet


def packets(kind, frame, ftype, seq, time_s, stamp, ext):
    """The record packets of one frame; returns them and the next sequence."""
    out = []
    pieces = [frame[i:i + PIECE] for i in range(0, len(frame), PIECE)] or [b""]
    for k, piece in enumerate(pieces):
        first, last = k == 0, k == len(pieces) - 1
        flags = ftype & 0x1F
        if last:
            flags |= 0x80
        if not first:
            flags |= 0x40
            if not starts_nal(piece):
                flags |= 0x20
        head = struct.pack(">BBH", flags, 0x81 if ext else 0, seq)
        if ext:
            head += struct.pack(">I", 0)
        if first:
            head += struct.pack(">III", len(frame), stamp, time_s)
        body = head + piece
        out.append(struct.pack(">cBH", b"$", kind, len(body)) + body)
        seq = (seq + 1) & 0xFFFF
    return out, seq


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clip", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--name", default="event")
    ap.add_argument("--slice-size", type=int, default=0)
    ap.add_argument("--start", type=int, default=1700000000)
    ap.add_argument("--ext", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    streams = probe(a.clip)
    v = next((s for s in streams if s.get("codec_type") == "video"), None)
    au = next((s for s in streams if s.get("codec_type") == "audio"), None)
    if v is None or v.get("codec_name") != "h264":
        sys.exit("error: the clip needs H.264 video")
    if au is not None and au.get("codec_name") != "aac":
        au = None
    num, den = (int(x) for x in v["r_frame_rate"].split("/"))
    with tempfile.TemporaryDirectory() as tmp:
        h264 = os.path.join(tmp, "v.h264")
        run(["ffmpeg", "-v", "error", "-y", "-i", a.clip, "-map", "0:v:0", "-c:v", "copy",
             "-bsf:v", "h264_mp4toannexb,h264_metadata=aud=insert", "-f", "h264", h264])
        with open(h264, "rb") as f:
            units = access_units(f.read())
        aframes = []
        if au is not None:
            aac = os.path.join(tmp, "a.aac")
            run(["ffmpeg", "-v", "error", "-y", "-i", a.clip, "-map", "0:a:0", "-c:a", "copy", "-f", "adts", aac])
            with open(aac, "rb") as f:
                aframes = adts_frames(f.read())
    if not units:
        sys.exit("error: no video frames")
    base = a.start - a.start % 86400
    ms0 = (a.start - base) * 1000
    events = []  # (ms, order, kind, frame, ftype)
    for i, u in enumerate(units):
        events.append((ms0 + i * 1000 * den // num, 0, 0x00, u, 1 if is_key(u) else 0))
    rate = int(au["sample_rate"]) if au is not None else 0
    for j, f in enumerate(aframes):
        events.append((ms0 + j * 1024 * 1000 // rate, 1, 0x20, f, 1))
    events.sort(key=lambda e: (e[0], e[1]))
    w, h = int(v["width"]), int(v["height"])
    size = a.slice_size or max(SLICE_MIN, (w * h * 4 + SLICE_ALIGN - 1) // SLICE_ALIGN * SLICE_ALIGN)
    sl = Slicer(size, a.ext)
    seqs = {0x00: 1, 0x20: 1}
    keys = 0
    for ms, _, kind, frame, ftype in events:
        time_s, stamp = base + ms // 86400000 * 86400, ms % 86400000
        pk, seqs[kind] = packets(kind, frame, ftype, seqs[kind], time_s, stamp, a.ext)
        if kind == 0x00 and ftype == 1:
            keys += 1
            if sl.exceed(len(pk[0])):
                sl.end_slice()
            sl.note_key(time_s, stamp)
        for p in pk:
            sl.add(p, time_s, stamp)
    sl.end_slice()
    infos = []
    for i, (body, info) in enumerate(sl.slices):
        name = "%s_%d" % (a.name, i + 1)
        with open(os.path.join(a.out, name), "wb") as f:
            f.write(body)
        info["file"] = name
        infos.append(info)
    for suffix, kind in ((".video", 0x00), (".audio", 0x20)):
        sel = [e for e in events if e[2] == kind]
        with open(os.path.join(a.out, a.name + suffix), "wb") as f:
            f.write(b"".join(e[3] for e in sel))
        with open(os.path.join(a.out, a.name + suffix + ".txt"), "w") as f:
            for ms, _, _, frame, ftype in sel:
                f.write("%d %d %d %d\n" % (len(frame), ftype, base + ms // 86400000 * 86400, ms % 86400000))
    manifest = {"slice_size": size, "video_type": VIDEO_H264, "video_width": w, "video_height": h,
                "audio_type": AUDIO_AAC if aframes else 0, "sample_rate": rate,
                "channel": int(au["channels"]) if au is not None else 0, "audio_depth": 16 if aframes else 0,
                "slices": infos, "video_frames": len(units), "audio_frames": len(aframes), "key_frames": keys}
    with open(os.path.join(a.out, a.name + ".json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print(json.dumps({"slices": len(infos), "slice_size": size, "video_frames": len(units),
                      "audio_frames": len(aframes)}))


if __name__ == "__main__":
    main()
