#!/usr/bin/env python3
"""Checks a frame dumped after the overlays against the logo blended here,
pixel by pixel in the stated integer arithmetic, into the frame dumped
before them.

    logo_blend_check.py LOGO.png BEFORE.yuv AFTER.yuv WIDTH HEIGHT TEXT_ROWS

The logo is decoded by ffmpeg (straight RGBA); the dumps are I420 and go
through ffmpeg's rawvideo yuv420p reader. Regions: the logo's rectangle
(12 px from the left and the bottom) must equal the blend; the luma rows
above TEXT_ROWS may carry the date-time text; everything else must be
untouched. Prints one JSON line; exit 0 when every region matches.
"""
import json
import subprocess
import sys


def ffmpeg_raw(args):
    return subprocess.run(["ffmpeg", "-v", "error"] + args + ["-f", "rawvideo", "-"], check=True,
                          stdout=subprocess.PIPE).stdout


def main():
    png, before_path, after_path = sys.argv[1:4]
    W, H, text_rows = (int(v) for v in sys.argv[4:7])
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", png],
                           check=True, stdout=subprocess.PIPE, text=True).stdout.strip().split(",")
    w, h = int(probe[0]), int(probe[1])
    rgba = ffmpeg_raw(["-i", png, "-pix_fmt", "rgba"])
    size = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (W, H)]
    before = bytearray(ffmpeg_raw(size + ["-i", before_path, "-pix_fmt", "yuv420p"]))
    after = ffmpeg_raw(size + ["-i", after_path, "-pix_fmt", "yuv420p"])

    # The logo in 4:2:0: Y everywhere, Cb from even rows, Cr from odd rows.
    ly, lcb, lcr = [], [], []
    for i in range(h):
        for j in range(w):
            r, g, b = rgba[(i * w + j) * 4:(i * w + j) * 4 + 3]
            ly.append((((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) & 255)
            if j % 2 == 0:
                if i % 2 == 0:
                    lcb.append((((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) & 255)
                else:
                    lcr.append((((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) & 255)

    Y, U, V = 0, W * H, W * H + (W // 2) * (H // 2)
    t = H - 12 - h
    expect = bytearray(before)
    for i in range(h):
        for j in range(w):
            a = rgba[(i * w + j) * 4 + 3]
            p = Y + (t + i) * W + 12 + j
            expect[p] = (ly[i * w + j] * a + expect[p] * (255 - a)) // 255
            c = (t // 2 + i // 2) * (W // 2) + j // 2 + 6
            k = (i // 2) * (w // 2) + j // 2
            expect[U + c] = (lcb[k] * a + expect[U + c] * (255 - a)) // 255
            expect[V + c] = (lcr[k] * a + expect[V + c] * (255 - a)) // 255

    def region(plane, x0, y0, x1, y1, pw):
        bad = 0
        for yy in range(y0, y1):
            for xx in range(x0, x1):
                if after[plane + yy * pw + xx] != expect[plane + yy * pw + xx]:
                    bad += 1
        return bad

    report = {
        "logo_y": region(Y, 12, t, 12 + w, t + h, W),
        "logo_u": region(U, 6, t // 2, 6 + w // 2, (t + h) // 2, W // 2),
        "logo_v": region(V, 6, t // 2, 6 + w // 2, (t + h) // 2, W // 2),
        "logo_changed": sum(1 for p in range(W * H) if expect[p] != before[p]),
    }
    # Outside the logo: chroma untouched everywhere, luma below the text band.
    rest = 0
    for p in range(W * H, len(after)):
        if after[p] != expect[p]:
            rest += 1
    for yy in range(text_rows, H):
        for xx in range(W):
            if 12 <= xx < 12 + w and t <= yy < t + h:
                continue
            if after[yy * W + xx] != before[yy * W + xx]:
                rest += 1
    report["outside"] = rest
    report["text_changed"] = sum(1 for p in range(text_rows * W) if after[p] != before[p])
    print(json.dumps(report))
    ok = report["logo_y"] == 0 and report["logo_u"] == 0 and report["logo_v"] == 0 and rest == 0
    sys.exit(0 if ok and report["logo_changed"] > 0 else 1)


if __name__ == "__main__":
    main()
