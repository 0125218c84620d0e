// The JPEG encoder (see jpeg_encoder.h). Owns nothing: the encoder record is
// on the stack of Jpeg_EncodeImage, the tables below are read-only. A call
// that fails leaves the caller's output buffer holding a partial picture.
//
// Speed: the level shift, transform and quantisation of a block have an
// AVX2 form (used where the processor has it) that computes the same integer
// steps eight lanes at a time and gives the same coefficients as the plain
// steps; the Huffman coder walks only the non-zero coefficients by a bit mask.
#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set on x86 builds. Under it, LoadBlock and NonZeroMask take their SSE2 forms, while the AVX2
// block path is chosen at run time by HasAvx2.
#define JPEG_X86 1
#endif

#include "cos_log.h"
#include "cos_types.h"
#include "jpeg_encoder_int.h"

namespace {

// Module tag passed to every COS_CHECK_PTR and COS_LOG_ERR call in this file.
constexpr const char *kLog = "PID_APP";

// ITU-T T.81 Annex K.1 and K.2, natural order.
constexpr uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Both base tables are in natural (row by row) order. Jpeg_InitQuantTables scales them and stores
// the DQT copy in zigzag order.
constexpr uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Codes and lengths by symbol. DC: by size 0..11. AC: by run * 10 + size
// (run 0..15, size 1..10), entry 0 EOB, entry 161 ZRL.
struct HuffTables {
    // Index [0] is luma and [1] is chroma, then the DC size. The code's bit count is in dcLen at
    // the same index.
    uint16_t dcCode[2][12];
    uint8_t dcLen[2][12];
    // There are 162 entries because AcIndex yields 0..161: run * 10 + size reaches at most 15 * 10
    // + 10 = 160, and 161 is ZRL.
    uint16_t acCode[2][162];
    uint8_t acLen[2][162];
    // The whole DHT segment, marker and length included, so Jpeg_WriteDht is a single copy.
    uint8_t dht[JPEG_DHT_BYTES];
    // Entry 0 stays 0 from the zero initialisation, which is the size of a zero DC difference.
    uint8_t bitLen[256];  // bit length of magnitudes 0..255
};

// Packs an AC symbol (run in the high nibble, size in the low) into a dense index. For example,
// 0x23 (run 2, size 3) gives 23. Sizes 1..10 keep each run's ten slots apart from the next run's.
constexpr uint32_t AcIndex(uint8_t sym) {
    if (sym == 0x00) return 0;
    if (sym == 0xF0) return 161;
    return (sym >> 4) * 10 + (sym & 15);
}

// Canonical codes of T.81 Annex C from the counts, handed out in symbol order.
template <size_t N>
constexpr void MakeCodes(const uint8_t (&bits)[16], const uint8_t (&vals)[N], uint16_t *codes, uint8_t *lens,
                         bool ac) {
    // The code counter carries across lengths: it is incremented after each symbol and doubled
    // when moving to the next length. Example: counts of 0 at length 1 and 2 at length 2 give
    // codes 00 and 01, and length 3 starts at 100.
    uint32_t code = 0;
    size_t k = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
        for (uint32_t i = 0; i < bits[len - 1]; ++i, ++k, ++code) {
            // Codes are stored by symbol rather than by order, so the coder looks them up directly
            // from a DC size or an AC index.
            const uint32_t idx = ac ? AcIndex(vals[k]) : vals[k];
            codes[idx] = static_cast<uint16_t>(code);
            lens[idx] = static_cast<uint8_t>(len);
        }
        code <<= 1;
    }
}

// Writes one table of a DHT segment: the class/id byte, the 16 length counts, then the symbol
// values.
template <size_t N>
constexpr uint8_t *PutTable(uint8_t *p, uint8_t classId, const uint8_t (&bits)[16], const uint8_t (&vals)[N]) {
    *p++ = classId;
    for (uint8_t b : bits) *p++ = b;
    for (uint8_t v : vals) *p++ = v;
    return p;
}

// Evaluated at compile time through the constexpr kHuff, so no table is built at run time.
constexpr HuffTables MakeHuffTables() {
    HuffTables t{};
    MakeCodes(kDcLumaBits, kDcVals, t.dcCode[0], t.dcLen[0], false);
    MakeCodes(kDcChromaBits, kDcVals, t.dcCode[1], t.dcLen[1], false);
    MakeCodes(kAcLumaBits, kAcLumaVals, t.acCode[0], t.acLen[0], true);
    MakeCodes(kAcChromaBits, kAcChromaVals, t.acCode[1], t.acLen[1], true);
    uint8_t *p = t.dht;
    *p++ = 0xFF, *p++ = 0xC4, *p++ = (JPEG_DHT_BYTES - 2) >> 8, *p++ = (JPEG_DHT_BYTES - 2) & 0xFF;
    // The ids written here (0 for luma, 1 for chroma, per class) are the ones Jpeg_WriteSos
    // assigns to the components.
    p = PutTable(p, 0x00, kDcLumaBits, kDcVals);
    p = PutTable(p, 0x01, kDcChromaBits, kDcVals);
    p = PutTable(p, 0x10, kAcLumaBits, kAcLumaVals);
    PutTable(p, 0x11, kAcChromaBits, kAcChromaVals);
    // n ends as the number of significant bits of m. For example, m = 5 (binary 101) gives 3, and
    // m = 255 gives 8.
    for (uint32_t m = 1; m < 256; ++m) {
        uint32_t n = 0;
        while ((m >> n) != 0) ++n;
        t.bitLen[m] = static_cast<uint8_t>(n);
    }
    return t;
}

constexpr HuffTables kHuff = MakeHuffTables();

// Magnitudes past one byte look up the high byte and add 8. For example, 1000 >> 8 = 3 and
// bitLen[3] = 2, giving 10 bits. Values of 65536 or more are capped at the lookup of 255, giving
// 16.
inline uint32_t BitLength(uint32_t m) { return m < 256 ? kHuff.bitLen[m] : 8u + kHuff.bitLen[std::min(m >> 8, 255u)]; }

