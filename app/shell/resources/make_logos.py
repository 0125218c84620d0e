#!/usr/bin/env python3
"""Draws the application's logo watermarks: a neutral mark (a disc or a
rounded square with a play triangle, beside three bars), white and blue on a
transparent ground, edges smoothed by 4x4 supersampling. Writes
logo_watermark_{cn,en}.png (96x32, for frames up to 1279 pixels wide) and
their _720 forms (144x48) as 8-bit RGBA PNGs with the standard library only.

    python3 make_logos.py [OUT_DIR]
"""
import os
import struct
import sys
import zlib

WHITE = (255, 255, 255)
BLUE = (40, 120, 220)
SS = 4  # supersampling per axis


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 * r0 <= (x - cx) ** 2 + (y - cy) ** 2 <= r1 * r1


def rounded(x0, y0, x1, y1, rad):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + rad), x1 - rad)
        cy = min(max(y, y0 + rad), y1 - rad)
        return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad
    return inside


def triangle(ax, ay, bx, by, cx, cy):
    def side(px, py, qx, qy, x, y):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    def inside(x, y):
        d1 = side(ax, ay, bx, by, x, y)
        d2 = side(bx, by, cx, cy, x, y)
        d3 = side(cx, cy, ax, ay, x, y)
        return (d1 >= 0 and d2 >= 0 and d3 >= 0) or (d1 <= 0 and d2 <= 0 and d3 <= 0)
    return inside


def shapes(kind, s):
    """Layers (colour, inside, cut) in unit coordinates of a 96x32 logo, scaled by s."""
    u = lambda v: v * s
    layers = []
    if kind == "cn":
        layers.append((BLUE, disc(u(16), u(16), u(14)), None))
        layers.append((WHITE, ring(u(16), u(16), u(7), u(10)), None))
    else:
        tri = triangle(u(11), u(8), u(11), u(24), u(24), u(16))
        layers.append((BLUE, rounded(u(2), u(2), u(30), u(30), u(6)), tri))
        layers.append((WHITE, tri, None))
    for k, top in enumerate((6, 13, 20)):
        layers.append((WHITE if k != 1 else BLUE, rounded(u(36), u(top), u(36 + 56 - 14 * k), u(top + 6), u(3)), None))
    return layers


def render(kind, w, h):
    s = w / 96.0
    layers = shapes(kind, s)
    rows = []
    for py in range(h):
        row = bytearray()
        for px in range(w):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    colour = None
                    for c, inside, cut in layers:
                        if inside(x, y) and not (cut and cut(x, y)):
                            colour = c
                    if colour is not None:
                        cover += 1
                        for i in range(3):
                            acc[i] += colour[i]
            a = round(255 * cover / (SS * SS))
            rgb = [round(acc[i] / cover) if cover else 0 for i in range(3)]
            row += bytes(rgb + [a])
        rows.append(bytes(row))
    return rows


def write_png(path, w, h, rows):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for kind in ("cn", "en"):
        for suffix, (w, h) in (("", (96, 32)), ("_720", (144, 48))):
            write_png(os.path.join(out, "logo_watermark_%s%s.png" % (kind, suffix)), w, h, render(kind, w, h))


if __name__ == "__main__":
    main()
