#!/usr/bin/env python3
"""Turns an H.264 Annex B clip into an older-format cloud event for tests.

  cbmt_event_gen.py --in clip.h264 --out DIR --eid EID [--file-size 65536]
                    [--fps 25] [--mtu 1400] [--audio] [--csrc N] [--ext]
                    [--host localhost] [--path /cloud/]

The event's byte space is the media stream ('$', channel, big-endian length,
one RTP packet: channel 0 H.264 as single NAL units or FU-A fragments with
the marker bit on the last packet of each access unit, channel 2 one audio
frame each) followed by the index block ("idex", big-endian count, then
per key frame its play time in ms and the byte position of its first
packet). The byte space is cut into files of --file-size bytes (the last one
zero-filled) named "<n>_<eid>.bin", n from 1, written into DIR (the --serve
folder of tls_upload_service.py). Zero bytes are put before the index when
it would straddle two files, since the index is fetched from the last file.

Also written: DIR/<eid>.event (the whole byte space), DIR/<eid>.json (the
event description as the cloud server answers it, without "status") and, on
standard output, {"frames":N,"keys":K,"index_size":P,"file_num":F,...}.
"""
import argparse
import json
import os
import struct
import sys

BLOCK = 8192
RTP_MAX = 1500


def nal_units(data):
    """The NAL units of an Annex B stream, without start codes."""
    out, i, n = [], 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while e > s and data[e - 1] == 0:  # a four-byte start code's leading zero
            e -= 1
        if e > s:
            out.append(data[s:e])
    return out


def access_units(nals):
    """Groups NAL units into access units (one picture each)."""
    aus, cur, has_vcl = [], [], False
    for u in nals:
        t = u[0] & 0x1F
        first_mb_zero = t in (1, 5) and len(u) > 1 and (u[1] & 0x80) != 0
        if cur and ((t in (6, 7, 8, 9) and has_vcl) or (t in (1, 5) and has_vcl and first_mb_zero)):
            aus.append(cur)
            cur, has_vcl = [], False
        cur.append(u)
        has_vcl = has_vcl or t in (1, 5)
    if cur:
        aus.append(cur)
    return aus


class Rtp:
    def __init__(self, csrc, ext):
        self.seq = 0
        self.csrc = csrc
        self.ext = ext

    def packet(self, payload, ts, marker, pt=96):
        b0 = 0x80 | (0x10 if self.ext else 0) | self.csrc
        head = struct.pack(">BBHII", b0, (0x80 if marker else 0) | pt, self.seq & 0xFFFF, ts & 0xFFFFFFFF, 0x1234)
        head += b"".join(struct.pack(">I", 0x1000 + k) for k in range(self.csrc))
        if self.ext:
            head += struct.pack(">HH", 0xBEDE, 1) + b"\x00\x00\x00\x00"
        self.seq += 1
        return head + payload


def dollar(channel, rtp):
    assert 13 <= len(rtp) <= RTP_MAX
    return b"$" + bytes([channel]) + struct.pack(">H", len(rtp)) + rtp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--in", dest="inp", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--eid", required=True)
    ap.add_argument("--file-size", type=int, default=65536)
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--mtu", type=int, default=1400)
    ap.add_argument("--audio", action="store_true")
    ap.add_argument("--csrc", type=int, default=0)
    ap.add_argument("--ext", action="store_true")
    ap.add_argument("--host", default="localhost")
    ap.add_argument("--path", default="/cloud/")
    a = ap.parse_args()
    if a.file_size <= 0 or a.file_size % BLOCK:
        sys.exit("file size must be a multiple of 8192")
    with open(a.inp, "rb") as f:
        aus = access_units(nal_units(f.read()))
    rtp = Rtp(a.csrc, a.ext)
    hdr = 12 + 4 * a.csrc + (8 if a.ext else 0)
    room = min(a.mtu, RTP_MAX) - hdr
    media = bytearray()
    index = []
    keys = 0
    for n, au in enumerate(aus):
        ts = n * 90000 // a.fps
        ms = n * 1000 // a.fps
        if any((u[0] & 0x1F) == 5 for u in au):
            keys += 1
            index.append((ms, len(media)))
        pkts = []
        for u in au:
            if len(u) <= room:
                pkts.append(u)
                continue
            ind = (u[0] & 0xE0) | 28
            body, off = u[1:], 0
            step = room - 2
            while off < len(body):
                part = body[off:off + step]
                fu = (u[0] & 0x1F) | (0x80 if off == 0 else 0) | (0x40 if off + step >= len(body) else 0)
                pkts.append(bytes([ind, fu]) + part)
                off += step
        for k, p in enumerate(pkts):
            media += dollar(0, rtp.packet(p, ts, k == len(pkts) - 1))
        if a.audio:
            frame = bytes((n + k) & 0xFF for k in range(160))
            media += dollar(2, rtp.packet(frame, n * 8000 // a.fps, True, pt=8))
    fs = a.file_size
    block = b"idex" + struct.pack(">I", len(index)) + b"".join(struct.pack(">II", t, p) for t, p in index)
    if len(block) > fs:
        sys.exit("index larger than a file")
    pos = len(media)
    if pos // fs != (pos + len(block) - 1) // fs:
        pos = (pos // fs + 1) * fs
    space = bytes(media) + bytes(pos - len(media)) + block
    num = (len(space) + fs - 1) // fs
    space += bytes(num * fs - len(space))
    os.makedirs(a.out, exist_ok=True)
    names = []
    for k in range(num):
        name = "%d_%s.bin" % (k + 1, a.eid)
        names.append(name)
        with open(os.path.join(a.out, name), "wb") as f:
            f.write(space[k * fs:(k + 1) * fs])
    with open(os.path.join(a.out, a.eid + ".event"), "wb") as f:
        f.write(space)
    des = {"file_num": num, "file_size": fs, "index_size": pos, "audio_type": 1 if a.audio else 0,
           "video_type": 1, "sample_rate": 8000, "video_width": 320, "channel": 1, "audio_depth": 16,
           "video_height": 240, "path": a.path,
           "token": [{"name": n, "Host": a.host, "headers": "X-Cbmt-Token: tok%d\nX-Cbmt-Sign: s%d\n" % (k + 1, k + 1)}
                     for k, n in enumerate(names)]}
    with open(os.path.join(a.out, a.eid + ".json"), "w") as f:
        json.dump(des, f)
    print(json.dumps({"frames": len(aus), "keys": keys, "index_size": pos, "file_num": num, "file_size": fs,
                      "media_len": len(media), "index": index}))


if __name__ == "__main__":
    main()
