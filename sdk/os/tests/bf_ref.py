#!/usr/bin/env python3
"""Independent Blowfish reference for the SDK's tests.

Written from the published algorithm, generalised to any even round count:
the initial P-array and S-boxes are the hexadecimal digits of pi (computed
here, not copied), the key schedule keys P[0] .. P[rounds+1] cycling over
the key bytes, and the round function is F(x) = ((S0[a] + S1[b]) ^ S2[c]) +
S3[d]. With 16 rounds this is standard Blowfish; the SDK runs 2 rounds, so
only P[0] .. P[3] are keyed and only the first 16 key bytes matter.

Usage:
  bf_ref.py selftest                       16 rounds vs published vectors
  bf_ref.py enc ROUNDS KEYHEX DATAHEX      ECB, data padded with spaces
  bf_ref.py dec ROUNDS KEYHEX DATAHEX      ECB, length a multiple of 8
Prints the result as hex on one line.
"""
import sys

MASK = 0xFFFFFFFF


def pi_words(count):
    """The first `count` 32-bit words of the fraction of pi (Machin)."""
    bits = 32 * count + 64
    one = 1 << (bits + 64)

    def atan_inv(x):
        total = term = one // x
        x2, n, sign = x * x, 1, -1
        while term:
            term //= x2
            total += sign * (term // (2 * n + 1))
            sign, n = -sign, n + 1
        return total

    pi = (16 * atan_inv(5) - 4 * atan_inv(239)) >> 64
    frac = pi - (3 << bits)
    return [(frac >> (bits - 32 * (i + 1))) & MASK for i in range(count)]


_PI = pi_words(18 + 4 * 256)
INIT_P = _PI[:18]
INIT_S = [_PI[18 + 256 * k:18 + 256 * (k + 1)] for k in range(4)]


class Blowfish:
    def __init__(self, key, rounds=16):
        if not key:
            raise ValueError("empty key")
        self.rounds = rounds
        self.s = [list(box) for box in INIT_S]
        self.p = [0] * max(18, rounds + 2)
        j = 0
        for i in range(rounds + 2):
            word = 0
            for _ in range(4):
                word = (word << 8) | key[j]
                j = (j + 1) % len(key)
            self.p[i] = INIT_P[i] ^ word
        left = right = 0
        for i in range(0, rounds + 2, 2):
            left, right = self.encrypt_halves(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for i in range(0, 256, 2):
                left, right = self.encrypt_halves(left, right)
                box[i], box[i + 1] = left, right

    def f(self, x):
        s = self.s
        return ((((s[0][x >> 24] + s[1][(x >> 16) & 255]) & MASK) ^ s[2][(x >> 8) & 255]) + s[3][x & 255]) & MASK

    def encrypt_halves(self, left, right):
        for i in range(self.rounds):
            left ^= self.p[i]
            right ^= self.f(left)
            left, right = right, left
        left, right = right, left
        right ^= self.p[self.rounds]
        left ^= self.p[self.rounds + 1]
        return left, right

    def decrypt_halves(self, left, right):
        for i in range(self.rounds + 1, 1, -1):
            left ^= self.p[i]
            right ^= self.f(left)
            left, right = right, left
        left, right = right, left
        right ^= self.p[1]
        left ^= self.p[0]
        return left, right

    def _ecb(self, data, fn):
        out = bytearray()
        for off in range(0, len(data), 8):
            left = int.from_bytes(data[off:off + 4], "big")
            right = int.from_bytes(data[off + 4:off + 8], "big")
            left, right = fn(left, right)
            out += left.to_bytes(4, "big") + right.to_bytes(4, "big")
        return bytes(out)

    def encrypt(self, data):
        data = bytes(data) + b" " * ((-len(data)) % 8)
        return self._ecb(data, self.encrypt_halves)

    def decrypt(self, data):
        if len(data) % 8:
            raise ValueError("length not a multiple of 8")
        return self._ecb(bytes(data), self.decrypt_halves)


# Published single-block vectors of standard Blowfish (key, plain, cipher).
VECTORS = [
    ("0000000000000000", "0000000000000000", "4EF997456198DD78"),
    ("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"),
    ("3000000000000000", "1000000000000001", "7D856F9A613063F2"),
    ("1111111111111111", "1111111111111111", "2466DD878B963C9D"),
    ("0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"),
    ("1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"),
    ("FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"),
]


def selftest():
    for key, plain, cipher in VECTORS:
        bf = Blowfish(bytes.fromhex(key), 16)
        got = bf.encrypt(bytes.fromhex(plain))
        if got != bytes.fromhex(cipher):
            print("FAIL", key, plain, got.hex())
            return 1
        if bf.decrypt(got) != bytes.fromhex(plain):
            print("FAIL decrypt", key)
            return 1
    print("ok")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) == 5 and argv[1] in ("enc", "dec"):
        bf = Blowfish(bytes.fromhex(argv[3]), int(argv[2]))
        data = bytes.fromhex(argv[4])
        out = bf.encrypt(data) if argv[1] == "enc" else bf.decrypt(data)
        print(out.hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
