// G.711 encoding and decoding rules and its A-law / µ-law code conversion.
#include "g711.h"

namespace {

// Converts single samples between 16-bit linear PCM and the two G.711 laws, and between the laws
// through the magnitude tables; no state is shared. An encoder scales the sample down, folds its
// sign into an XOR mask, finds the segment with Segment over its law's end table and packs the
// segment above four mantissa bits; a decoder undoes the XOR and rebuilds the level.
constexpr int16_t kALawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int16_t kULawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kULawBias = 0x84;
constexpr int kULawClip = 8159;

// The first segment whose end is not below the value; 8 past them all.
int Segment(int v, const int16_t (&ends)[8]) {
    for (int i = 0; i < 8; ++i)
        if (v <= ends[i]) return i;
    return 8;
}

}  // namespace

const uint8_t g_aucG711ULawToALaw[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,
    9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,
    25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,
    46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,
    64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
    80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,
    97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,
    113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

const uint8_t g_aucG711ALawToULaw[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
    36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

int16_t G711_ULawToLinear(uint8_t ucULaw) {
    // µ-law codes are stored complemented. For example, 0xFF gives u = 0 and t = 132, which
    // decodes to 0.
    int u = static_cast<uint8_t>(~ucULaw);
    int t = ((u & 0x0F) << 3) + kULawBias;
    // Bits 4 to 6 hold the segment, which doubles t once per step.
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (kULawBias - t) : (t - kULawBias));
}

uint8_t G711_LinearToULaw(int iPcm) {
    int v = iPcm >> 2;
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    // With the clip, v can reach 8159 + 33 = 8192, which is past the last segment end, so the seg
    // >= 8 case below does occur.
    if (v > kULawClip) v = kULawClip;
    v += kULawBias >> 2;
    int seg = Segment(v, kULawSegEnd);
    // A clipped sample gets the extreme code: 0x80 when positive, 0x00 when negative.
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    // Example: 0 gives v = 33, which is segment 0, mantissa (33 >> 1) & 0x0F = 0, and code 0 ^
    // 0xFF = 0xFF.
    return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

int16_t G711_ALawToLinear(uint8_t ucALaw) {
    int a = ucALaw ^ 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else if (seg == 1) {
        t += 0x108;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

uint8_t G711_LinearToALaw(int iPcm) {
    int v = iPcm >> 3;
    int mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = Segment(v, kALawSegEnd);
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    // Example: 1000 gives v = 125 and segment 2, so the code is 0x2F ^ 0xD5 = 0xFA, which decodes
    // back to 1008.
    int code = (seg << 4) | ((v >> (seg < 2 ? 1 : seg)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t G711_ALawToULaw(uint8_t ucALaw) {
    // Each XOR clears bit 7, so the index stays within 0 to 127.
    return (ucALaw & 0x80) ? static_cast<uint8_t>(0xFF ^ g_aucG711ALawToULaw[ucALaw ^ 0xD5])
                           : static_cast<uint8_t>(0x7F ^ g_aucG711ALawToULaw[ucALaw ^ 0x55]);
}

uint8_t G711_ULawToALaw(uint8_t ucULaw) {
    // The table holds the magnitude plus one, so 1 is taken off before the sign mask goes back on.
    return (ucULaw & 0x80) ? static_cast<uint8_t>(0xD5 ^ (g_aucG711ULawToALaw[0xFF ^ ucULaw] - 1))
                           : static_cast<uint8_t>(0x55 ^ (g_aucG711ULawToALaw[0x7F ^ ucULaw] - 1));
}
