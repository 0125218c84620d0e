#!/usr/bin/env python3
"""Reference model of the low-light mapping table, written from the
description of the filter: for a mean m, step = 96 // m and start = 96 % m;
entries 0, 1, 2 ... take start, start + step, ... while the value is below
192; with n such entries and f = start + n * step, entry n + j (j = 0 ..
255 - n) takes f + ((j + 1) * (255 - f)) // (256 - n).

Prints one line per mean 1..74: the mean, a colon, then the 256 entries as
two hex digits each."""


def table(mean):
    step = 96 // mean
    start = 96 % mean
    lut = []
    value = start
    while value < 192:
        lut.append(value)
        value += step
    n = len(lut)
    f = start + n * step
    for j in range(0, 256 - n):
        lut.append(f + ((j + 1) * (255 - f)) // (256 - n))
    assert len(lut) == 256 and lut[-1] == 255
    return lut


for m in range(1, 75):
    print("%d:%s" % (m, "".join("%02x" % v for v in table(m))))
