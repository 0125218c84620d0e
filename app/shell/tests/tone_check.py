#!/usr/bin/env python3
"""Finds pure tones in what a speaker played, by Fourier transform.

  tone_check.py WAV FREQ...

Reads a mono WAV (32-bit float or 16-bit PCM) and looks at it in windows of
one second, every quarter second: each window with sound gets its strongest
frequency (a Hann window, zero-padded to a quarter-hertz grid, the peak
refined between its neighbours) and how pure it is (the share of the
window's energy within 20 Hz of that peak). Each FREQ must be the strongest
frequency of some window within 2 Hz, with at least 95 % of its energy
there (G.711 decoded with the wrong law leaves under 90 %), and the tones
must come in the order given. Prints one line per tone
found; exit status 0, or 1 with one "tone: ..." line.
"""
import struct
import sys

import numpy as np

WINDOW_S = 1.0
HOP_S = 0.25
PAD = 4           # zero padding: 0.25 Hz bins for a one-second window
TOLERANCE_HZ = 2.0
PURE = 0.95       # energy share within PURE_HZ of the peak (a law decoded as the other: under 0.9)
PURE_HZ = 20.0
QUIET = 1e-3      # windows below this RMS are silence


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = list(struct.unpack("<HHIIHH", body[:16]))
            if fmt[0] == 0xFFFE and len(body) >= 26:  # extensible: the sub-format's tag
                fmt[0] = struct.unpack("<H", body[24:26])[0]
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None or fmt[1] != 1:
        raise ValueError("not a mono WAV file")
    tag, _, rate, _, _, bits = fmt
    if tag == 3 and bits == 32:
        x = np.frombuffer(samples[:len(samples) // 4 * 4], dtype="<f4").astype(np.float64)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(samples[:len(samples) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
    else:
        raise ValueError("sample format %d/%d bits not read" % (tag, bits))
    return x, rate


def windows(x, rate):
    n, hop = int(WINDOW_S * rate), int(HOP_S * rate)
    hann = np.hanning(n)
    for start in range(0, len(x) - n + 1, hop):
        w = x[start:start + n]
        if np.sqrt(np.mean(w * w)) < QUIET:
            continue
        spec = np.abs(np.fft.rfft(w * hann, n * PAD)) ** 2
        k = int(np.argmax(spec[1:-1])) + 1
        a, b, c = np.log(spec[k - 1] + 1e-30), np.log(spec[k] + 1e-30), np.log(spec[k + 1] + 1e-30)
        shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
        freq = (k + shift) * rate / (n * PAD)
        bins = np.fft.rfftfreq(n * PAD, 1.0 / rate)
        near = np.abs(bins - freq) <= PURE_HZ
        yield start / rate, freq, float(spec[near].sum() / spec.sum())


def main():
    path, wanted = sys.argv[1], [float(f) for f in sys.argv[2:]]
    try:
        x, rate = read_wav(path)
    except (OSError, ValueError) as e:
        print("tone: %s: %s" % (path, e), file=sys.stderr)
        return 1
    seen = list(windows(x, rate))
    after = -1.0
    for f in wanted:
        found = [(t, g, p) for t, g, p in seen if t > after and abs(g - f) < TOLERANCE_HZ]
        hit = max(found, key=lambda w: w[2]) if found else None
        if hit is None or hit[2] < PURE:
            near = sorted(seen, key=lambda w: abs(w[1] - f))[:3]
            print("tone: %.1f Hz not found after %.2f s (nearest: %s)" %
                  (f, after, ", ".join("%.2f Hz at %.2f s, %.0f %% pure" % (g, t, p * 100) for t, g, p in near)),
                  file=sys.stderr)
            return 1
        print("tone %.1f Hz found at %.2f s: %.2f Hz, %.1f %% of the energy" % (f, hit[0], hit[1], hit[2] * 100))
        after = hit[0]
    return 0


if __name__ == "__main__":
    sys.exit(main())