// Format codes 1 to 12 are accepted, except 3.
bool FormatKnown(uint32_t f) { return f >= 1 && f <= 12 && f != 3; }
// For these codes Jpeg_EncodeImage refuses an odd width. NeedsEvenHeight below does the same for
// an odd height.
bool NeedsEvenWidth(uint32_t f) { return f == 2 || f == 4 || f == 8 || f == 9; }
bool NeedsEvenHeight(uint32_t f) { return f == 2 || f == 8; }

// BT.601 studio range, results limited to a byte; >> is an arithmetic shift.
inline void RgbToYcc(int r, int g, int b, uint8_t &y, uint8_t &cb, uint8_t &cr) {
    // Integer form with 8-bit fixed-point weights, rounded by adding 128. Example: white (255,
    // 255, 255) gives y = ((220 * 255 + 128) >> 8) + 16 = 235, and cb = cr = 128. Y needs only an
    // upper limit because all its weights are positive and it starts at 16.
    y = static_cast<uint8_t>(std::min(255, ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16));
    cb = static_cast<uint8_t>(std::clamp(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128, 0, 255));
    cr = static_cast<uint8_t>(std::clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128, 0, 255));
}

// Loads the 8x8 block at (x0, y0) of a plane; samples beyond the last valid
// column or row repeat it.
void LoadBlock(const stru_JPEG_PLANE &p, uint32_t x0, uint32_t y0, int16_t *out) {
    const uint32_t lastX = p.uiWidth - 1;
    const uint32_t lastY = p.uiHeight - 1;
    // The fast path needs a plain plane of contiguous samples with the whole block inside it. On
    // x86 each row is loaded as 64 bits and widened to eight 16-bit values by interleaving with
    // zero.
    if (!p.bGrouped && p.uiStep == 1 && x0 + 8 <= p.uiWidth && y0 + 8 <= p.uiHeight) {
        const uint8_t *s = p.pucBase + y0 * p.uiStride + x0;
#ifdef JPEG_X86
        const __m128i zero = _mm_setzero_si128();
        for (int r = 0; r < 8; ++r, s += p.uiStride) {
            const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * r), _mm_unpacklo_epi8(row, zero));
        }
#else
        for (int r = 0; r < 8; ++r, s += p.uiStride) {
            for (int c = 0; c < 8; ++c) out[r * 8 + c] = s[c];
        }
#endif
        return;
    }
    uint32_t xs[8];
    // Columns are clamped once per block, so a right-edge block repeats the last column; rows are
    // clamped the same way below. Example: width 20 and x0 = 16 give columns 16, 17, 18, 19, 19,
    // 19, 19, 19.
    for (int c = 0; c < 8; ++c) xs[c] = std::min(x0 + c, lastX);
    for (int r = 0; r < 8; ++r) {
        const uint32_t y = std::min(y0 + r, lastY);
        if (p.bGrouped) {
            // Row pair y / 2, then the row's two bytes inside each 6-byte group.
            const uint8_t *s = p.pucBase + (y >> 1) * p.uiStride + (y & 1) * 2;
            // Example: pixel (5, 3) is in row pair 1, at offset 2. Column 5 adds group 2 times 6
            // plus 1, so it is byte 15 of that row pair.
            for (int c = 0; c < 8; ++c) out[r * 8 + c] = s[(xs[c] >> 1) * 6 + (xs[c] & 1)];
        } else {
            const uint8_t *s = p.pucBase + y * p.uiStride;
            // uiStep is the distance between neighbouring samples of the plane: 2 for luma in
            // YUYV, 3 for packed three-byte pixels.
            for (int c = 0; c < 8; ++c) out[r * 8 + c] = s[xs[c] * p.uiStep];
        }
    }
}

// Output of four bytes, each 0xFF followed by a stuffed 0x00.
inline void EmitWord(stru_JPEG_ENCODER *e, uint32_t w) {
    // Eight bytes is the worst case: four bytes, each followed by a stuffed zero. When they don't
    // fit, bFull is set and the word is dropped, which Jpeg_EncodeImage reports as JPEG_ERR_FULL.
    if (e->pucOutEnd - e->pucOut < 8) {
        e->bFull = true;
        return;
    }
    uint8_t *o = e->pucOut;
    // No 0xFF byte in the word: the common case, four bytes at once.
    const uint32_t notW = ~w;
    // A byte of w is 0xFF exactly when that byte of notW is zero, and the expression is the usual
    // zero-byte test. When it finds none, the word is written most significant byte first.
    if (((notW - 0x01010101u) & ~notW & 0x80808080u) == 0) {
        o[0] = static_cast<uint8_t>(w >> 24), o[1] = static_cast<uint8_t>(w >> 16);
        o[2] = static_cast<uint8_t>(w >> 8), o[3] = static_cast<uint8_t>(w);
        e->pucOut = o + 4;
        return;
    }
    // A 0xFF data byte is followed by 0x00, so it cannot be taken for a marker.
    for (int s = 24; s >= 0; s -= 8) {
        const uint8_t b = static_cast<uint8_t>(w >> s);
        *o++ = b;
        if (b == 0xFF) *o++ = 0x00;
    }
    e->pucOut = o;
}

}  // namespace

namespace {

// Natural position of each zigzag position, and for each natural row and
// each set of its non-zero columns the same bits in zigzag order.
struct ZigzagMaps {
    // natural[k] is the natural index of zigzag position k. It is the inverse of g_aucJpegZigzag,
    // which maps a natural index to its zigzag position, as Jpeg_Quantize uses it.
    uint8_t natural[64];
    // Bit c of the second index stands for natural position 8r + c. OR-ing one entry per row turns
    // a natural-order non-zero mask into a zigzag one. The table has 8 x 256 eight-byte entries,
    // 16 KiB, built at compile time.
    uint64_t rowBits[8][256];
};

constexpr ZigzagMaps MakeZigzagMaps() {
    ZigzagMaps m{};
    for (int i = 0; i < 64; ++i) m.natural[g_aucJpegZigzag[i]] = static_cast<uint8_t>(i);
    for (int r = 0; r < 8; ++r)
        for (int bits = 0; bits < 256; ++bits)
            for (int c = 0; c < 8; ++c)
                if (bits & (1 << c)) m.rowBits[r][bits] |= 1ull << g_aucJpegZigzag[8 * r + c];
    return m;
}

constexpr ZigzagMaps kZigzagMaps = MakeZigzagMaps();

}  // namespace


