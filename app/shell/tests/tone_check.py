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

As a module: WavFollower reads a WAV that is still being written (its
header counts what it holds) and Analyser looks at the samples as they come,
so that a sender can wait until its tone has been played.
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


def parse_header(data):
    """(format tag, rate, bits, data offset, data size) of a mono WAV's
    first bytes; ValueError when they are not one."""
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            body = data[pos + 8:pos + 8 + size]
            fmt = list(struct.unpack("<HHIIHH", body[:16]))
            if fmt[0] == 0xFFFE and len(body) >= 26:  # extensible: the sub-format's tag
                fmt[0] = struct.unpack("<H", body[24:26])[0]
        elif cid == b"data":
            if fmt is None or fmt[1] != 1:
                raise ValueError("not a mono WAV file")
            tag, _, rate, _, _, bits = fmt
            if not ((tag == 3 and bits == 32) or (tag == 1 and bits == 16)):
                raise ValueError("sample format %d/%d bits not read" % (tag, bits))
            return tag, rate, bits, pos + 8, size
        pos += 8 + size + (size & 1)
    raise ValueError("not a mono WAV file")


def samples_of(raw, tag):
    if tag == 3:
        return np.frombuffer(raw[:len(raw) // 4 * 4], dtype="<f4").astype(np.float64)
    return np.frombuffer(raw[:len(raw) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0


def read_wav(path):
    data = open(path, "rb").read()
    tag, rate, _, start, size = parse_header(data)
    return samples_of(data[start:start + size], tag), rate


class WavFollower:
    """The samples a growing WAV file gained since the last read."""

    def __init__(self, path):
        self.path, self.head, self.done = path, None, 0

    def read(self):
        """New samples (possibly none), and the rate (None before the
        header is there)."""
        try:
            with open(self.path, "rb") as f:
                head = f.read(4096)
                try:
                    self.head = parse_header(head)
                except (ValueError, struct.error):
                    return np.zeros(0), None
                tag, rate, bits, start, size = self.head
                size -= size % (bits // 8)
                f.seek(start + self.done)
                raw = f.read(max(0, size - self.done))
        except OSError:
            return np.zeros(0), None
        self.done += len(raw)
        return samples_of(raw, tag), rate


def look(w, rate):
    """(strongest frequency, its energy share) of one window; None when
    the window is silence."""
    n = len(w)
    if np.sqrt(np.mean(w * w)) < QUIET:
        return None
    power = np.abs(np.fft.rfft(w * np.hanning(n), n * PAD)) ** 2
    k = int(np.argmax(power[1:-1])) + 1
    a, b, c = np.log(power[k - 1] + 1e-30), np.log(power[k] + 1e-30), np.log(power[k + 1] + 1e-30)
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    freq = (k + shift) * rate / (n * PAD)
    bins = np.fft.rfftfreq(n * PAD, 1.0 / rate)
    near = np.abs(bins - freq) <= PURE_HZ
    return freq, float(power[near].sum() / power.sum())


class Analyser:
    """Windows of the samples as they are added: `seen` holds (start s,
    frequency, purity) of each window with sound, `quiet` and `loud` the
    start of each quarter second of silence or sound, `now_quiet` whether
    the latest quarter is silent."""

    def __init__(self, rate):
        self.rate, self.n, self.hop = rate, int(WINDOW_S * rate), int(HOP_S * rate)
        self.buf, self.start, self.seen, self.quiet, self.loud = np.zeros(0), 0, [], [], []
        self.blocks = 0  # quarter seconds looked at for silence
        self.now_quiet = False  # the latest of them

    def add(self, x):
        self.buf = np.concatenate([self.buf, x])
        while (self.blocks + 1) * self.hop <= self.start + len(self.buf):
            at = self.blocks * self.hop - self.start
            block = self.buf[at:at + self.hop]
            self.now_quiet = bool(np.sqrt(np.mean(block * block)) < QUIET)
            (self.quiet if self.now_quiet else self.loud).append(self.blocks * self.hop / self.rate)
            self.blocks += 1
        while len(self.buf) >= self.n:
            hit = look(self.buf[:self.n], self.rate)
            if hit is not None:
                self.seen.append((self.start / self.rate,) + hit)
            self.buf = self.buf[self.hop:]
            self.start += self.hop

    def find(self, f, after):
        """The purest window after `after` whose tone is f within 2 Hz and
        pure enough; None if there is none."""
        found = [w for w in self.seen if w[0] > after and abs(w[1] - f) < TOLERANCE_HZ]
        hit = max(found, key=lambda w: w[2]) if found else None
        return hit if hit is not None and hit[2] >= PURE else None

    def nearest(self, f, after):
        near = sorted((w for w in self.seen if w[0] > after), key=lambda w: abs(w[1] - f))[:3]
        return ", ".join("%.2f Hz at %.2f s, %.0f %% pure" % (g, t, p * 100) for t, g, p in near)


def main():
    path, wanted = sys.argv[1], [float(f) for f in sys.argv[2:]]
    try:
        x, rate = read_wav(path)
    except (OSError, ValueError) as e:
        print("tone: %s: %s" % (path, e), file=sys.stderr)
        return 1
    a = Analyser(rate)
    a.add(x)
    after = -1.0
    for f in wanted:
        hit = a.find(f, after)
        if hit is None:
            print("tone: %.1f Hz not found after %.2f s (nearest: %s)" % (f, after, a.nearest(f, after)),
                  file=sys.stderr)
            return 1
        print("tone %.1f Hz found at %.2f s: %.2f Hz, %.1f %% of the energy" % (f, hit[0], hit[1], hit[2] * 100))
        after = hit[0]
    return 0


if __name__ == "__main__":
    sys.exit(main())
