// JPEG decoder (jpeg_decoder.h): marker parsing, Huffman decoding of
// sequential and progressive scans into the record's coefficient buffer,
// and the integer inverse DCT that writes the picture at EOI.
//
// Every scan decodes into the coefficient buffer (zigzag order per block,
// blocks of each component in MCU layout); the picture is written once, at
// EOI, from the coefficients. Sequential pictures give the same samples as
// writing each MCU at once would.
#include "jpeg_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fuzz/jpeg_dec_fuzz.h"
#include "jpeg_encoder_int.h"

namespace {

// ParseSof rejects frames beyond these limits before any buffer is touched.
constexpr int kMaxHeight = 4096;
constexpr int kMaxWidth = 9999;

// Natural position of each zigzag position.
struct Natural {
    uint8_t pos[64];
};
// Builds the inverse of g_aucJpegZigzag at compile time. Coefficients stay in zigzag order while
// they are decoded, and WritePicture uses this table to move each one to its natural 8x8 place
// just before the inverse DCT.
constexpr Natural MakeNatural() {
    Natural n{};
    for (int i = 0; i < 64; ++i) n.pos[g_aucJpegZigzag[i]] = static_cast<uint8_t>(i);
    return n;
}
constexpr Natural kNatural = MakeNatural();

// A canonical Huffman table held in two forms: look8 resolves codes of up to 8 bits with a single
// lookup, while maxcode and valoff resolve 9- to 16-bit codes one length at a time. defined lets
// ParseSos refuse a scan whose table was never loaded.
struct HuffTable {
    bool defined = false;
    uint16_t look8[256];  // (length << 8) | symbol for codes of up to 8 bits; 0 otherwise
    int32_t maxcode[18];  // largest code of each length, -1 for none; [17] is a sentinel
    int32_t valoff[17];   // symbol index of a code of each length, less the code
    uint16_t count;
    uint8_t vals[256];
};

// coef points at this component's part of the record's coefficient buffer and is set by ParseSof.
// pred is the running DC prediction, zeroed at each scan and at each restart.
struct Component {
    uint8_t id, h, v, tq;
    uint8_t dcTbl, acTbl;
    int blocksW, blocksH;  // blocks in the MCU layout
    int16_t *coef;
    int pred;
};

// Zeroed at the start of each Jpeg_DecodeImage call, so tables, quantisers and restart intervals
// never carry over from an earlier picture.
struct Decoder {
    const uint8_t *p;
    const uint8_t *end;
    stru_JPEG_DEC_RECORD *rec;
    HuffTable dc[4], ac[4];
    uint16_t quant[4][64];  // zigzag order, as read
    bool quantDefined[4];

    bool frameSeen;
    // sof is the frame marker (0xC0, 0xC1 or 0xC2); ParseSos allows only table ids 0 and 1 under
    // 0xC0.
    uint8_t sof;
    bool progressive;
    int height, width, ncomp;
    Component comp[3];
    uint16_t format;
    // hmax and vmax are always luma's factors, because ParseSof requires chroma to be 1x1.
    int hmax, vmax, mcuW, mcuH, mcusX, mcusY;

    // The current scan: ns component indexes into comp, the spectral band ss..se, and the
    // successive-approximation bit positions ah and al.
    int ns;
    int scomp[3];
    int ss, se, ah, al;

    // bitbuf holds bitcnt valid bits aligned to its top bit, and readers take bits from the top.
    uint32_t bitbuf;
    int bitcnt;
    bool hitMarker;
    bool truncated;
    // eobrun counts the blocks still covered by an end-of-band run in a progressive AC scan.
    int eobrun;
    // restartsLeft counts units down to the next RST marker; nextRst is the number (0..7, cyclic)
    // that marker must carry.
    int restartInterval, restartsLeft, nextRst;
};

uint16_t Be16(const uint8_t *q) { return static_cast<uint16_t>((q[0] << 8) | q[1]); }

// Codes of one length are consecutive, and each new length starts from the next code doubled.
// Example: counts 0, 2, 1 give 00 and 01 at length 2 and 100 at length 3, which fill look8[0..63],
// [64..127] and [128..159]. valoff[l] + code is the index of that code's symbol in vals.
uint16_t BuildHuff(HuffTable &t, const uint8_t counts[16], const uint8_t *vals, int total) {
    memset(t.look8, 0, sizeof(t.look8));
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        t.valoff[l] = k - code;
        for (int i = 0; i < counts[l - 1]; ++i) {
            if (code >= (1 << l)) return EN_JPEG_DEC_DHT_COUNTS;  // more codes than the length has room for
            if (l <= 8) {
                const int span = 1 << (8 - l);
                for (int j = 0; j < span; ++j)
                    t.look8[(code << (8 - l)) + j] = static_cast<uint16_t>((l << 8) | vals[k]);
            }
            ++code;
            ++k;
        }
        // A value of -1 makes every code of that length fail the comparison in DecodeSymbol.
        t.maxcode[l] = counts[l - 1] ? code - 1 : -1;
        code <<= 1;
    }
    t.maxcode[17] = 0x1FFFF;
    memcpy(t.vals, vals, total);
    t.count = static_cast<uint16_t>(total);
    t.defined = true;
    return EN_JPEG_DEC_OK;
}