// Converts in place, overwriting the caller's frame: afterwards each pixel holds Y, Cb, Cr in that
// byte order. With RGB24 red is byte 0; any other code is read with blue in byte 0.
void Jpeg_RgbToYuv444(uint8_t *pucFrame, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiFormat) {
    const bool rFirst = uiFormat == EN_JPEG_FMT_RGB24;
    const size_t n = static_cast<size_t>(uiWidth) * uiHeight;
    for (size_t k = 0; k < n; ++k) {
        uint8_t *p = pucFrame + 3 * k;
        const int r = rFirst ? p[0] : p[2];
        const int b = rFirst ? p[2] : p[0];
        // r, g and b are read into ints before RgbToYcc writes, so overwriting p[0..2] does not
        // disturb the pixel being converted.
        RgbToYcc(r, p[1], b, p[0], p[1], p[2]);
    }
}

// The same conversion for three planes of n samples: plane 0 becomes Y, plane 1 Cb and plane 2 Cr.
// With RGB_PLANES red is plane 0; otherwise blue is.
void Jpeg_RgbPlanesToYuv444(uint8_t *pucFrame, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiFormat) {
    const bool rFirst = uiFormat == EN_JPEG_FMT_RGB_PLANES;
    const size_t n = static_cast<size_t>(uiWidth) * uiHeight;
    uint8_t *p0 = pucFrame, *p1 = pucFrame + n, *p2 = pucFrame + 2 * n;
    for (size_t k = 0; k < n; ++k) {
        const int r = rFirst ? p0[k] : p2[k];
        const int b = rFirst ? p2[k] : p0[k];
        RgbToYcc(r, p1[k], b, p0[k], p1[k], p2[k]);
    }
}

// Resets the coder state (DC predictors, bit accumulator, full flag, MCU position) and describes
// each component as a plane: base, row stride, sample step, width, height, and whether luma is in
// 2x2 groups.
void Jpeg_InitEncoder(stru_JPEG_ENCODER *pstEnc, const uint8_t *pucImage, uint32_t uiFormat, uint32_t uiWidth,
                      uint32_t uiHeight, uint8_t *pucOut, uint8_t *pucOutEnd) {
    stru_JPEG_ENCODER &e = *pstEnc;
    e.uiFormat = uiFormat;
    e.uiWidth = uiWidth;
    e.uiHeight = uiHeight;
    e.pucImage = pucImage;
    e.sDcY = e.sDcCb = e.sDcCr = 0;
    e.ullBits = 0;
    e.uiBitCount = 0;
    e.pucOut = pucOut;
    e.pucOutEnd = pucOutEnd;
    e.bFull = false;
    e.uiMcuRow = e.uiMcuCol = 0;
    // n is the luma plane size. The planar layouts find chroma after it; for I420, Cb is at n and
    // Cr at n + n / 4.
    const size_t w = uiWidth, h = uiHeight, n = w * h;
    const uint32_t hw = uiWidth / 2;
    stru_JPEG_PLANE *p = e.astPlane;
    e.uiComponents = 3;
    switch (uiFormat) {
        case EN_JPEG_FMT_GREY:
            e.uiMcuWidth = e.uiMcuHeight = 8;
            e.uiComponents = 1;
            p[0] = {pucImage, w, 1, uiWidth, uiHeight, false};
            break;
        // Row pairs of 3 * w bytes, made of w / 2 six-byte groups: the 2x2 luma samples, then Cb
        // and Cr. This is why chroma sits at +4 and +5 with step 6.
        case EN_JPEG_FMT_YUV420_GROUPS:
            e.uiMcuWidth = e.uiMcuHeight = 16;
            p[0] = {pucImage, 3 * w, 1, uiWidth, uiHeight, true};
            p[1] = {pucImage + 4, 3 * w, 6, hw, uiHeight / 2, false};
            p[2] = {pucImage + 5, 3 * w, 6, hw, uiHeight / 2, false};
            break;
        // Four-byte pixel pairs Y U Y V: luma has step 2, and Cb (+1) and Cr (+3) have step 4.
        case EN_JPEG_FMT_YUYV:
            e.uiMcuWidth = 16, e.uiMcuHeight = 8;
            p[0] = {pucImage, 2 * w, 2, uiWidth, uiHeight, false};
            p[1] = {pucImage + 1, 2 * w, 4, hw, uiHeight, false};
            p[2] = {pucImage + 3, 2 * w, 4, hw, uiHeight, false};
            break;
        case EN_JPEG_FMT_YUV444:
            e.uiMcuWidth = e.uiMcuHeight = 8;
            p[0] = {pucImage, 3 * w, 3, uiWidth, uiHeight, false};
            p[1] = {pucImage + 1, 3 * w, 3, uiWidth, uiHeight, false};
            p[2] = {pucImage + 2, 3 * w, 3, uiWidth, uiHeight, false};
            break;
        case EN_JPEG_FMT_I420:
            e.uiMcuWidth = e.uiMcuHeight = 16;
            p[0] = {pucImage, w, 1, uiWidth, uiHeight, false};
            p[1] = {pucImage + n, hw, 1, hw, uiHeight / 2, false};
            p[2] = {pucImage + n + n / 4, hw, 1, hw, uiHeight / 2, false};
            break;
        case EN_JPEG_FMT_I422:
            e.uiMcuWidth = 16, e.uiMcuHeight = 8;
            p[0] = {pucImage, w, 1, uiWidth, uiHeight, false};
            p[1] = {pucImage + n, hw, 1, hw, uiHeight, false};
            p[2] = {pucImage + n + n / 2, hw, 1, hw, uiHeight, false};
            break;
        // Also reached by the planar RGB inputs, which Jpeg_EncodeImage has already relabelled
        // I444.
        default:  // EN_JPEG_FMT_I444
            e.uiMcuWidth = e.uiMcuHeight = 8;
            p[0] = {pucImage, w, 1, uiWidth, uiHeight, false};
            p[1] = {pucImage + n, w, 1, uiWidth, uiHeight, false};
            p[2] = {pucImage + 2 * n, w, 1, uiWidth, uiHeight, false};
            break;
    }
    e.uiLumaBlocks = (e.uiMcuWidth / 8) * (e.uiMcuHeight / 8);
    // Rounded up, so a partial MCU at the right or bottom edge is still coded, filled with
    // repeated edge samples. Example: width 100 with 16-wide MCUs gives 7 across.
    e.uiMcusAcross = (uiWidth + e.uiMcuWidth - 1) / e.uiMcuWidth;
    e.uiMcusDown = (uiHeight + e.uiMcuHeight - 1) / e.uiMcuHeight;
}

