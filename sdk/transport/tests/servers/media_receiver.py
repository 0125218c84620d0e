#!/usr/bin/env python3
"""Media receiver of the test peer, written from the media packet tables.

A media packet is one tunnel data message (all fields big-endian):

  0  u16 tunnel type 0x1000        2  u16 tunnel length (whole message)
  4  u16 class 0x1000              6  u16 service id    8  u16 channel id
  10 "$"   11 u8 media type (0x00 video, 0x20 audio; 200 and up: control)
  12 u16 media length: bytes from offset 14 to the end of the payload
  14 u8 flags: 0x80 last fragment, 0x40 not the first fragment,
     0x20 the NAL unit goes on, low five bits the NAL type (5 = IDR)
  15 u8 reserved   16 u16 sequence number
  first fragment only (flag 0x40 clear): 18 u32 frame length, 22 u32 timestamp,
     and on a kind-2 channel 26 u32 day word
  then the payload and "#".
End markers: 16 bytes, media length 1, flags 1 complete / 0 error, then "#".

Frames are put back together per media type; a packet that does not add up,
a fragment without its frame or a frame left short is a loss: the frame is
given up and video waits for the next IDR. H.264 frames are written from the
first IDR on (the payload carries its start codes), audio frames as they come
(ADTS heads included).

  media_receiver.py --in FILE | --connect PORT [--kind 1|2] [--out DIR]
                    [--drop N,...] [--corrupt N,...] [--stop-after N [--pause S]]
                    [--pieces]
      reads concatenated tunnel messages from a file or from 127.0.0.1:PORT
      until it closes, writes DIR/live.h264 and DIR/live.aac, prints one JSON
      summary line. N counts media packets (end markers included) from 0; a
      reader that stops after N packets pauses S seconds before it goes on.

Tunnel peers import MediaReceiver and feed it each data message; dropping,
corrupting and stopping (a reader that stops reading) are rules on it.
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import time

VIDEO = 0x00
AUDIO = 0x20
F_LAST = 0x80
F_FOLLOW = 0x40
F_CONT = 0x20
NAL_IDR = 5
PIECE_MAX = 1400


class MediaReceiver:
    def __init__(self, kind=2, out_dir=None, drop=(), corrupt=(), stop_after=None,
                 h264_name="live.h264", aac_name="live.aac", md5=False, stamps=False, log=False):
        self.kind = kind
        # With stamps: [MD5 hex, CLOCK_MONOTONIC ns] of each video frame put
        # back together, and the media bytes taken (latency and rate figures).
        self.times = [] if stamps else None
        self.bytes = 0
        self.log = [] if log else None  # [timestamp, idr] of every whole video frame, written or not
        self.md5 = {VIDEO: [], AUDIO: []} if md5 else None  # per frame, in order
        self.drop = set(drop)
        self.corrupt = set(corrupt)
        self.stop_after = stop_after
        self.count = 0             # media packets seen (before drop rules)
        self.frames = {VIDEO: 0, AUDIO: 0}
        self.idr_frames = 0
        self.losses = {VIDEO: 0, AUDIO: 0}
        self.dropped = 0
        self.ends = []             # (media type, flags) of end markers
        self.pieces = []           # (media type, payload length, flags) per data packet
        self.need_idr = True       # nothing written before the first IDR
        self.asm = {VIDEO: None, AUDIO: None}
        self.out = {}
        if out_dir is not None:
            os.makedirs(out_dir, exist_ok=True)
            self.out[VIDEO] = open(os.path.join(out_dir, h264_name), "wb")
            self.out[AUDIO] = open(os.path.join(out_dir, aac_name), "wb")

    def close(self):
        for f in self.out.values():
            f.close()
        self.out = {}

    def reading(self):
        """False once the reader should stop reading its socket."""
        return self.stop_after is None or self.count < self.stop_after

    def summary(self):
        return {"packets": self.count, "dropped": self.dropped,
                "video_frames": self.frames[VIDEO], "audio_frames": self.frames[AUDIO],
                "idr_frames": self.idr_frames,
                "video_losses": self.losses[VIDEO], "audio_losses": self.losses[AUDIO],
                "ends": [[t, f] for t, f in self.ends],
                **({"video_md5": self.md5[VIDEO], "audio_md5": self.md5[AUDIO]} if self.md5 is not None else {}),
                **({"video_times": self.times, "bytes": self.bytes} if self.times is not None else {}),
                **({"video_log": self.log} if self.log is not None else {})}

    def _loss(self, mtype, why):
        self.losses[mtype] += 1
        self.asm[mtype] = None
        if mtype == VIDEO:
            self.need_idr = True

    def feed(self, msg):
        """One tunnel data message; returns what became of it."""
        if len(msg) < 12 or msg[10:11] != b"$":
            return "not media"
        mtype = msg[11]
        if mtype >= 200:
            return "control"
        n = self.count
        self.count += 1
        if n in self.drop:
            self.dropped += 1
            return "dropped"
        if n in self.corrupt:
            msg = bytearray(msg)
            msg[12:14] = b"\xff\xff"   # a media length that cannot hold
            msg = bytes(msg)
        if mtype not in (VIDEO, AUDIO):
            return "other type"
        self.bytes += len(msg)
        if len(msg) < 16 or msg[-1:] != b"#" or struct.unpack(">H", msg[2:4])[0] != len(msg):
            self._loss(mtype, "framing")
            return "loss"
        mlen = struct.unpack(">H", msg[12:14])[0]
        if mlen != len(msg) - 15:
            self._loss(mtype, "media length")
            return "loss"
        flags = msg[14]
        if mlen == 1:
            self.ends.append((mtype, flags))
            return "end"
        first = not (flags & F_FOLLOW)
        head = (30 if self.kind == 2 else 26) if first else 18
        if len(msg) < head + 1:
            self._loss(mtype, "head")
            return "loss"
        payload = msg[head:-1]
        if len(payload) > PIECE_MAX:
            self._loss(mtype, "payload")
            return "loss"
        self.pieces.append((mtype, len(payload), flags))
        idr = (flags & 0x1F) == NAL_IDR
        if first:
            if self.asm[mtype] is not None:
                self._loss(mtype, "cancelled")
            if mtype == VIDEO and self.need_idr and not idr:
                return "waiting for IDR"
            frame_len, stamp = struct.unpack(">II", msg[18:26])
            if len(payload) > frame_len:
                self._loss(mtype, "frame length")
                return "loss"
            self.asm[mtype] = {"len": frame_len, "stamp": stamp, "idr": idr, "data": bytearray()}
        elif self.asm[mtype] is None:
            if mtype == VIDEO:
                self.need_idr = True
            return "no frame"
        a = self.asm[mtype]
        if len(a["data"]) + len(payload) > a["len"]:
            self._loss(mtype, "overflow")
            return "loss"
        a["data"] += payload
        if not flags & F_LAST:
            return "part"
        self.asm[mtype] = None
        if len(a["data"]) != a["len"]:
            self._loss(mtype, "short")
            return "loss"
        if mtype == VIDEO:
            if self.log is not None:
                self.log.append([a["stamp"], 1 if a["idr"] else 0])
            if a["idr"]:
                self.need_idr = False
                self.idr_frames += 1
            elif self.need_idr:
                return "waiting for IDR"
        self.frames[mtype] += 1
        if self.times is not None and mtype == VIDEO:
            now = time.monotonic_ns()
            self.times.append([hashlib.md5(bytes(a["data"])).hexdigest(), now])
        if self.md5 is not None:
            self.md5[mtype].append(hashlib.md5(bytes(a["data"])).hexdigest())
        if mtype in self.out:
            self.out[mtype].write(a["data"])
        return "frame"


def split_messages(buf):
    """Tunnel messages of a byte stream, by their length field."""
    msgs = []
    i = 0
    while i + 4 <= len(buf):
        n = struct.unpack(">H", buf[i + 2:i + 4])[0]
        if n < 4 or i + n > len(buf):
            break
        msgs.append(buf[i:i + n])
        i += n
    return msgs


def read_socket(sock, rx, pause=0.0):
    """Feeds rx every tunnel data message read from sock until the peer
    closes. When rx stops reading (stop_after), reading pauses for `pause`
    seconds and then goes on, or ends when pause is 0."""
    buf = b""
    while True:
        if not rx.reading():
            if pause <= 0:
                return
            time.sleep(pause)
            rx.stop_after = None
        # A pausing reader takes small reads, so that it stops near its count.
        chunk = sock.recv(4096 if pause > 0 else 65536)
        if not chunk:
            return
        buf += chunk
        msgs = split_messages(buf)
        buf = buf[sum(len(m) for m in msgs):]
        for m in msgs:
            if struct.unpack(">H", m[0:2])[0] == 0x1000:
                rx.feed(m)


def numbers(text):
    return [int(x) for x in text.split(",") if x != ""] if text else []


def main():
    ap = argparse.ArgumentParser()
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--in", dest="inp", help="a file of concatenated tunnel messages")
    src.add_argument("--connect", type=int, help="read the messages from 127.0.0.1:PORT until it closes")
    ap.add_argument("--pause", type=float, default=0.0,
                    help="with --stop-after: stop reading this many seconds, then go on")
    ap.add_argument("--kind", type=int, default=2)
    ap.add_argument("--out")
    ap.add_argument("--drop", default="")
    ap.add_argument("--corrupt", default="")
    ap.add_argument("--stop-after", type=int)
    ap.add_argument("--pieces", action="store_true", help="list [type, payload, flags] of every data packet")
    args = ap.parse_args()
    rx = MediaReceiver(args.kind, args.out, numbers(args.drop), numbers(args.corrupt), args.stop_after)
    if args.connect is not None:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            if args.pause > 0:
                # A pausing reader keeps a small receive buffer (set before the
                # connect, which stops the kernel growing it): a loaded machine
                # reads the first packets late, and a buffer grown meanwhile
                # would take in the rest of the stream, so the pause would hold
                # nothing back.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            sock.settimeout(30)
            sock.connect(("127.0.0.1", args.connect))
            read_socket(sock, rx, args.pause)
    else:
        with open(args.inp, "rb") as f:
            buf = f.read()
        for m in split_messages(buf):
            if not rx.reading():
                break
            rx.feed(m)
    rx.close()
    out = rx.summary()
    if args.pieces:
        out["pieces"] = [list(p) for p in rx.pieces]
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