// Tables 0 and 1 start loaded, so a stream without DHT segments still decodes; a DHT for the same
// class and id replaces them.
void LoadDefaultTables(Decoder &d) {
    BuildHuff(d.dc[0], kDcLumaBits, kDcVals, 12);
    BuildHuff(d.dc[1], kDcChromaBits, kDcVals, 12);
    BuildHuff(d.ac[0], kAcLumaBits, kAcLumaVals, 162);
    BuildHuff(d.ac[1], kAcChromaBits, kAcChromaVals, 162);
}

}  // namespace

// Owns the picture and coefficient buffers, allocated once by Jpeg_DecCreate and reused by every
// decode. The picture that Jpeg_DecodeImage hands back points into pucOut.
struct stru_JPEG_DEC_RECORD {
    uint32_t uiOutBytes;
    uint8_t *pucOut;
    uint32_t uiCoefWords;  // int16 coefficients the buffer holds
    int16_t *psCoef;
    Decoder stDec;  // the state of the decode in progress (~8 KiB of tables)
};

namespace {

// ---- entropy-coded data ---------------------------------------------------

// Loads bytes into the bit buffer until it holds more than 24 bits. A
// marker ends the data: zero bits follow it, and the input stays at the
// marker. Data ending without a marker marks the decode as truncated.
void Fill(Decoder &d) {
    // Leaves 25 to 32 bits in the buffer, so one call covers a 16-bit code or a 16-bit GetBits.
    while (d.bitcnt <= 24) {
        uint32_t byte = 0;
        if (!d.hitMarker) {
            if (d.p >= d.end) {
                d.truncated = true;
                d.hitMarker = true;
            } else if (*d.p != 0xFF) {
                byte = *d.p++;
            } else if (d.p + 1 >= d.end) {
                d.truncated = true;
                d.hitMarker = true;
            } else if (d.p[1] == 0x00) {
                byte = 0xFF;
                d.p += 2;
            } else {
                // Any other byte after 0xFF starts a marker. p stays on its 0xFF so ProcessRestart
                // or the skip at the end of DecodeScan can find it.
                d.hitMarker = true;
            }
        }
        // Once a marker or the end is hit, byte stays 0, so zero bits are shifted in.
        d.bitbuf |= byte << (24 - d.bitcnt);
        d.bitcnt += 8;
    }
}

int GetBits(Decoder &d, int n) {
    if (n == 0) return 0;
    if (d.bitcnt < n) Fill(d);
    // Returns the top n bits as an unsigned value (n at most 16).
    const int v = static_cast<int>(d.bitbuf >> (32 - n));
    d.bitbuf <<= n;
    d.bitcnt -= n;
    return v;
}

// Turns s magnitude bits into a signed value, where values below 2^(s-1) are negative. Example: s
// = 3, v = 2 gives 2 - 8 + 1 = -5, while v = 5 stays 5.
int Extend(int v, int s) { return s == 0 ? 0 : (v < (1 << (s - 1)) ? v - (1 << s) + 1 : v); }

// The next symbol, or -1 for a code longer than 16 bits.
int DecodeSymbol(Decoder &d, const HuffTable &t) {
    if (d.bitcnt < 16) Fill(d);
    // peek holds the next 16 bits; its top 8 bits index look8.
    const uint32_t peek = d.bitbuf >> 16;
    const uint16_t e = t.look8[peek >> 8];
    // Every filled entry has a length of at least 1, so a zero entry means no code of 8 bits or
    // fewer matches these bits.
    if (e != 0) {
        const int len = e >> 8;
        d.bitbuf <<= len;
        d.bitcnt -= len;
        return e & 0xFF;
    }
    for (int l = 9; l <= 16; ++l) {
        const int32_t code = static_cast<int32_t>(peek >> (16 - l));
        // A code of length l is valid when it does not exceed maxcode[l]. idx is bounded by count
        // so that a malformed table cannot read outside vals.
        if (code <= t.maxcode[l]) {
            const int32_t idx = t.valoff[l] + code;
            if (idx < 0 || idx >= t.count) return -1;
            d.bitbuf <<= l;
            d.bitcnt -= l;
            return t.vals[idx];
        }
    }
    return -1;
}

void ResetBits(Decoder &d) {
    d.bitbuf = 0;
    d.bitcnt = 0;
    d.hitMarker = false;
}

// Runs when restartsLeft reaches 0. Any bits left in the buffer are padding and are dropped. The
// next bytes must be RSTn with n equal to nextRst, optionally after 0xFF fill bytes.
uint16_t ProcessRestart(Decoder &d) {
    ResetBits(d);
    if (d.p + 1 >= d.end || d.p[0] != 0xFF) return EN_JPEG_DEC_RESTART_ORDER;
    while (d.p + 1 < d.end && d.p[1] == 0xFF) ++d.p;  // fill bytes
    if (d.p + 1 >= d.end || d.p[1] != 0xD0 + d.nextRst) return EN_JPEG_DEC_RESTART_ORDER;
    d.p += 2;
    d.nextRst = (d.nextRst + 1) & 7;
    for (auto &c : d.comp) c.pred = 0;
    d.eobrun = 0;
    d.restartsLeft = d.restartInterval;
    return EN_JPEG_DEC_OK;
}

// Decodes one baseline block: the DC difference is added to pred, then run/size symbols place AC
// values at zigzag positions. Example: 0x32 skips 3 zeros and reads a 2-bit value. 0xF0 skips 16
// positions (15 plus the loop step), and 0x00 ends the block, leaving the remaining zeros from the
// buffer clear.
uint16_t DecodeSequential(Decoder &d, Component &c, int16_t *blk) {
    const int s = DecodeSymbol(d, d.dc[c.dcTbl]);
    if (s < 0 || s > 15) return EN_JPEG_DEC_BAD_CODE;
    c.pred = static_cast<int16_t>(c.pred + Extend(GetBits(d, s), s));
    blk[0] = static_cast<int16_t>(c.pred);
    for (int k = 1; k < 64; ++k) {
        const int rs = DecodeSymbol(d, d.ac[c.acTbl]);
        if (rs < 0) return EN_JPEG_DEC_BAD_CODE;
        const int r = rs >> 4, sz = rs & 15;
        if (sz) {
            k += r;
            if (k > 63) return EN_JPEG_DEC_BAD_CODE;
            blk[k] = static_cast<int16_t>(Extend(GetBits(d, sz), sz));
        } else if (r == 15) {
            k += 15;
        } else {
            break;
        }
    }
    return EN_JPEG_DEC_OK;
}

uint16_t DecodeDcFirst(Decoder &d, Component &c, int16_t *blk) {
    const int s = DecodeSymbol(d, d.dc[c.dcTbl]);
    if (s < 0 || s > 15) return EN_JPEG_DEC_BAD_CODE;
    c.pred = static_cast<int16_t>(c.pred + Extend(GetBits(d, s), s));
    // Shifted up by al; the lower bits arrive in later refine scans.
    blk[0] = static_cast<int16_t>(c.pred * (1 << d.al));
    return EN_JPEG_DEC_OK;
}

uint16_t DecodeDcRefine(Decoder &d, Component &, int16_t *blk) {
    // A refine scan sends one raw bit per block, ORed in at bit al.
    if (GetBits(d, 1)) blk[0] = static_cast<int16_t>(blk[0] | (1 << d.al));
    return EN_JPEG_DEC_OK;
}

// A symbol with s = 0 and r < 15 ends this block and the next 2^r - 1 + (r extra bits) blocks as
// well. Example: r = 2 with bits 01 gives eobrun 4, so the next four blocks are skipped.
uint16_t DecodeAcFirst(Decoder &d, Component &c, int16_t *blk) {
    if (d.eobrun > 0) {
        --d.eobrun;
        return EN_JPEG_DEC_OK;
    }
    for (int k = d.ss; k <= d.se; ++k) {
        const int rs = DecodeSymbol(d, d.ac[c.acTbl]);
        if (rs < 0) return EN_JPEG_DEC_BAD_CODE;
        const int r = rs >> 4, s = rs & 15;
        if (s) {
            k += r;
            if (k > d.se) return EN_JPEG_DEC_BAD_CODE;
            blk[k] = static_cast<int16_t>(Extend(GetBits(d, s), s) * (1 << d.al));
        } else if (r == 15) {
            k += 15;
        } else {
            d.eobrun = (1 << r) - 1 + GetBits(d, r);
            break;
        }
    }
    return EN_JPEG_DEC_OK;
}

// Correction bit of a coefficient already non-zero.
void Refine(Decoder &d, int16_t &coef, int p1) {
    if (GetBits(d, 1) && (coef & p1) == 0) coef = static_cast<int16_t>(coef >= 0 ? coef + p1 : coef - p1);
}

// Each symbol places a new coefficient of ±p1 after skipping r positions that are still zero, and
// refines every non-zero coefficient it passes on the way.
uint16_t DecodeAcRefine(Decoder &d, Component &c, int16_t *blk) {
    const int p1 = 1 << d.al;
    int k = d.ss;
    if (d.eobrun == 0) {
        for (; k <= d.se; ++k) {
            const int rs = DecodeSymbol(d, d.ac[c.acTbl]);
            if (rs < 0) return EN_JPEG_DEC_BAD_CODE;
            int r = rs >> 4;
            int s = rs & 15;
            if (s) {
                if (s != 1) return EN_JPEG_DEC_BAD_CODE;
                s = GetBits(d, 1) ? p1 : -p1;
            } else if (r != 15) {
                // This count, unlike the one in DecodeAcFirst, includes the current block, which
                // the refinement loop below finishes before eobrun is decremented.
                d.eobrun = (1 << r) + GetBits(d, r);
                break;
            }
            // Past r zero coefficients, refining the non-zero ones on the way.
            for (; k <= d.se; ++k) {
                if (blk[k] != 0) {
                    Refine(d, blk[k], p1);
                } else if (--r < 0) {
                    break;
                }
            }
            if (s) {
                // The run of zeros went past se.
                if (k > d.se) return EN_JPEG_DEC_BAD_CODE;
                blk[k] = static_cast<int16_t>(s);
            }
        }
    }
    if (d.eobrun > 0) {
        for (; k <= d.se; ++k)
            if (blk[k] != 0) Refine(d, blk[k], p1);
        --d.eobrun;
    }
    return EN_JPEG_DEC_OK;
}

using BlockFn = uint16_t (*)(Decoder &, Component &, int16_t *);

// A component's blocks are stored row by row, blocksW per row and 64 coefficients each.
int16_t *Block(Component &c, int bx, int by) { return c.coef + (static_cast<size_t>(by) * c.blocksW + bx) * 64; }

uint16_t DecodeScan(Decoder &d) {
    BlockFn fn = !d.progressive ? DecodeSequential
                 : d.ss == 0   ? (d.ah == 0 ? DecodeDcFirst : DecodeDcRefine)
                               : (d.ah == 0 ? DecodeAcFirst : DecodeAcRefine);
    // Every scan starts with an empty bit buffer, zero predictions, a full restart count and RST0
    // expected next.
    ResetBits(d);
    d.truncated = false;
    d.eobrun = 0;
    d.nextRst = 0;
    d.restartsLeft = d.restartInterval;
    for (auto &c : d.comp) c.pred = 0;

    // One component: its own blocks, row by row; several: MCU by MCU.
    int unitsX, unitsY;
    // A single-component scan covers only the blocks that touch the picture, not the padding of
    // the MCU grid. Example: 33 pixels wide in H2V2 gives luma 5 units (compW 33) although blocksW
    // is 6, and chroma 3 units (compW 17).
    if (d.ns == 1) {
        const Component &c = d.comp[d.scomp[0]];
        const int compW = (d.width * c.h + d.hmax - 1) / d.hmax;
        const int compH = (d.height * c.v + d.vmax - 1) / d.vmax;
        unitsX = (compW + 7) / 8;
        unitsY = (compH + 7) / 8;
    } else {
        unitsX = d.mcusX;
        unitsY = d.mcusY;
    }
    const long units = static_cast<long>(unitsX) * unitsY;
    for (long u = 0; u < units; ++u) {
        // restartsLeft starts at the interval, so no marker is expected before the first unit.
        if (d.restartInterval) {
            if (d.restartsLeft == 0) {
                const uint16_t r = ProcessRestart(d);
                if (r != EN_JPEG_DEC_OK) return r;
            }
            --d.restartsLeft;
        }
        const int ux = static_cast<int>(u % unitsX), uy = static_cast<int>(u / unitsX);
        if (d.ns == 1) {
            Component &c = d.comp[d.scomp[0]];
            const uint16_t r = fn(d, c, Block(c, ux, uy));
            if (r != EN_JPEG_DEC_OK) return r;
        } else {
            for (int i = 0; i < d.ns; ++i) {
                Component &c = d.comp[d.scomp[i]];
                for (int v = 0; v < c.v; ++v)
                    for (int h = 0; h < c.h; ++h) {
                        const uint16_t r = fn(d, c, Block(c, ux * c.h + h, uy * c.v + v));
                        if (r != EN_JPEG_DEC_OK) return r;
                    }
            }
        }
        // Checked after each unit, because the unit in progress may have been decoded from zero
        // fill.
        if (d.truncated) return EN_JPEG_DEC_TRUNCATED;
    }
    // The scan's padding bits end it; what is left before the next marker
    // is skipped.
    ResetBits(d);
    while (d.p < d.end && !(d.p[0] == 0xFF && d.p + 1 < d.end && d.p[1] != 0x00 && d.p[1] != 0xFF)) ++d.p;
    // A scan that is followed by no marker counts as truncated.
    if (d.p >= d.end) return EN_JPEG_DEC_TRUNCATED;
    return EN_JPEG_DEC_OK;
}

// ---- output ---------------------------------------------------------------

// Integer inverse DCT (separable, 13-bit constants, 2 extra bits between
// the passes), with the level shift and limit to 0..255. 64-bit sums, so
// that crafted coefficients cannot overflow.
void InverseDct(const int32_t *in, uint8_t *out, int stride) {
    // Example with only a DC input of 80: the first pass gives 80 * 8192 rounded and shifted by
    // 11, which is 320 throughout column 0; the second pass gives 320 * 8192 shifted by 18, which
    // is 10; adding 128 yields 138 for every pixel.
    constexpr int kConst = 13, kPass1 = 2;
    constexpr int64_t F0_298 = 2446, F0_390 = 3196, F0_541 = 4433, F0_765 = 6270, F0_899 = 7373, F1_175 = 9633,
                      F1_501 = 12299, F1_847 = 15137, F1_961 = 16069, F2_053 = 16819, F2_562 = 20995, F3_072 = 25172;
    int64_t ws[64];
    // first: columns of the input into ws; else rows of ws into the result.
    auto pass = [&](const auto *src, int64_t *dst, int shift, bool first) {
        for (int i = 0; i < 8; ++i) {
            auto at = [&](int k) { return static_cast<int64_t>(src[i * (first ? 1 : 8) + k * (first ? 8 : 1)]); };
            int64_t z2 = at(2), z3 = at(6);
            int64_t z1 = (z2 + z3) * F0_541;
            int64_t tmp2 = z1 - z3 * F1_847;
            int64_t tmp3 = z1 + z2 * F0_765;
            int64_t e0 = (at(0) + at(4)) * (int64_t(1) << kConst);
            int64_t e1 = (at(0) - at(4)) * (int64_t(1) << kConst);
            int64_t t10 = e0 + tmp3, t13 = e0 - tmp3, t11 = e1 + tmp2, t12 = e1 - tmp2;
            int64_t o0 = at(7), o1 = at(5), o2 = at(3), o3 = at(1);
            int64_t y1 = o0 + o3, y2 = o1 + o2, y3 = o0 + o2, y4 = o1 + o3;
            int64_t y5 = (y3 + y4) * F1_175;
            o0 *= F0_298;
            o1 *= F2_053;
            o2 *= F3_072;
            o3 *= F1_501;
            y1 *= -F0_899;
            y2 *= -F2_562;
            y3 = y3 * -F1_961 + y5;
            y4 = y4 * -F0_390 + y5;
            o0 += y1 + y3;
            o1 += y2 + y4;
            o2 += y2 + y3;
            o3 += y1 + y4;
            const int64_t r[8] = {t10 + o3, t11 + o2, t12 + o1, t13 + o0, t13 - o0, t12 - o1, t11 - o2, t10 - o3};
            const int64_t round = int64_t(1) << (shift - 1);
            for (int k = 0; k < 8; ++k) dst[first ? i + k * 8 : i * 8 + k] = (r[k] + round) >> shift;
        }
    };
    // The second shift of 18 removes the 2 extra bits, the 13 constant bits and the 2-D factor of
    // 8.
    pass(in, ws, kConst - kPass1, true);
    int64_t rows[64];
    pass(ws, rows, kConst + kPass1 + 3, false);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int64_t v = rows[y * 8 + x] + 128;
            out[y * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void WritePicture(Decoder &d) {
    // Each component's blocks are laid out as they sit in the MCU, with a row stride of 8 * h.
    uint8_t planes[3][32 * 32];  // one MCU of each component (up to 4 x 4 blocks)
    uint8_t *out = d.rec->pucOut;
    for (int my = 0; my < d.mcusY; ++my) {
        for (int mx = 0; mx < d.mcusX; ++mx) {
            for (int ci = 0; ci < d.ncomp; ++ci) {
                Component &c = d.comp[ci];
                const uint16_t *q = d.quant[c.tq];
                for (int v = 0; v < c.v; ++v)
                    for (int h = 0; h < c.h; ++h) {
                        const int16_t *blk = Block(c, mx * c.h + h, my * c.v + v);
                        int32_t deq[64] = {};
                        // Coefficients and quantiser are both in zigzag order, so they multiply
                        // index by index; kNatural then gives the natural position.
                        for (int k = 0; k < 64; ++k) deq[kNatural.pos[k]] = blk[k] * static_cast<int32_t>(q[k]);
                        InverseDct(deq, planes[ci] + v * 8 * (8 * c.h) + h * 8, 8 * c.h);
                    }
            }
            const int x0 = mx * d.mcuW, y0 = my * d.mcuH;
            // MCUs on the right and bottom edges are clipped to the picture.
            const int rows = d.height - y0 < d.mcuH ? d.height - y0 : d.mcuH;
            const int cols = d.width - x0 < d.mcuW ? d.width - x0 : d.mcuW;
            const int lumaStride = 8 * d.comp[0].h;
            for (int y = 0; y < rows; ++y) {
                uint8_t *dst = out + (static_cast<size_t>(y0 + y) * d.width + x0) * 3;
                for (int x = 0; x < cols; ++x) {
                    // Output is three bytes a pixel in component order with no colour conversion;
                    // for a grey picture, 128 fills the second and third bytes.
                    dst[3 * x] = planes[0][y * lumaStride + x];
                    if (d.ncomp == 3) {
                        // Chroma is one block a component: one sample covers
                        // hmax x vmax pixels.
                        const int ci = (y / d.vmax) * 8 + x / d.hmax;
                        dst[3 * x + 1] = planes[1][ci];
                        dst[3 * x + 2] = planes[2][ci];
                    } else {
                        dst[3 * x + 1] = 128;
                        dst[3 * x + 2] = 128;
                    }
                }
            }
        }
    }
}

// ---- segments --------------------------------------------------------------

uint16_t ReadLength(Decoder &d, uint32_t *len) {
    if (d.end - d.p < 2) return EN_JPEG_DEC_TRUNCATED;
    *len = Be16(d.p);
    // The length counts its own two bytes and must fit the remaining data, since p still sits on
    // the length field.
    if (*len < 2 || *len > static_cast<uint32_t>(d.end - d.p)) return EN_JPEG_DEC_TRUNCATED;
    return EN_JPEG_DEC_OK;
}

uint16_t ParseSof(Decoder &d, uint8_t marker) {
    if (d.frameSeen) return EN_JPEG_DEC_SECOND_FRAME;
    uint32_t len;
    if (uint16_t r = ReadLength(d, &len)) return r;
    const uint8_t *s = d.p + 2;
    if (len < 8) return EN_JPEG_DEC_SOF_LENGTH;
    const int precision = s[0];
    // A 12-bit precision gets its own error code, except under a baseline (0xC0) marker.
    if (precision != 8) return (precision == 12 && marker != 0xC0) ? EN_JPEG_DEC_PRECISION_12 : EN_JPEG_DEC_PRECISION;
    const int ncomp = s[5];
    if (ncomp != 1 && ncomp != 3) return EN_JPEG_DEC_COMPONENTS;
    if (len != 8u + 3u * ncomp) return EN_JPEG_DEC_SOF_LENGTH;
    for (int i = 0; i < ncomp; ++i) {
        const uint8_t *c = s + 6 + 3 * i;
        const int h = c[1] >> 4, v = c[1] & 15;
        if (h < 1 || h > 4) return EN_JPEG_DEC_H_FACTOR;
        if (v < 1 || v > 4) return EN_JPEG_DEC_V_FACTOR;
        if (c[2] > 3) return EN_JPEG_DEC_QUANT_ID;
        d.comp[i] = Component{c[0], static_cast<uint8_t>(h), static_cast<uint8_t>(v), c[2], 0, 0, 0, 0, nullptr, 0};
    }
    d.height = Be16(s + 1);
    d.width = Be16(s + 3);
    if (d.height == 0) return EN_JPEG_DEC_HEIGHT_ZERO;
    if (d.height > kMaxHeight) return EN_JPEG_DEC_HEIGHT_LARGE;
    if (d.width == 0) return EN_JPEG_DEC_WIDTH_ZERO;
    if (d.width > kMaxWidth) return EN_JPEG_DEC_WIDTH_LARGE;
    d.ncomp = ncomp;

    const int h = d.comp[0].h, v = d.comp[0].v;
    // Only luma may be subsampled, and every chroma component must be 1x1, so the MCU is the luma
    // block pattern.
    if (ncomp == 1) {
        if (h != 1 || v != 1) return EN_JPEG_DEC_SAMPLING;
        d.format = EN_JPEG_DEC_FMT_GREY;
    } else {
        for (int i = 1; i < 3; ++i)
            if (d.comp[i].h != 1 || d.comp[i].v != 1) return EN_JPEG_DEC_SAMPLING;
        if (h == 2 && v == 2) d.format = EN_JPEG_DEC_FMT_H2V2;
        else if (h == 1 && v == 2) d.format = EN_JPEG_DEC_FMT_H1V2;
        else if (h == 2 && v == 1) d.format = EN_JPEG_DEC_FMT_H2V1;
        else if (h == 1 && v == 1) d.format = EN_JPEG_DEC_FMT_H1V1;
        else return EN_JPEG_DEC_SAMPLING;
    }
    d.hmax = h;
    d.vmax = v;
    d.mcuW = 8 * h;
    d.mcuH = 8 * v;
    d.mcusX = (d.width + d.mcuW - 1) / d.mcuW;
    d.mcusY = (d.height + d.mcuH - 1) / d.mcuH;

    // The picture and every block's coefficients must fit the record.
    if (static_cast<uint64_t>(d.width) * d.height * 3 > d.rec->uiOutBytes) return EN_JPEG_DEC_TOO_LARGE;
    uint64_t words = 0;
    for (int i = 0; i < ncomp; ++i) {
        Component &c = d.comp[i];
        c.blocksW = d.mcusX * c.h;
        c.blocksH = d.mcusY * c.v;
        words += static_cast<uint64_t>(c.blocksW) * c.blocksH * 64;
    }
    // Example: 640x480 in H2V2 gives 40x30 MCUs, so 80x60 luma blocks and 40x30 for each chroma
    // component, (4800 + 1200 + 1200) * 64 = 460800 words.
    if (words > d.rec->uiCoefWords) return EN_JPEG_DEC_TOO_LARGE;
    int16_t *coef = d.rec->psCoef;
    for (int i = 0; i < ncomp; ++i) {
        d.comp[i].coef = coef;
        coef += static_cast<size_t>(d.comp[i].blocksW) * d.comp[i].blocksH * 64;
    }
    // Cleared so that coefficients no progressive scan reaches stay at zero.
    Jpeg_DecClearWords(d.rec->psCoef, static_cast<uint32_t>(words));
    d.frameSeen = true;
    d.sof = marker;
    d.progressive = marker == 0xC2;
    d.p += len;
    return EN_JPEG_DEC_OK;
}

uint16_t ParseDht(Decoder &d) {
    uint32_t len;
    if (uint16_t r = ReadLength(d, &len)) return r;
    const uint8_t *s = d.p + 2;
    const uint8_t *end = d.p + len;
    // One segment may hold several tables, each a class/id byte, 16 counts and then the symbols.
    while (s < end) {
        const int cls = s[0] >> 4, id = s[0] & 15;
        if (cls > 1) return EN_JPEG_DEC_DHT_CLASS;
        if (id > 3) return EN_JPEG_DEC_DHT_ID;
        if (end - s < 17) return EN_JPEG_DEC_DHT_COUNTS;
        int total = 0;
        for (int i = 0; i < 16; ++i) total += s[1 + i];
        if (total > 256 || end - s - 17 < total) return EN_JPEG_DEC_DHT_COUNTS;
        HuffTable &t = cls == 0 ? d.dc[id] : d.ac[id];
        if (uint16_t r = BuildHuff(t, s + 1, s + 17, total)) return r;
        s += 17 + total;
    }
    d.p += len;
    return EN_JPEG_DEC_OK;
}

uint16_t ParseDqt(Decoder &d) {
    uint32_t len;
    if (uint16_t r = ReadLength(d, &len)) return r;
    const uint8_t *s = d.p + 2;
    // Each table takes 65 bytes; a length that is not a multiple of 65 ends with
    // EN_JPEG_DEC_DQT_LENGTH. Zero entries are refused.
    for (uint32_t left = len - 2; left > 0; left -= 65, s += 65) {
        if (s[0] > 31) return EN_JPEG_DEC_DQT_BYTE;
        if ((s[0] & 15) > 3) return EN_JPEG_DEC_DQT_ID;
        if (s[0] >> 4) return EN_JPEG_DEC_DQT_16BIT;
        if (left < 65) return EN_JPEG_DEC_DQT_LENGTH;
        const int id = s[0] & 15;
        for (int k = 0; k < 64; ++k) {
            if (s[1 + k] == 0) return EN_JPEG_DEC_DQT_ZERO;
            d.quant[id][k] = s[1 + k];
        }
        d.quantDefined[id] = true;
    }
    d.p += len;
    return EN_JPEG_DEC_OK;
}

uint16_t ParseDri(Decoder &d) {
    uint32_t len;
    if (uint16_t r = ReadLength(d, &len)) return r;
    if (len != 4) return EN_JPEG_DEC_DRI_LENGTH;
    // An interval of 0 turns restart markers off.
    d.restartInterval = Be16(d.p + 2);
    d.p += len;
    return EN_JPEG_DEC_OK;
}

uint16_t ParseSos(Decoder &d) {
    if (!d.frameSeen) return EN_JPEG_DEC_SOS_BEFORE_FRAME;
    uint32_t len;
    if (uint16_t r = ReadLength(d, &len)) return r;
    const uint8_t *s = d.p + 2;
    if (len < 3) return EN_JPEG_DEC_SOS_LENGTH;
    const int ns = s[0];
    // A scan holds either one component or all of them.
    if (ns != 1 && ns != d.ncomp) return EN_JPEG_DEC_SOS_COMPONENTS;
    if (len != 6u + 2u * ns) return EN_JPEG_DEC_SOS_LENGTH;
    const int tableMax = d.sof == 0xC0 ? 1 : 3;
    for (int i = 0; i < ns; ++i) {
        const uint8_t *c = s + 1 + 2 * i;
        int ci = -1;
        // A component id that appears twice in the frame resolves to its last match.
        for (int j = 0; j < d.ncomp; ++j)
            if (d.comp[j].id == c[0]) ci = j;
        if (ci < 0) return EN_JPEG_DEC_SOS_COMPONENT_ID;
        if ((c[1] >> 4) > tableMax) return EN_JPEG_DEC_DC_TABLE;
        if ((c[1] & 15) > tableMax) return EN_JPEG_DEC_AC_TABLE;
        if (!d.quantDefined[d.comp[ci].tq]) return EN_JPEG_DEC_NO_QUANT;
        d.comp[ci].dcTbl = c[1] >> 4;
        d.comp[ci].acTbl = c[1] & 15;
        d.scomp[i] = ci;
    }
    const uint8_t *t = s + 1 + 2 * ns;
    d.ss = t[0];
    d.se = t[1];
    d.ah = t[2] >> 4;
    d.al = t[2] & 15;
    if (!d.progressive) {
        if (d.ss != 0) return EN_JPEG_DEC_SPECTRAL_START;
        if (d.se != 63) return EN_JPEG_DEC_SPECTRAL_END;
        if (d.ah != 0) return EN_JPEG_DEC_APPROX_HIGH;
        if (d.al != 0) return EN_JPEG_DEC_APPROX_LOW;
    } else {
        if (d.ss > 63) return EN_JPEG_DEC_SPECTRAL_START;
        if (d.se > 63 || d.se < d.ss || (d.ss == 0 && d.se != 0)) return EN_JPEG_DEC_SPECTRAL_END;
        if (d.ah > 13) return EN_JPEG_DEC_APPROX_HIGH;
        if (d.al > 13) return EN_JPEG_DEC_APPROX_LOW;
        if (d.ss > 0 && ns != 1) return EN_JPEG_DEC_SOS_COMPONENTS;  // AC scans hold one component
    }
    // The tables the scan will read must exist.
    const bool needDc = !d.progressive || (d.ss == 0 && d.ah == 0);
    const bool needAc = !d.progressive || d.ss > 0;
    for (int i = 0; i < ns; ++i) {
        const Component &c = d.comp[d.scomp[i]];
        if (needDc && !d.dc[c.dcTbl].defined) return EN_JPEG_DEC_DC_TABLE;
        if (needAc && !d.ac[c.acTbl].defined) return EN_JPEG_DEC_AC_TABLE;
    }
    d.ns = ns;
    d.p += len;
    // The entropy-coded data follows the header directly and is decoded here.
    return DecodeScan(d);
}

uint16_t SkipSegment(Decoder &d) {
    uint32_t len;
    if (uint16_t r = ReadLength(d, &len)) return r;
    d.p += len;
    return EN_JPEG_DEC_OK;
}

// The error result of a marker the decoder does not take.
uint16_t UnsupportedMarker(uint8_t m) {
    if (m == 0xD8) return EN_JPEG_DEC_SOI_INSIDE;
    if (m >= 0xD0 && m <= 0xD7) return static_cast<uint16_t>(EN_JPEG_DEC_RST_OUTSIDE + (m - 0xD0));
    if (m == 0xC8) return EN_JPEG_DEC_JPG;
    if (m == 0xCC) return EN_JPEG_DEC_DAC;
    if (m >= 0xC3 && m <= 0xCF) return static_cast<uint16_t>(5000 + (m - 0xC0));  // SOF3, SOF5-7, 9-11, 13-15
    if (m == 0xDC) return EN_JPEG_DEC_DNL;
    if (m == 0xDE) return EN_JPEG_DEC_DHP;
    if (m == 0xDF) return EN_JPEG_DEC_EXP;
    if (m >= 0xF0 && m <= 0xFD) return static_cast<uint16_t>(EN_JPEG_DEC_JPG0 + (m - 0xF0));
    if (m == 0x01) return EN_JPEG_DEC_TEM;
    return EN_JPEG_DEC_OTHER_MARKER;
}

uint16_t ParseMarkers(Decoder &d) {
    if (!Jpeg_DecIsSoi(d.p, static_cast<uint32_t>(d.end - d.p))) return EN_JPEG_DEC_NO_SOI;
    d.p += 2;
    for (;;) {
        if (d.p >= d.end) return EN_JPEG_DEC_TRUNCATED;
        if (*d.p != 0xFF) return EN_JPEG_DEC_NO_MARKER;
        while (d.p < d.end && *d.p == 0xFF) ++d.p;
        if (d.p >= d.end) return EN_JPEG_DEC_TRUNCATED;
        const uint8_t m = *d.p++;
        uint16_t r;
        switch (m) {
        case 0xC0:
        case 0xC1:
        case 0xC2: r = ParseSof(d, m); break;
        case 0xC4: r = ParseDht(d); break;
        case 0xDA: r = ParseSos(d); break;
        case 0xDB: r = ParseDqt(d); break;
        case 0xDD: r = ParseDri(d); break;
        // EOI ends the stream. A frame with no scans still writes a picture, all 128, because
        // every coefficient is zero.
        case 0xD9: return d.frameSeen ? EN_JPEG_DEC_OK : EN_JPEG_DEC_SOS_BEFORE_FRAME;
        default:
            if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) r = SkipSegment(d);
            else r = UnsupportedMarker(m);
            break;
        }
        if (r != EN_JPEG_DEC_OK) return r;
    }
}

}  // namespace

stru_JPEG_DEC_RECORD *Jpeg_DecCreate(uint32_t uiOutBytes) {
    if (uiOutBytes == 0) return nullptr;
    auto *rec = new (std::nothrow) stru_JPEG_DEC_RECORD{};
    if (rec == nullptr) return nullptr;
    rec->uiOutBytes = uiOutBytes;
    rec->uiCoefWords = uiOutBytes * 2;  // four times the output's bytes
    rec->pucOut = static_cast<uint8_t *>(malloc(uiOutBytes));
    rec->psCoef = static_cast<int16_t *>(malloc(static_cast<size_t>(rec->uiCoefWords) * sizeof(int16_t)));
    if (rec->pucOut == nullptr || rec->psCoef == nullptr) {
        Jpeg_DecDestroy(rec);
        return nullptr;
    }
    return rec;
}

void Jpeg_DecDestroy(stru_JPEG_DEC_RECORD *pstRec) {
    if (pstRec == nullptr) return;
    free(pstRec->pucOut);
    free(pstRec->psCoef);
    delete pstRec;
}

bool Jpeg_DecIsSoi(const uint8_t *pucData, uint32_t uiLen) {
    return pucData != nullptr && uiLen >= 2 && pucData[0] == 0xFF && pucData[1] == 0xD8;
}

void Jpeg_DecClearWords(int16_t *psWords, uint32_t uiCount) { memset(psWords, 0, uiCount * sizeof(int16_t)); }

void Jpeg_DecCopyWords(int16_t *psDst, const int16_t *psSrc, uint32_t uiCount) {
    memcpy(psDst, psSrc, uiCount * sizeof(int16_t));
}

uint16_t Jpeg_DecodeImage(stru_JPEG_DEC_RECORD *pstRec, const uint8_t *pucJpeg, uint32_t uiLen, uint8_t **ppucPic,
                          uint16_t *pusFormat, uint16_t *pusHeight, uint16_t *pusWidth) {
    if (ppucPic != nullptr) *ppucPic = nullptr;
    if (pstRec == nullptr || pucJpeg == nullptr || ppucPic == nullptr || pusFormat == nullptr ||
        pusHeight == nullptr || pusWidth == nullptr)
        return EN_JPEG_DEC_NO_SOI;
    // Everything from any earlier call is discarded here.
    pstRec->stDec = Decoder{};
    Decoder *d = &pstRec->stDec;
    d->p = pucJpeg;
    d->end = pucJpeg + uiLen;
    d->rec = pstRec;
    LoadDefaultTables(*d);
    const uint16_t r = ParseMarkers(*d);
    if (r != EN_JPEG_DEC_OK) return r;
    // Runs only after EOI has been reached without an error.
    WritePicture(*d);
    *ppucPic = pstRec->pucOut;
    *pusFormat = d->format;
    *pusHeight = static_cast<uint16_t>(d->height);
    *pusWidth = static_cast<uint16_t>(d->width);
    return EN_JPEG_DEC_OK;
}

uint16_t Jpeg_FuzzOne(const uint8_t *pucData, size_t size) {
    // A single record is created on the first call and reused for every later one.
    static stru_JPEG_DEC_RECORD *rec = Jpeg_DecCreate();
    uint8_t *pic;
    uint16_t format, height, width;
    return Jpeg_DecodeImage(rec, pucData, static_cast<uint32_t>(size), &pic, &format, &height, &width);
}