// Sixteen shift-and-subtract steps; the quotient bits collect in the low 16 bits of d. Worked: q =
// 1 gives 32767, q = 2 gives 16383, q = 3 gives 10922. The quantisers multiply by this and shift
// right by 15, so it stands in for dividing by q.
uint16_t Jpeg_Reciprocal15(uint32_t uiQ) {
    uint32_t d = 32768;
    const uint32_t s = uiQ * 32768;
    for (int i = 0; i < 16; ++i) d = d > s ? 2 * (d - s) + 1 : 2 * d;
    return static_cast<uint16_t>(d);
}

void Jpeg_InitQuantTables(stru_JPEG_ENCODER *pstEnc, uint32_t uiQuality) {
    // Quality above 100 counts as 100. Each entry is base * (100 - quality) / 50, floored at 1 and
    // capped at 255. Quality 50 keeps the base tables, quality 75 turns 16 into 400 / 50 = 8, and
    // quality 100 makes every entry 1.
    const uint32_t q = std::min(uiQuality, 100u);
    auto make = [q](const uint8_t *base, uint8_t *table, uint16_t *recip) {
        for (int i = 0; i < 64; ++i) {
            const uint32_t v = base[i] * (100 - q);
            const uint32_t quant = v < 50 ? 1 : std::min(255u, v / 50);
            // The DQT copy is stored in zigzag order, as the segment needs. The reciprocals stay
            // in natural order because both quantisers index them by natural position.
            table[g_aucJpegZigzag[i]] = static_cast<uint8_t>(quant);
            recip[i] = Jpeg_Reciprocal15(quant);
        }
    };
    make(kLumaQuant, pstEnc->aucLumaTable, pstEnc->ausLumaRecip);
    make(kChromaQuant, pstEnc->aucChromaTable, pstEnc->ausChromaRecip);
}

uint8_t *Jpeg_WriteSoi(uint8_t *pucOut) {
    pucOut[0] = 0xFF, pucOut[1] = 0xD8;
    return pucOut + 2;
}

uint8_t *Jpeg_WriteApp0(uint8_t *pucOut, const char *pcPayload, uint32_t uiPayloadLen) {
    // The length field counts its own two bytes and the payload, not the marker.
    const uint32_t len = uiPayloadLen + 2;
    pucOut[0] = 0xFF, pucOut[1] = 0xE0, pucOut[2] = static_cast<uint8_t>(len >> 8), pucOut[3] = static_cast<uint8_t>(len);
    memcpy(pucOut + 4, pcPayload, uiPayloadLen);
    return pucOut + 4 + uiPayloadLen;
}

uint8_t *Jpeg_WriteDqt(uint8_t *pucOut, const stru_JPEG_ENCODER *pstEnc) {
    const uint8_t *tables[2] = {pstEnc->aucLumaTable, pstEnc->aucChromaTable};
    for (uint8_t id = 0; id < 2; ++id) {
        // Each segment has length 0x43 = 67 (two length bytes, the precision/id byte, 64 entries),
        // 69 bytes with its marker. Precision is 8-bit; id 0 is luma and id 1 is chroma.
        pucOut[0] = 0xFF, pucOut[1] = 0xDB, pucOut[2] = 0x00, pucOut[3] = 0x43, pucOut[4] = id;
        memcpy(pucOut + 5, tables[id], 64);
        pucOut += 69;
    }
    return pucOut;
}

uint8_t *Jpeg_WriteDht(uint8_t *pucOut) {
    memcpy(pucOut, kHuff.dht, JPEG_DHT_BYTES);
    return pucOut + JPEG_DHT_BYTES;
}

uint8_t *Jpeg_WriteSof0(uint8_t *pucOut, const stru_JPEG_ENCODER *pstEnc) {
    const uint32_t comps = pstEnc->uiComponents;
    const uint32_t len = 8 + 3 * comps;
    uint8_t *p = pucOut;
    *p++ = 0xFF, *p++ = 0xC0, *p++ = 0, *p++ = static_cast<uint8_t>(len), *p++ = 8;
    *p++ = static_cast<uint8_t>(pstEnc->uiHeight >> 8), *p++ = static_cast<uint8_t>(pstEnc->uiHeight);
    *p++ = static_cast<uint8_t>(pstEnc->uiWidth >> 8), *p++ = static_cast<uint8_t>(pstEnc->uiWidth);
    *p++ = static_cast<uint8_t>(comps);
    *p++ = 1, *p++ = static_cast<uint8_t>((pstEnc->uiMcuWidth / 8) << 4 | (pstEnc->uiMcuHeight / 8)), *p++ = 0;
    // Luma's sampling byte comes from the MCU size (16x16 gives 0x22, 16x8 gives 0x21). Chroma is
    // 1x1 and uses quantisation table 1.
    if (comps == 3) {
        *p++ = 2, *p++ = 0x11, *p++ = 1;
        *p++ = 3, *p++ = 0x11, *p++ = 1;
    }
    return p;
}

uint8_t *Jpeg_WriteSos(uint8_t *pucOut, const stru_JPEG_ENCODER *pstEnc) {
    const uint32_t comps = pstEnc->uiComponents;
    uint8_t *p = pucOut;
    *p++ = 0xFF, *p++ = 0xDA, *p++ = 0, *p++ = static_cast<uint8_t>(6 + 2 * comps), *p++ = static_cast<uint8_t>(comps);
    *p++ = 1, *p++ = 0x00;
    // Chroma uses DC and AC table 1. The scan ends with Ss = 0, Se = 63 and no successive
    // approximation.
    if (comps == 3) {
        *p++ = 2, *p++ = 0x11;
        *p++ = 3, *p++ = 0x11;
    }
    *p++ = 0, *p++ = 0x3F, *p++ = 0;
    return p;
}

