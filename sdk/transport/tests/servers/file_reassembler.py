#!/usr/bin/env python3
"""Reassembles a picture or file sent over the media channel.

Input: a file of tunnel messages as the test peer's "read" hands them out,
one hex string a line. Media-class messages (0x2000) whose body is a data
packet are taken:

  0xFF, 1, BE u16 12 + m, BE u32 offset, BE u32 total, user id (4), payload (m)

Writes the whole picture or file to OUT and prints one JSON line:
{"ok": bool, "total": n, "packets": [[offset, packet length], ...]}.
ok is false when a packet is malformed, totals disagree, or bytes are missing.

usage: file_reassembler.py IN OUT
"""
import json
import sys


def packets(lines):
    for line in lines:
        line = line.strip()
        if not line:
            continue
        msg = bytes.fromhex(line)
        # tunnel head (4), channel head: class, service, channel (6), body, "#"
        if len(msg) < 11 or msg[0:2] != b"\x10\x00" or msg[4:6] != b"\x20\x00":
            continue
        yield msg[10:-1]


def main():
    src, out = sys.argv[1], sys.argv[2]
    ok, total, seen, got = True, None, [], {}
    with open(src) as f:
        for body in packets(f):
            if len(body) < 16 or body[0] != 0xFF or body[1] != 1:
                continue
            field = int.from_bytes(body[2:4], "big")
            off = int.from_bytes(body[4:8], "big")
            tot = int.from_bytes(body[8:12], "big")
            payload = body[16:]
            if field + 4 != len(body) or not payload or off + len(payload) > tot:
                ok = False
                continue
            if total is None:
                total = tot
            ok = ok and tot == total
            seen.append([off, len(body)])
            got[off] = payload
    data = bytearray(total or 0)
    covered = 0
    for off in sorted(got):
        if off != covered:
            ok = False
        data[off:off + len(got[off])] = got[off]
        covered = max(covered, off + len(got[off]))
    ok = ok and total is not None and covered == total
    with open(out, "wb") as f:
        f.write(bytes(data))
    print(json.dumps({"ok": ok, "total": total or 0, "packets": seen}))


if __name__ == "__main__":
    main()
