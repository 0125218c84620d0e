"""Reads the capture-time codes of decoded frames.

stdin: raw 8-bit luma frames of WIDTH x HEIGHT (ffmpeg -pix_fmt gray).
argv: WIDTH HEIGHT LEFT TOP BLOCK BITS (the code band's place in the
picture, as the camera draws it). Prints one code a line, in frame order.
"""
import sys


def main():
    w, h, left, top, block, bits = (int(a) for a in sys.argv[1:7])
    size = w * h
    data = sys.stdin.buffer
    y = top + block // 2
    while True:
        frame = data.read(size)
        if len(frame) < size:
            break
        code = 0
        for i in range(bits):
            x = left + i * block + block // 2
            code = (code << 1) | (1 if frame[y * w + x] > 128 else 0)
        print(code)


main()