// Jpeg_EncodeImage calls this before each Jpeg_EncodeMcu, because this is where the block buffers
// are filled for the current MCU.
void Jpeg_ReadMcu(stru_JPEG_ENCODER *pstEnc) {
    stru_JPEG_ENCODER &e = *pstEnc;
    const uint32_t x0 = e.uiMcuCol * e.uiMcuWidth;
    const uint32_t y0 = e.uiMcuRow * e.uiMcuHeight;
    int16_t *luma[4] = {e.asY1, e.asY2, e.asY3, e.asY4};
    for (uint32_t b = 0; b < e.uiLumaBlocks; ++b) {
        // A 16-wide MCU's luma blocks go left to right, then top to bottom: 0 at (0,0), 1 at
        // (8,0), 2 at (0,8), 3 at (8,8). This matches the block order the scan uses for the
        // factors Jpeg_WriteSof0 writes.
        const uint32_t bx = (e.uiMcuWidth == 16) ? (b & 1) * 8 : 0;
        const uint32_t by = (e.uiMcuWidth == 16) ? (b >> 1) * 8 : 0;
        LoadBlock(e.astPlane[0], x0 + bx, y0 + by, luma[b]);
    }
    if (e.uiComponents == 3) {
        // One chroma block per MCU, at the MCU's place in the chroma plane.
        const uint32_t cx = x0 / (e.uiMcuWidth / 8);
        const uint32_t cy = y0 / (e.uiMcuHeight / 8);
        LoadBlock(e.astPlane[1], cx, cy, e.asCb);
        LoadBlock(e.astPlane[2], cx, cy, e.asCr);
    }
}

void Jpeg_LevelShift(int16_t *psBlock) {
    // Centres samples 0..255 on zero before the transform.
    for (int i = 0; i < 64; ++i) psBlock[i] = static_cast<int16_t>(psBlock[i] - 128);
}

namespace {

// The 1-D transform of the forward DCT over 8 values a stride apart:
// even outputs by the butterflies, odd ones by the 10-bit constants.
template <int kShift, int kDcShift>
inline void Dct8(int16_t *v, int stride) {
    const int32_t x0 = v[0], x1 = v[stride], x2 = v[2 * stride], x3 = v[3 * stride];
    const int32_t x4 = v[4 * stride], x5 = v[5 * stride], x6 = v[6 * stride], x7 = v[7 * stride];
    // The inputs fold into sums (for the even outputs) and differences (for the odd outputs).
    const int32_t s07 = x0 + x7, s16 = x1 + x6, s25 = x2 + x5, s34 = x3 + x4;
    const int32_t t0 = x0 - x7, t1 = x1 - x6, t2 = x2 - x5, t3 = x3 - x4;
    const int32_t e0 = s07 + s34, e3 = s07 - s34, e1 = s16 + s25, e2 = s16 - s25;
    // For a flat input x, the row pass gives v[0] = 8x, and the column pass gives 64x >> 3 = 8x.
    // An all-255 block, shifted to 127, has DC 1016.
    v[0] = static_cast<int16_t>((e0 + e1) >> kDcShift);
    v[4 * stride] = static_cast<int16_t>((e0 - e1) >> kDcShift);
    // kShift drops the 10 fractional bits of the constants, plus 3 more in the column pass, so
    // these outputs match the kDcShift scale of v[0] and v[4].
    v[2 * stride] = static_cast<int16_t>((1338 * e3 + 554 * e2) >> kShift);
    v[6 * stride] = static_cast<int16_t>((554 * e3 - 1338 * e2) >> kShift);
    v[1 * stride] = static_cast<int16_t>((1420 * t0 + 1204 * t1 + 805 * t2 + 283 * t3) >> kShift);
    v[3 * stride] = static_cast<int16_t>((1204 * t0 - 283 * t1 - 1420 * t2 - 805 * t3) >> kShift);
    v[5 * stride] = static_cast<int16_t>((805 * t0 - 1420 * t1 + 283 * t2 + 1204 * t3) >> kShift);
    v[7 * stride] = static_cast<int16_t>((283 * t0 - 805 * t1 + 1204 * t2 - 1420 * t3) >> kShift);
}

}  // namespace

void Jpeg_ForwardDct(int16_t *psBlock) {
    // Rows first, in place, then columns over the row results (stride 8).
    for (int r = 0; r < 8; ++r) Dct8<10, 0>(psBlock + 8 * r, 1);
    for (int c = 0; c < 8; ++c) Dct8<13, 3>(psBlock + c, 8);
}

void Jpeg_Quantize(const int16_t *psBlock, const uint16_t *pusRecip, int16_t *psCoef) {
    for (int i = 0; i < 64; ++i) {
        // Adding 16384 before the arithmetic shift rounds to nearest. The result is stored in
        // zigzag order, ready for Jpeg_HuffmanBlock.
        psCoef[g_aucJpegZigzag[i]] = static_cast<int16_t>((psBlock[i] * static_cast<int32_t>(pusRecip[i]) + 16384) >> 15);
    }
}

namespace {

// Jpeg_PutBits, inlined into the coder.
inline void PutBits(stru_JPEG_ENCODER *pstEnc, uint32_t uiBits, uint32_t uiCount) {
    stru_JPEG_ENCODER &e = *pstEnc;
    // The low uiBitCount bits of ullBits are the unsent ones, and bits already sent are shifted
    // out over time. Example: 30 waiting plus 5 new makes 35, so the oldest 32 are emitted and 3
    // remain. uiCount must stay below 32 for the mask.
    e.ullBits = (e.ullBits << uiCount) | (uiBits & ((1u << uiCount) - 1));
    e.uiBitCount += uiCount;
    if (e.uiBitCount >= 32) {
        e.uiBitCount -= 32;
        // Once the output is full, bits are still counted but not written until the row loop in
        // Jpeg_EncodeImage sees bFull.
        if (!e.bFull) EmitWord(pstEnc, static_cast<uint32_t>(e.ullBits >> e.uiBitCount));
    }
}

}  // namespace

