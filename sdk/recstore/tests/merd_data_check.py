#!/usr/bin/env python3
"""Independent reader of record data files, written from the file format
tables: walks every record, checks heads, sequences, frames, descriptions,
index and trailer, and prints one line of facts. Exit status 1 with the
reason on standard output when the file breaks a rule.

usage: merd_data_check.py FILE [--video OUT.h264] [--audio OUT.bin] [--frames OUT.json]

--frames writes one JSON line per frame in file order: "type" (0 video,
32 audio), "key" (1 for a video frame of type 1), "md5" of its bytes and
"units", the lengths of its NAL units as the packets mark them (a packet
without bit 5 begins one), then its "stamp" (time low, ms) and "time"
(time high, s).
"""
import hashlib
import json
import struct
import sys

GAP_MS = 2000


def fail(msg):
    print("bad: " + msg)
    sys.exit(1)


def main():
    path = sys.argv[1]
    video_out = audio_out = frames_out = None
    args = sys.argv[2:]
    while args:
        if args[0] == "--video":
            video_out = args[1]
        elif args[0] == "--audio":
            audio_out = args[1]
        elif args[0] == "--frames":
            frames_out = args[1]
        args = args[2:]
    data = open(path, "rb").read()
    size = len(data)
    if size < 32:
        fail("short file")
    magic, rtype, tlen, media_len, vframes, aframes = struct.unpack(">BBHIII", data[size - 32:size - 16])
    if magic != 0x24 or rtype != 0xA0 or tlen != 28 or data[size - 16:] != b"\0" * 16:
        fail("no trailer")
    if media_len + 4 > size - 32:
        fail("media length beyond file")
    imagic, itype, ilen = struct.unpack(">BBH", data[media_len:media_len + 4])
    if imagic != 0x24 or itype != 0x80 or ilen % 12:
        fail("no index record at media length")
    if size != media_len + 4 + ilen + 32:
        fail("size %d != media + 4 + 12 x entries + 32" % size)
    entries = [struct.unpack(">III", data[media_len + 4 + 12 * i:media_len + 16 + 12 * i]) for i in range(ilen // 12)]

    pos = 0
    des_offset = None        # offset of the descriptions in force
    pending_des = None       # descriptions met, not yet referenced by a packet
    seq = {0x00: None, 0x20: None}
    frame = {0x00: None, 0x20: None}   # [expected length, got, time, start offset, type]
    counts = {0x00: 0, 0x20: 0}
    first_packets = {}       # offset -> (kind, frame type, low, high)
    has_video_des = False
    video_bytes = bytearray()
    audio_bytes = bytearray()
    mid_changes = 0
    whole = []               # (type, frame type, bytes, NAL unit lengths) of every frame in file order
    while pos < media_len:
        if pos + 4 > media_len:
            fail("torn record head at %d" % pos)
        m, t, ln = struct.unpack(">BBH", data[pos:pos + 4])
        body = data[pos + 4:pos + 4 + ln]
        if m != 0x24 or pos + 4 + ln > media_len:
            fail("bad record at %d" % pos)
        if t in (0x40, 0x60):
            if ln == 0 or body[-1] != 0:
                fail("description without NUL at %d" % pos)
            text = body[:-1].decode()
            keys = dict(kv.split("=") for kv in text.split(";") if kv)
            if t == 0x40:
                if pos != 0:
                    mid_changes += 1
                has_video_des = True
                if sorted(keys) != ["code_type", "pixe_h", "pixe_w"]:
                    fail("video description keys %s" % text)
                pending_des = pos
                if pos == 0:
                    des_offset = 0
            else:
                if sorted(keys) != ["channel", "code_type", "depth", "sample"]:
                    fail("audio description keys %s" % text)
                if pending_des is None or pending_des + 4 + len(prev_body) != pos:
                    fail("audio description not right after the video one at %d" % pos)
            prev_body = body
            pos += 4 + ln
            continue
        if t not in (0x00, 0x20):
            fail("record type %#x inside the media at %d" % (t, pos))
        flags, ext, sq = struct.unpack(">BBH", body[:4])
        head = 8
        if ext == 0x81:
            (doff,) = struct.unpack(">I", body[4:8])
            head = 12
        elif ext == 0:
            doff = 0
        else:
            fail("extension byte %#x at %d" % (ext, pos))
        if pending_des is not None:
            des_offset = pending_des
            pending_des = None
        if doff != des_offset:
            fail("packet at %d names descriptions at %d, in force %d" % (pos, doff, des_offset))
        if seq[t] is not None and sq != (seq[t] + 1) % 65536:
            fail("sequence gap at %d: %d after %d" % (pos, sq, seq[t]))
        seq[t] = sq
        first = not (flags & 0x40)
        if first:
            if flags & 0x20:
                fail("NAL-continues bit on a first packet at %d" % pos)
            flen, low, high = struct.unpack(">III", body[head - 4:head + 8])
            head += 12
            if frame[t] is not None:
                fail("frame before %d not finished" % pos)
            frame[t] = [flen, 0, (high, low), pos, flags & 0x1F, bytearray(), []]
            first_packets[pos] = (t, flags & 0x1F, low, high)
            counts[t] += 1
        elif frame[t] is None:
            fail("continuation without a first packet at %d" % pos)
        if head - 4 > ln:
            fail("record shorter than its head at %d" % pos)
        if head not in ((20, 24) if first else (8, 12)):
            fail("head length %d at %d" % (head, pos))
        payload = body[head - 4:]
        if len(payload) > 1400:
            fail("payload %d bytes at %d" % (len(payload), pos))
        frame[t][1] += len(payload)
        if frames_out:
            frame[t][5] += payload
            if first or not flags & 0x20:
                frame[t][6].append(0)
            frame[t][6][-1] += len(payload)
        if t == 0x00:
            video_bytes += payload
        else:
            audio_bytes += payload
        if flags & 0x80:
            if frame[t][1] != frame[t][0]:
                fail("frame at %d: length %d, packets carry %d" % (frame[t][3], frame[t][0], frame[t][1]))
            if frames_out:
                whole.append((t, frame[t][4], bytes(frame[t][5]), frame[t][6], frame[t][2]))
            frame[t] = None
        pos += 4 + ln
    if pos != media_len:
        fail("media ends at %d, trailer says %d" % (pos, media_len))
    if vframes != counts[0x00] or aframes != counts[0x20]:
        fail("trailer counts %d/%d, file %d/%d" % (vframes, aframes, counts[0x00], counts[0x20]))
    kind = 0x00 if counts[0x00] else 0x20
    prev = None
    for low, high, off in entries:
        fp = first_packets.get(off)
        if fp is None or fp[0] != kind or fp[2:] != (low, high):
            fail("index entry %d/%d/%d names no first packet" % (low, high, off))
        if kind == 0x00 and fp[1] != 1:
            fail("index entry at %d is no key frame" % off)
        inst = high * 1000 + low
        if prev is not None and not (inst > prev + GAP_MS or inst < prev):
            fail("index entries %d ms apart" % (inst - prev))
        prev = inst
    if video_out:
        open(video_out, "wb").write(video_bytes)
    if audio_out:
        open(audio_out, "wb").write(audio_bytes)
    if frames_out:
        with open(frames_out, "w") as f:
            for t, ftype, data, nal_units, (high, low) in whole:
                f.write(json.dumps({"type": t, "key": 1 if t == 0x00 and ftype == 1 else 0,
                                    "md5": hashlib.md5(data).hexdigest(), "units": nal_units,
                                    "stamp": low, "time": high}) + "\n")
    print("ok video=%d audio=%d entries=%d changes=%d" % (counts[0x00], counts[0x20], len(entries), mid_changes))


if __name__ == "__main__":
    main()
