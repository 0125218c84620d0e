#!/usr/bin/env python3
"""Reader of uploaded cloud slices, from the layout tables alone.

usage: cbrd_slice_check.py --size N [--video OUT.h264] [--audio OUT.aac]
                          [--frames OUT.txt] SLICE...

Each slice (in upload order) must be exactly N bytes: whole record packets
from offset 0, then the index block, then filler (zero bytes) to the end.
Record packets: '$', type, u16 big-endian length of what follows the 4-byte
head. Media packets (0x00 video, 0x20 audio): flags byte (bit 7 last, bit 6
not first, bits 0-4 frame type, 1 = key frame), extension byte (0x81: a
32-bit description offset follows the sequence), u16 sequence; a first
packet then carries frame length, time low (ms), time high (s); the rest is
payload. Description records (0x40, 0x60) may sit between packets.

Index block, big-endian: "idex", entry count N, then N entries of stamp (ms),
time (s) and the slice offset of the key frame's first packet, in order. A
key frame gets an entry unless the slice's last entry is less than 1000 ms
before it (pairs compared as instants, time x 1000 + stamp).

Prints one line per slice "slice I INDEXPOS INDEXSIZE ENTRIES" and then
"ok slices=S video=F keys=K entries=E" (video frames and key frames seen);
any fault prints "error: ..." and exits 1. --video writes the payloads of
the video packets of all slices, in order; --audio those of the audio packets;
--frames one line per video frame (a frame may go on in the next slice): the
MD5 of its payload in hex.
"""
import hashlib
import struct
import sys

KEY_GAP_MS = 1000


def fail(msg):
    print("error: " + msg)
    sys.exit(1)


def be32(b, at):
    return struct.unpack_from(">I", b, at)[0]


def check_slice(i, b, size, video, audio, vframes):
    if len(b) != size:
        fail("slice %d holds %d bytes, not %d" % (i, len(b), size))
    pos = 0
    keys = []  # (offset, time low, time high) of key frames' first packets
    frames = 0
    while True:
        if pos + 4 > size:
            fail("slice %d: no index block before the end" % i)
        if b[pos:pos + 4] == b"idex":
            break
        magic, rtype, length = struct.unpack_from(">cBH", b, pos)
        if magic != b"$":
            fail("slice %d: no record at %d" % (i, pos))
        end = pos + 4 + length
        if end > size:
            fail("slice %d: record at %d runs past the slice" % (i, pos))
        if rtype in (0x00, 0x20):
            flags, ext, _seq = struct.unpack_from(">BBH", b, pos + 4)
            head = 8 + (4 if ext == 0x81 else 0)
            first = (flags & 0x40) == 0
            if first:
                _flen, low, high = struct.unpack_from(">III", b, pos + head)
                head += 12
            if head > 4 + length:
                fail("slice %d: packet at %d shorter than its head" % (i, pos))
            if rtype == 0x20:
                audio.extend(b[pos + head:end])
            if rtype == 0x00:
                video.extend(b[pos + head:end])
                if first:
                    vframes.append(bytearray())
                if vframes:
                    vframes[-1].extend(b[pos + head:end])
                if first:
                    frames += 1
                    if flags & 0x1F == 1:
                        keys.append((pos, low, high))
        elif rtype not in (0x40, 0x60):
            fail("slice %d: record type 0x%02x at %d" % (i, rtype, pos))
        pos = end
    index_pos = pos
    if index_pos + 8 > size:
        fail("slice %d: index head past the end" % i)
    count = be32(b, index_pos + 4)
    index_size = 8 + 12 * count
    if index_pos + index_size > size:
        fail("slice %d: %d entries do not fit" % (i, count))
    entries = [struct.unpack_from(">III", b, index_pos + 8 + 12 * k) for k in range(count)]
    expect = []
    for off, low, high in keys:
        at = high * 1000 + low
        if expect and 0 <= at - (expect[-1][1] * 1000 + expect[-1][0]) < KEY_GAP_MS:
            continue
        expect.append((low, high, off))
    if [tuple(e) for e in entries] != expect:
        fail("slice %d: entries %s, key frames give %s" % (i, entries, expect))
    if any(b[index_pos + index_size:]):
        fail("slice %d: filler after the index is not zero" % i)
    print("slice %d %d %d %d" % (i, index_pos, index_size, count))
    return frames, len(keys), count


def main(argv):
    size = 0
    video_out = None
    audio_out = None
    frames_out = None
    files = []
    args = argv[1:]
    while args:
        if args[0] == "--size":
            size = int(args[1])
            args = args[2:]
        elif args[0] == "--video":
            video_out = args[1]
            args = args[2:]
        elif args[0] == "--frames":
            frames_out = args[1]
            args = args[2:]
        elif args[0] == "--audio":
            audio_out = args[1]
            args = args[2:]
        else:
            files.append(args[0])
            args = args[1:]
    if size <= 0 or not files:
        fail("usage: --size N [--video OUT] SLICE...")
    video = bytearray()
    audio = bytearray()
    vframes = []
    frames = keys = entries = 0
    for i, name in enumerate(files):
        with open(name, "rb") as f:
            b = f.read()
        fr, k, n = check_slice(i, b, size, video, audio, vframes)
        frames += fr
        keys += k
        entries += n
    if video_out:
        with open(video_out, "wb") as f:
            f.write(video)
    if frames_out:
        with open(frames_out, "w") as f:
            f.write("".join(hashlib.md5(v).hexdigest() + "\n" for v in vframes))
    if audio_out:
        with open(audio_out, "wb") as f:
            f.write(audio)
    print("ok slices=%d video=%d keys=%d entries=%d" % (len(files), frames, keys, entries))


if __name__ == "__main__":
    main(sys.argv)