void Jpeg_PutBits(stru_JPEG_ENCODER *pstEnc, uint32_t uiBits, uint32_t uiCount) { PutBits(pstEnc, uiBits, uiCount); }

namespace {

// Bit i set when sample i of 64 is not zero.
uint64_t NonZeroMask(const int16_t *v) {
#ifdef JPEG_X86
    uint64_t mask = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 16 * i + 8));
        // Zero lanes compare to 0xFFFF, and the signed pack keeps them as 0xFF bytes. movemask
        // gives one bit per sample, and the inversion leaves the non-zero ones, 16 samples per
        // step.
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(zeros))) << (16 * i);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(v[i] != 0) << i;
    return mask;
#endif
}

// Huffman coding of one block whose coefficient at zigzag position k is
// coef[map[k]] (map: identity for a zigzag block, the natural positions for
// a natural one); zz has bit k set for each non-zero one. Only the non-zero
// AC coefficients are visited; the zeros between two of them are the run.
template <bool kNatural>
inline void HuffmanCode(stru_JPEG_ENCODER *pstEnc, uint32_t uiComp, const int16_t *coef, uint64_t zz) {
    stru_JPEG_ENCODER &e = *pstEnc;
    // Table set 0 serves luma and 1 serves both chroma components, as Jpeg_WriteSos declares.
    const int t = uiComp == 0 ? 0 : 1;
    int16_t &pred = uiComp == 0 ? e.sDcY : (uiComp == 1 ? e.sDcCb : e.sDcCr);
    // Each component's DC predictor runs across the whole scan, which has no restart markers. The
    // predictors start at 0 in Jpeg_InitEncoder.
    const int32_t diff = coef[0] - pred;
    pred = coef[0];
    {
        const uint32_t mag = static_cast<uint32_t>(diff < 0 ? -diff : diff);
        // DC sizes stop at 11 in the table, so the size is capped there.
        const uint32_t size = std::min(BitLength(mag), 11u);
        // Negative values go out as diff - 1 in size bits. For example, diff = -5 has size 3 and
        // extra (-6) & 7 = 2 (binary 010), while +5 sends 101.
        const uint32_t extra = static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1);
        PutBits(pstEnc, static_cast<uint32_t>(kHuff.dcCode[t][size]) << size | extra, kHuff.dcLen[t][size] + size);
    }
    // Bit 0 is the DC coefficient, which has already been sent.
    uint64_t nz = zz & ~1ull;
    uint32_t last = 0;
    while (nz != 0) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(nz));
        nz &= nz - 1;
        // run is the number of zeros since the previous non-zero. Example: non-zeros at zigzag 1
        // and 20 give run 0, then 18, which is sent as one ZRL (16 zeros) and run 2.
        uint32_t run = k - last - 1;
        last = k;
        while (run > 15) {
            PutBits(pstEnc, kHuff.acCode[t][161], kHuff.acLen[t][161]);
            run -= 16;
        }
        // Baseline AC sizes end at 10: a coefficient past +-1023 is held there.
        const int32_t c = std::clamp<int32_t>(coef[kNatural ? kZigzagMaps.natural[k] : k], -1023, 1023);
        const uint32_t mag = static_cast<uint32_t>(c < 0 ? -c : c);
        const uint32_t size = BitLength(mag);
        const uint32_t extra = static_cast<uint32_t>(c < 0 ? c - 1 : c) & ((1u << size) - 1);
        // Here run is at most 15 and size is 1..10, so idx lies in 1..160.
        const uint32_t idx = run * 10 + size;
        PutBits(pstEnc, static_cast<uint32_t>(kHuff.acCode[t][idx]) << size | extra, kHuff.acLen[t][idx] + size);
    }
    // EOB is sent unless position 63 was itself coded. A block with no non-zero AC sends EOB right
    // after the DC.
    if (last != 63) PutBits(pstEnc, kHuff.acCode[t][0], kHuff.acLen[t][0]);
}

}  // namespace

void Jpeg_HuffmanBlock(stru_JPEG_ENCODER *pstEnc, uint32_t uiComp) {
    // asCoef is already in zigzag order, so the mask is taken directly and no map is applied.
    HuffmanCode<false>(pstEnc, uiComp, pstEnc->asCoef, NonZeroMask(pstEnc->asCoef));
}

void Jpeg_EncodeBlock(stru_JPEG_ENCODER *pstEnc, int16_t *psBlock, uint32_t uiComp) {
    // Overwrites psBlock with the transform and leaves the zigzag coefficients in asCoef.
    Jpeg_LevelShift(psBlock);
    Jpeg_ForwardDct(psBlock);
    Jpeg_Quantize(psBlock, uiComp == 0 ? pstEnc->ausLumaRecip : pstEnc->ausChromaRecip, pstEnc->asCoef);
    Jpeg_HuffmanBlock(pstEnc, uiComp);
}

namespace {

#ifdef JPEG_X86
// Transposes an 8x8 block of 16-bit values held as eight row vectors, by unpacking 16-, 32- and
// then 64-bit pieces.
__attribute__((always_inline)) inline void Transpose8x16(__m128i *r) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4), r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5), r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6), r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7), r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Interleaves two 16-bit vectors lane by lane into one 256-bit vector of
// pairs (a[i], b[i]), i = 0..7, for _mm256_madd_epi16.
__attribute__((target("avx2"), always_inline)) inline __m256i Pairs(__m128i a, __m128i b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)), _mm_unpackhi_epi16(a, b), 1);
}

__attribute__((target("avx2"), always_inline)) inline __m128i Narrow(__m256i v) {
    // Packs eight 32-bit lanes back to 16 bits with signed saturation, low half first.
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// a.x * ca + b.x * cb per lane, in 32 bits, shifted and narrowed to 16.
template <int kShift>
__attribute__((target("avx2"), always_inline)) inline __m128i Rot(__m256i ab, int16_t ca, int16_t cb) {
    // Each 32-bit lane holds ca in its low half and cb in its high half, so madd forms a * ca + b
    // * cb for every pair.
    const __m256i c = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(ca)) |
                                        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(cb)) << 16));
    return Narrow(_mm256_srai_epi32(_mm256_madd_epi16(ab, c), kShift));
}

template <int kShift>
__attribute__((target("avx2"), always_inline)) inline __m128i Rot4(__m256i p01, __m256i p23, int16_t c0, int16_t c1,
                                                                   int16_t c2, int16_t c3) {
    const __m256i k01 = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(c0)) |
                                          static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(c1)) << 16));
    const __m256i k23 = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(c2)) |
                                          static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(c3)) << 16));
    // Four-term sums such as the odd outputs: two madds over the pairs (t0,t1) and (t2,t3), added
    // in 32 bits before the shift.
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(p01, k01), _mm256_madd_epi16(p23, k23));
    return Narrow(_mm256_srai_epi32(sum, kShift));
}

// The 1-D transform of Dct8 on eight lanes at once: x[k] holds input k of
// eight independent transforms. Sums stay within 16 bits (inputs of the
// row pass are +-128, of the column pass +-1024), products are taken in 32.
template <int kShift, int kDcShift>
__attribute__((target("avx2"), always_inline)) inline void Dct8Avx2(__m128i *x) {
    const __m128i s07 = _mm_add_epi16(x[0], x[7]), s16 = _mm_add_epi16(x[1], x[6]);
    const __m128i s25 = _mm_add_epi16(x[2], x[5]), s34 = _mm_add_epi16(x[3], x[4]);
    const __m128i t0 = _mm_sub_epi16(x[0], x[7]), t1 = _mm_sub_epi16(x[1], x[6]);
    const __m128i t2 = _mm_sub_epi16(x[2], x[5]), t3 = _mm_sub_epi16(x[3], x[4]);
    const __m128i e0 = _mm_add_epi16(s07, s34), e3 = _mm_sub_epi16(s07, s34);
    const __m128i e1 = _mm_add_epi16(s16, s25), e2 = _mm_sub_epi16(s16, s25);
    x[0] = _mm_srai_epi16(_mm_add_epi16(e0, e1), kDcShift);
    x[4] = _mm_srai_epi16(_mm_sub_epi16(e0, e1), kDcShift);
    const __m256i p32 = Pairs(e3, e2);
    x[2] = Rot<kShift>(p32, 1338, 554);
    // Same constants and signs as the scalar form: v[6] = 554 * e3 - 1338 * e2.
    x[6] = Rot<kShift>(p32, 554, -1338);
    const __m256i p01 = Pairs(t0, t1), p23 = Pairs(t2, t3);
    x[1] = Rot4<kShift>(p01, p23, 1420, 1204, 805, 283);
    x[3] = Rot4<kShift>(p01, p23, 1204, -283, -1420, -805);
    x[5] = Rot4<kShift>(p01, p23, 805, -1420, 283, 1204);
    x[7] = Rot4<kShift>(p01, p23, 283, -805, 1204, -1420);
}

// Level shift, transform and quantisation of one block: the coefficients in
// natural order. (c * r + 16384) >> 15 is exactly _mm_mulhrs_epi16 (r <= 32767).
__attribute__((target("avx2"))) void ShiftDctQuantizeAvx2(const int16_t *block, const uint16_t *recip,
                                                          int16_t *natural) {
    __m128i r[8];
    const __m128i shift = _mm_set1_epi16(128);
    // Level shift of all 64 samples, eight per row vector.
    for (int i = 0; i < 8; ++i) r[i] = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * i)), shift);
    Transpose8x16(r);  // r[k]: sample k of every row
    Dct8Avx2<10, 0>(r);  // r[k]: row pass output k of every row
    Transpose8x16(r);  // r[i]: row i of the row pass
    Dct8Avx2<13, 3>(r);  // r[u]: output row u
    for (int u = 0; u < 8; ++u) {
        // Row u of the coefficients times row u of the reciprocals; both are in natural order.
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(recip + 8 * u));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(natural + 8 * u), _mm_mulhrs_epi16(r[u], q));
    }
}

bool HasAvx2() {
    // The static is set on the first call, and later calls return the stored answer.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Jpeg_EncodeBlock by the vector steps where the processor has them: the
// same bits, with the coefficients left in natural order (the zigzag order
// is only walked, through the maps).
void EncodeBlockFast(stru_JPEG_ENCODER *pstEnc, int16_t *psBlock, uint32_t uiComp) {
#ifdef JPEG_X86
    if (HasAvx2()) {
        alignas(16) int16_t natural[64];
        ShiftDctQuantizeAvx2(psBlock, uiComp == 0 ? pstEnc->ausLumaRecip : pstEnc->ausChromaRecip, natural);
        const uint64_t nat = NonZeroMask(natural);
        uint64_t zz = 0;
        // Converts the natural-order mask to zigzag order row by row through rowBits. This gives
        // the mask Jpeg_HuffmanBlock would take from zigzag-ordered coefficients.
        for (int r = 0; r < 8; ++r) zz |= kZigzagMaps.rowBits[r][(nat >> (8 * r)) & 0xFF];
        // With kNatural, HuffmanCode reads zigzag position k from natural[kZigzagMaps.natural[k]],
        // so the block is never reordered.
        HuffmanCode<true>(pstEnc, uiComp, natural, zz);
        return;
    }
#endif
    // Non-x86 builds and processors without AVX2 take the plain steps.
    Jpeg_EncodeBlock(pstEnc, psBlock, uiComp);
}

}  // namespace

void Jpeg_EncodeMcu(stru_JPEG_ENCODER *pstEnc) {
    int16_t *luma[4] = {pstEnc->asY1, pstEnc->asY2, pstEnc->asY3, pstEnc->asY4};
    // All luma blocks come first, then Cb, then Cr, the interleaved order of the scan. The DC
    // predictors depend on this order.
    for (uint32_t b = 0; b < pstEnc->uiLumaBlocks; ++b) EncodeBlockFast(pstEnc, luma[b], 0);
    if (pstEnc->uiComponents == 3) {
        EncodeBlockFast(pstEnc, pstEnc->asCb, 1);
        EncodeBlockFast(pstEnc, pstEnc->asCr, 2);
    }
}

void Jpeg_CloseBitstream(stru_JPEG_ENCODER *pstEnc) {
    stru_JPEG_ENCODER &e = *pstEnc;
    // At most four data bytes, each possibly stuffed, then EOI.
    if (e.bFull || e.pucOutEnd - e.pucOut < 10) {
        e.bFull = true;
        return;
    }
    // The remaining bits are rounded up to whole bytes and moved to the top of them, with zero pad
    // bits. Example: 13 bits give 2 bytes and a shift of 3.
    const uint32_t bytes = (e.uiBitCount + 7) / 8;
    const uint64_t padded = e.ullBits << (bytes * 8 - e.uiBitCount);
    // Bytes go out most significant first, with the same 0xFF stuffing as EmitWord.
    for (uint32_t i = bytes; i-- > 0;) {
        const uint8_t b = static_cast<uint8_t>(padded >> (i * 8));
        *e.pucOut++ = b;
        if (b == 0xFF) *e.pucOut++ = 0x00;
    }
    e.uiBitCount = 0;
    *e.pucOut++ = 0xFF;
    *e.pucOut++ = 0xD9;
}

// Returns COS_OK with *puiLen set, COS_ERR_PARAM for refused arguments, or JPEG_ERR_FULL when the
// output is too small. *puiLen is set only on success.
uint32_t Jpeg_EncodeImage(uint8_t *pucFrame, uint8_t *pucOut, uint32_t uiOutCap, uint32_t uiQuality,
                          uint32_t uiFormat, uint32_t uiWidth, uint32_t uiHeight, const char *pcTag,
                          uint32_t *puiLen) {
    COS_CHECK_PTR(kLog, pucFrame);
    COS_CHECK_PTR(kLog, pucOut);
    COS_CHECK_PTR(kLog, pcTag);
    COS_CHECK_PTR(kLog, puiLen);
    // Each size must be 1..65535 because SOF0 stores it in 16 bits. The subsampled layouts also
    // need even sizes.
    if (!FormatKnown(uiFormat) || uiWidth == 0 || uiHeight == 0 || uiWidth > 0xFFFF || uiHeight > 0xFFFF ||
        (NeedsEvenWidth(uiFormat) && (uiWidth & 1)) || (NeedsEvenHeight(uiFormat) && (uiHeight & 1))) {
        COS_LOG_ERR(kLog, "refused format %u size %ux%u", uiFormat, uiWidth, uiHeight);
        return COS_ERR_PARAM;
    }
    // At least JPEG_TAG_LEN characters are needed before any terminator, since exactly that many
    // are copied into the first APP0.
    if (strnlen(pcTag, JPEG_TAG_LEN) < JPEG_TAG_LEN) {
        COS_LOG_ERR(kLog, "tag shorter than %u characters", JPEG_TAG_LEN);
        return COS_ERR_PARAM;
    }
    const uint32_t header = uiFormat == EN_JPEG_FMT_GREY ? JPEG_HEADER_BYTES_GREY : JPEG_HEADER_BYTES_COLOUR;
    // The header writers below do no capacity check of their own, so room for the whole header is
    // checked here.
    if (uiOutCap < header) return JPEG_ERR_FULL;

    uint32_t format = uiFormat;
    // Converted in the caller's frame. Packed RGB becomes packed YUV444 and planar RGB becomes
    // I444, so everything after this sees Y Cb Cr layouts.
    if (format == EN_JPEG_FMT_RGB24 || format == EN_JPEG_FMT_BGR24) {
        Jpeg_RgbToYuv444(pucFrame, uiWidth, uiHeight, format);
        format = EN_JPEG_FMT_YUV444;
    } else if (format == EN_JPEG_FMT_RGB_PLANES || format == EN_JPEG_FMT_BGR_PLANES) {
        Jpeg_RgbPlanesToYuv444(pucFrame, uiWidth, uiHeight, format);
        format = EN_JPEG_FMT_I444;
    }

    // Not zero-initialised; Jpeg_InitEncoder and Jpeg_InitQuantTables fill it before use.
    stru_JPEG_ENCODER enc;
    Jpeg_InitEncoder(&enc, pucFrame, format, uiWidth, uiHeight, pucOut, pucOut + uiOutCap);
    Jpeg_InitQuantTables(&enc, uiQuality);

    // "JFIF" and the digit 0, then the tag's first nine characters.
    char app0[5 + JPEG_TAG_LEN];
    // The five bytes are copied without the string's terminator.
    memcpy(app0, "JFIF0", 5);
    memcpy(app0 + 5, pcTag, JPEG_TAG_LEN);
    static constexpr char kApp0Second[] = "Exif 123456789012345678";
    uint8_t *p = Jpeg_WriteSoi(pucOut);
    p = Jpeg_WriteApp0(p, app0, sizeof(app0));
    // Only the first 20 bytes of kApp0Second are written.
    p = Jpeg_WriteApp0(p, kApp0Second, 20);
    p = Jpeg_WriteDqt(p, &enc);
    p = Jpeg_WriteDht(p);
    p = Jpeg_WriteSof0(p, &enc);
    // The coded data starts right after SOS. From here pucOut advances through EmitWord and
    // Jpeg_CloseBitstream.
    enc.pucOut = Jpeg_WriteSos(p, &enc);

    // bFull is checked once per MCU row, so after the output fills, the rest of that row is still
    // coded with its bits dropped.
    for (enc.uiMcuRow = 0; enc.uiMcuRow < enc.uiMcusDown && !enc.bFull; ++enc.uiMcuRow) {
        for (enc.uiMcuCol = 0; enc.uiMcuCol < enc.uiMcusAcross; ++enc.uiMcuCol) {
            Jpeg_ReadMcu(&enc);
            Jpeg_EncodeMcu(&enc);
        }
    }
    Jpeg_CloseBitstream(&enc);
    if (enc.bFull) {
        COS_LOG_ERR(kLog, "picture %ux%u does not fit %u bytes", uiWidth, uiHeight, uiOutCap);
        return JPEG_ERR_FULL;
    }
    *puiLen = static_cast<uint32_t>(enc.pucOut - pucOut);
    return COS_OK;
}
