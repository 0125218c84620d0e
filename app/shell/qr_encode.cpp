// QR Code model 2 encoder: segmentation, bit stream, Reed-Solomon, module
// placement, masking and format/version information. See qr_encode.h for
// the contract.
#include "qr_encode.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLevels = 4;     // L, M, Q, H
constexpr int kVersions = 41;  // index 0 unused
constexpr int kMaxStreamBits = CQR_Encode::kMaxDataCodeWords * 8;  // 23,648

// Error-correction codewords per block and block count, per level (L, M, Q,
// H) and version, as the standard's block table gives them.
constexpr uint8_t kEccPerBlock[kLevels][kVersions] = {
    {0, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {0, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
constexpr uint8_t kBlockCount[kLevels][kVersions] = {
    {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {0, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {0, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

// Alignment-pattern centre coordinates per version (version 1 has none).
constexpr uint8_t kAlignment[kVersions][7] = {
    {}, {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34},
    {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50}, {6, 30, 54}, {6, 32, 58}, {6, 34, 62},
    {6, 26, 46, 66}, {6, 26, 48, 70}, {6, 26, 50, 74}, {6, 30, 54, 78}, {6, 30, 56, 82},
    {6, 30, 58, 86}, {6, 34, 62, 90},
    {6, 28, 50, 72, 94}, {6, 26, 50, 74, 98}, {6, 30, 54, 78, 102}, {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110}, {6, 30, 58, 86, 114}, {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122}, {6, 30, 54, 78, 102, 126}, {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134}, {6, 34, 60, 86, 112, 138}, {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150}, {6, 24, 50, 76, 102, 128, 154}, {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162}, {6, 26, 54, 82, 110, 138, 166}, {6, 30, 58, 86, 114, 142, 170},
};

// Character-count indicator lengths per mode and version group (1-9,
// 10-26, 27-40).
constexpr uint8_t kIndicatorLen[4][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}, {8, 10, 12}};
constexpr uint8_t kModeIndicator[4] = {0x1, 0x2, 0x4, 0x8};
constexpr int kFirstVersionOfGroup[3] = {1, 10, 27};
constexpr int kLastVersionOfGroup[3] = {9, 26, 40};
constexpr uint8_t kLevelBits[kLevels] = {1, 0, 3, 2};  // L 01, M 00, Q 11, H 10

constexpr uint8_t kFinderRows[7] = {0x7F, 0x41, 0x5D, 0x5D, 0x5D, 0x41, 0x7F};
constexpr uint8_t kAlignmentRows[5] = {0x1F, 0x11, 0x15, 0x11, 0x1F};

constexpr uint8_t kLightFunction = 0x20;
constexpr uint8_t kDarkFunction = 0x30;
constexpr uint8_t kDataOne = 0x02;

// Codewords of the whole symbol: its modules less the function patterns.
constexpr int TotalCodeWords(int v) {
    int bits = (16 * v + 128) * v + 64;
    if (v >= 2) {
        int n = v / 7 + 2;
        bits -= (25 * n - 10) * n - 55;
        if (v >= 7) bits -= 36;
    }
    return bits / 8;
}

// One version's block structure at one level: blocks of the first kind
// carry one data codeword less than those of the second.
struct RsBlocks {
    int ncRSBlock1, ncAllCodeWord1, ncDataCodeWord1;
    int ncRSBlock2, ncAllCodeWord2, ncDataCodeWord2;
    int ncDataCodeWord;
};

constexpr RsBlocks MakeBlocks(int v, int level) {
    int total = TotalCodeWords(v);
    int blocks = kBlockCount[level][v];
    int ecc = kEccPerBlock[level][v];
    int shortLen = total / blocks;
    int longBlocks = total % blocks;
    RsBlocks r{};
    r.ncRSBlock1 = blocks - longBlocks;
    r.ncAllCodeWord1 = shortLen;
    r.ncDataCodeWord1 = shortLen - ecc;
    r.ncRSBlock2 = longBlocks;
    r.ncAllCodeWord2 = longBlocks ? shortLen + 1 : 0;
    r.ncDataCodeWord2 = longBlocks ? shortLen + 1 - ecc : 0;
    r.ncDataCodeWord = total - ecc * blocks;
    return r;
}

struct Tables {
    std::array<std::array<RsBlocks, kLevels>, kVersions> blocks{};
    std::array<int, kVersions> allCodeWords{};
    std::array<uint8_t, 256> exp{};  // α^i
    std::array<uint8_t, 256> log{};
    // Generator polynomial of n error-correction codewords as exponents of
    // α, highest term (coefficient 1) left out: gen[n][0..n-1].
    std::array<std::array<uint8_t, 68>, 69> gen{};
};

constexpr Tables MakeTables() {
    Tables t{};
    for (int v = 1; v < kVersions; ++v) {
        t.allCodeWords[v] = TotalCodeWords(v);
        for (int l = 0; l < kLevels; ++l) t.blocks[v][l] = MakeBlocks(v, l);
    }
    int x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    t.exp[255] = t.exp[0];
    for (int n = 1; n <= 68; ++n) {
        // coef[0..n] with coef[0] the highest power, built as the product of
        // (x - α^i) for i = 0..n-1, in field values.
        std::array<int, 69> coef{};
        coef[0] = 1;
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j >= 1; --j) {
                int prod = 0;
                if (coef[j - 1]) prod = t.exp[(t.log[coef[j - 1]] + i) % 255];
                coef[j] ^= prod;
            }
        }
        for (int j = 1; j <= n; ++j) t.gen[n][j - 1] = t.log[coef[j]];
    }
    return t;
}

constexpr Tables kTables = MakeTables();

int VersionGroup(int nVersion) { return nVersion <= 9 ? 0 : (nVersion <= 26 ? 1 : 2); }

}  // namespace

bool CQR_Encode::IsNumeralData(unsigned char c) { return c >= '0' && c <= '9'; }

bool CQR_Encode::IsAlphabetData(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' ||
           c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

bool CQR_Encode::IsKanjiData(unsigned char c1, unsigned char c2) {
    if (((c1 >= 0x81 && c1 <= 0x9F) || (c1 >= 0xE0 && c1 <= 0xEB)) && c2 >= 0x40) {
        if ((c1 == 0x9F && c2 > 0xFC) || (c1 == 0xEB && c2 > 0xBF)) return false;
        return true;
    }
    return false;
}

uint8_t CQR_Encode::AlphabetToBinaly(unsigned char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
    switch (c) {
    case ' ': return 36;
    case '$': return 37;
    case '%': return 38;
    case '*': return 39;
    case '+': return 40;
    case '-': return 41;
    case '.': return 42;
    case '/': return 43;
    default: return 44;  // ':'
    }
}

uint16_t CQR_Encode::KanjiToBinaly(uint16_t wc) {
    wc = static_cast<uint16_t>(wc >= 0x8140 && wc <= 0x9FFC ? wc - 0x8140 : wc - 0xC140);
    return static_cast<uint16_t>(((wc >> 8) * 0xC0) + (wc & 0xFF));
}

int CQR_Encode::GetBitLength(uint8_t nMode, int ncData, int nVerGroup) {
    int c = kIndicatorLen[nMode][nVerGroup];
    switch (nMode) {
    case kModeNumeral: {
        int bits = 4 + c + 10 * (ncData / 3);
        if (ncData % 3 == 1) bits += 4;
        else if (ncData % 3 == 2) bits += 7;
        return bits;
    }
    case kModeAlphabet: return 4 + c + 11 * (ncData / 2) + 6 * (ncData % 2);
    case kMode8Bit: return 4 + c + 8 * ncData;
    default: return 4 + c + 13 * (ncData / 2);
    }
}

int CQR_Encode::SetBitStream(int nIndex, uint16_t wData, int ncData) {
    if (nIndex == -1 || nIndex + ncData > kMaxStreamBits) return -1;
    for (int i = 0; i < ncData; ++i) {
        if (wData & (1u << (ncData - i - 1)))
            m_byDataCodeWord[(nIndex + i) / 8] |= static_cast<uint8_t>(1u << (7 - ((nIndex + i) % 8)));
    }
    return nIndex + ncData;
}

void CQR_Encode::RemoveBlock(int nIndex) {
    int tail = m_ncDataBlock - nIndex - 1;
    if (tail > 0) {
        std::memmove(&m_byBlockMode[nIndex], &m_byBlockMode[nIndex + 1], tail);
        std::memmove(&m_nBlockLength[nIndex], &m_nBlockLength[nIndex + 1], tail * sizeof(int));
    }
    --m_ncDataBlock;
}

bool CQR_Encode::EncodeSourceData(const char *lpsSource, int ncLength, int nVerGroup) {
    const auto *src = reinterpret_cast<const unsigned char *>(lpsSource);
    std::memset(m_nBlockLength, 0, sizeof(m_nBlockLength));
    m_ncDataBlock = 0;

    // 1. Runs of one character class. The caller refused sources longer than
    // kMaxSourceBytes, so the segment count stays below the arrays' size.
    for (int i = 0; i < ncLength; ++i) {
        uint8_t mode;
        int step = 1;
        if (m_bShiftJis && i < ncLength - 1 && IsKanjiData(src[i], src[i + 1])) {
            mode = kModeKanji;
            step = 2;
        } else if (IsNumeralData(src[i])) {
            mode = kModeNumeral;
        } else if (IsAlphabetData(src[i])) {
            mode = kModeAlphabet;
        } else {
            mode = kMode8Bit;
        }
        if (m_ncDataBlock == 0 || m_byBlockMode[m_ncDataBlock - 1] != mode) {
            if (m_ncDataBlock >= kMaxDataCodeWords) return false;
            m_byBlockMode[m_ncDataBlock] = mode;
            m_nBlockLength[m_ncDataBlock] = 0;
            ++m_ncDataBlock;
        }
        m_nBlockLength[m_ncDataBlock - 1] += step;
        i += step - 1;
    }

    // 2. Numeric and alphanumeric neighbours join when that saves bits,
    // into a neighbouring 8-bit segment where that is cheaper still.
    for (int b = 0; b < m_ncDataBlock - 1;) {
        bool pair = (m_byBlockMode[b] == kModeNumeral && m_byBlockMode[b + 1] == kModeAlphabet) ||
                    (m_byBlockMode[b] == kModeAlphabet && m_byBlockMode[b + 1] == kModeNumeral);
        if (!pair) {
            ++b;
            continue;
        }
        int src = BlockCost(b, nVerGroup) + BlockCost(b + 1, nVerGroup);
        int dst = GetBitLength(kModeAlphabet, m_nBlockLength[b] + m_nBlockLength[b + 1], nVerGroup);
        if (src <= dst) {
            ++b;
            continue;
        }
        int front = 0;
        if (b >= 1 && m_byBlockMode[b - 1] == kMode8Bit) {
            front = GetBitLength(kMode8Bit, m_nBlockLength[b - 1] + m_nBlockLength[b], nVerGroup) +
                    BlockCost(b + 1, nVerGroup);
            if (front > dst + GetBitLength(kMode8Bit, m_nBlockLength[b - 1], nVerGroup)) front = 0;
        }
        int behind = 0;
        if (b + 2 < m_ncDataBlock && m_byBlockMode[b + 2] == kMode8Bit) {
            behind = BlockCost(b, nVerGroup) +
                     GetBitLength(kMode8Bit, m_nBlockLength[b + 1] + m_nBlockLength[b + 2], nVerGroup);
            if (behind > dst + GetBitLength(kMode8Bit, m_nBlockLength[b + 2], nVerGroup)) behind = 0;
        }
        bool joinFront = front != 0 && (behind == 0 || front < behind);
        bool joinBehind = behind != 0 && !joinFront;
        if (joinFront) {
            m_nBlockLength[b - 1] += m_nBlockLength[b];
            RemoveBlock(b);
        } else if (joinBehind) {
            m_byBlockMode[b + 1] = kMode8Bit;
            m_nBlockLength[b + 1] += m_nBlockLength[b + 2];
            RemoveBlock(b + 2);
        } else {
            if (b + 2 < m_ncDataBlock && m_byBlockMode[b + 2] == kModeAlphabet) {
                m_nBlockLength[b + 1] += m_nBlockLength[b + 2];
                RemoveBlock(b + 2);
            }
            m_byBlockMode[b] = kModeAlphabet;
            m_nBlockLength[b] += m_nBlockLength[b + 1];
            RemoveBlock(b + 1);
            if (b >= 1 && m_byBlockMode[b - 1] == kModeAlphabet) {
                m_nBlockLength[b - 1] += m_nBlockLength[b];
                RemoveBlock(b);
            }
        }
    }

    // 3. Neighbours join into 8-bit segments when that saves bits.
    int c8 = 4 + kIndicatorLen[kMode8Bit][nVerGroup];
    for (int b = 0; b < m_ncDataBlock - 1;) {
        int src = BlockCost(b, nVerGroup) + BlockCost(b + 1, nVerGroup);
        int dst = GetBitLength(kMode8Bit, m_nBlockLength[b] + m_nBlockLength[b + 1], nVerGroup);
        if (b >= 1 && m_byBlockMode[b - 1] == kMode8Bit) dst -= c8;
        if (b + 2 < m_ncDataBlock && m_byBlockMode[b + 2] == kMode8Bit) dst -= c8;
        if (src <= dst) {
            ++b;
            continue;
        }
        if (b >= 1 && m_byBlockMode[b - 1] == kMode8Bit) {
            m_nBlockLength[b - 1] += m_nBlockLength[b];
            RemoveBlock(b);
            --b;
        }
        if (b + 2 < m_ncDataBlock && m_byBlockMode[b + 2] == kMode8Bit) {
            m_nBlockLength[b + 1] += m_nBlockLength[b + 2];
            RemoveBlock(b + 2);
        }
        m_byBlockMode[b] = kMode8Bit;
        m_nBlockLength[b] += m_nBlockLength[b + 1];
        RemoveBlock(b + 1);
        if (b > 0) --b;
    }

    // 4. The bit stream: mode, count, data, segment by segment.
    std::memset(m_byDataCodeWord, 0, sizeof(m_byDataCodeWord));
    int bit = 0;
    int pos = 0;
    for (int i = 0; i < m_ncDataBlock && bit != -1; ++i) {
        uint8_t mode = m_byBlockMode[i];
        int len = m_nBlockLength[i];
        bit = SetBitStream(bit, kModeIndicator[mode], 4);
        bit = SetBitStream(bit, static_cast<uint16_t>(mode == kModeKanji ? len / 2 : len),
                           kIndicatorLen[mode][nVerGroup]);
        switch (mode) {
        case kModeNumeral:
            for (int j = 0; j < len && bit != -1; j += 3) {
                int n = min(3, len - j);
                uint16_t w = 0;
                for (int k = 0; k < n; ++k) w = static_cast<uint16_t>(w * 10 + (src[pos + j + k] - '0'));
                bit = SetBitStream(bit, w, n == 3 ? 10 : (n == 2 ? 7 : 4));
            }
            break;
        case kModeAlphabet:
            for (int j = 0; j < len && bit != -1; j += 2) {
                if (j + 1 < len) {
                    uint16_t w = static_cast<uint16_t>(AlphabetToBinaly(src[pos + j]) * 45 +
                                                       AlphabetToBinaly(src[pos + j + 1]));
                    bit = SetBitStream(bit, w, 11);
                } else {
                    bit = SetBitStream(bit, AlphabetToBinaly(src[pos + j]), 6);
                }
            }
            break;
        case kMode8Bit:
            for (int j = 0; j < len && bit != -1; ++j) bit = SetBitStream(bit, src[pos + j], 8);
            break;
        default:
            for (int j = 0; j + 1 < len && bit != -1; j += 2) {
                uint16_t wc = static_cast<uint16_t>((src[pos + j] << 8) | src[pos + j + 1]);
                bit = SetBitStream(bit, KanjiToBinaly(wc), 13);
            }
            break;
        }
        pos += len;
    }
    m_ncDataCodeWordBit = bit;
    return bit != -1;
}

int CQR_Encode::GetEncodeVersion(int nVersion, const char *lpsSource, int ncLength) {
    for (int group = VersionGroup(nVersion); group < 3; ++group) {
        if (!EncodeSourceData(lpsSource, ncLength, group)) continue;
        int needed = (m_ncDataCodeWordBit + 7) / 8;
        for (int v = kFirstVersionOfGroup[group]; v <= kLastVersionOfGroup[group]; ++v) {
            if (kTables.blocks[v][m_nLevel].ncDataCodeWord >= needed) return v;
        }
    }
    return 0;
}

void CQR_Encode::GetRSCodeWord(uint8_t *lpbyRSWork, int ncDataCodeWord, int ncRSCodeWord) {
    const auto &gen = kTables.gen[ncRSCodeWord];
    for (int i = 0; i < ncDataCodeWord; ++i) {
        uint8_t lead = lpbyRSWork[0];
        std::memmove(lpbyRSWork, lpbyRSWork + 1, 152);
        lpbyRSWork[152] = 0;
        if (lead == 0) continue;
        int e = kTables.log[lead];
        for (int j = 0; j < ncRSCodeWord; ++j) lpbyRSWork[j] ^= kTables.exp[(gen[j] + e) % 255];
    }
}

char CQR_Encode::EncodeData(int nLevel, int nVersion, char bAutoExtent, int nMaskingNo,
                            const char *lpsSource, int ncSource) {
    m_nSymbleSize = 0;
    if (lpsSource == nullptr || nLevel < 0 || nLevel > 3 || nVersion < 0 || nVersion > 40 ||
        nMaskingNo < -1 || nMaskingNo > 7)
        return 0;
    m_nLevel = nLevel;
    m_nMaskingNo = nMaskingNo;

    int ncLength = ncSource > 0 ? ncSource : static_cast<int>(strnlen(lpsSource, kMaxSourceBytes + 1));
    // No version holds more bytes; longer texts would also overrun the
    // segment arrays.
    if (ncLength == 0 || ncLength > kMaxSourceBytes) return 0;

    int chosen = GetEncodeVersion(nVersion, lpsSource, ncLength);
    if (chosen == 0) return 0;
    if (nVersion == 0) {
        m_nVersion = chosen;
    } else if (chosen <= nVersion) {
        m_nVersion = nVersion;
    } else if (bAutoExtent) {
        m_nVersion = chosen;
    } else {
        return 0;
    }

    const RsBlocks &rs = kTables.blocks[m_nVersion][m_nLevel];
    int dataBits = rs.ncDataCodeWord * 8;
    int bit = m_ncDataCodeWordBit;
    int term = min(4, dataBits - bit);
    if (term > 0) bit = SetBitStream(bit, 0, term);
    if (bit % 8) bit = SetBitStream(bit, 0, 8 - bit % 8);
    for (int i = bit / 8, pad = 0; i < rs.ncDataCodeWord; ++i, pad ^= 1)
        m_byDataCodeWord[i] = pad ? 0x11 : 0xEC;

    // Interleave: codeword j of block i goes to j * blocks + i; the extra
    // codeword of each longer block comes after all others.
    m_ncAllCodeWord = kTables.allCodeWords[m_nVersion];
    std::memset(m_byAllCodeWord, 0, sizeof(m_byAllCodeWord));
    int blocks = rs.ncRSBlock1 + rs.ncRSBlock2;
    int ecc = rs.ncAllCodeWord1 - rs.ncDataCodeWord1;
    int src = 0;
    for (int i = 0; i < blocks; ++i) {
        int nData = i < rs.ncRSBlock1 ? rs.ncDataCodeWord1 : rs.ncDataCodeWord2;
        for (int j = 0; j < nData; ++j) {
            int dst = j < rs.ncDataCodeWord1 ? j * blocks + i
                                             : rs.ncDataCodeWord1 * blocks + (i - rs.ncRSBlock1);
            m_byAllCodeWord[dst] = m_byDataCodeWord[src + j];
        }
        std::memset(m_byRSWork, 0, sizeof(m_byRSWork));
        std::memcpy(m_byRSWork, m_byDataCodeWord + src, nData);
        GetRSCodeWord(m_byRSWork, nData, ecc);
        for (int j = 0; j < ecc; ++j) m_byAllCodeWord[rs.ncDataCodeWord + j * blocks + i] = m_byRSWork[j];
        src += nData;
    }

    m_nSymbleSize = 17 + 4 * m_nVersion;
    FormatModule();
    return 1;
}

void CQR_Encode::SetFinderPattern(int x, int y) {
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            m_byModuleData[x + j][y + i] = (kFinderRows[i] & (1 << (6 - j))) ? kDarkFunction : kLightFunction;
}

void CQR_Encode::SetAlignmentPattern(int x, int y) {
    if (m_byModuleData[x][y] & 0x20) return;  // overlaps a finder pattern
    x -= 2;
    y -= 2;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            m_byModuleData[x + j][y + i] = (kAlignmentRows[i] & (1 << (4 - j))) ? kDarkFunction : kLightFunction;
}

void CQR_Encode::SetVersionPattern() {
    if (m_nVersion <= 6) return;
    int rem = m_nVersion << 12;
    for (int i = 0; i < 6; ++i)
        if (rem & (1 << (17 - i))) rem ^= 0x1F25 << (5 - i);
    int bits = (m_nVersion << 12) | rem;
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 3; ++k) {
            uint8_t m = (bits & (1 << (3 * i + k))) ? kDarkFunction : kLightFunction;
            m_byModuleData[i][m_nSymbleSize - 11 + k] = m;
            m_byModuleData[m_nSymbleSize - 11 + k][i] = m;
        }
    }
}

void CQR_Encode::SetFunctionModule() {
    int n = m_nSymbleSize;
    SetFinderPattern(0, 0);
    SetFinderPattern(n - 7, 0);
    SetFinderPattern(0, n - 7);
    for (int i = 0; i < 8; ++i) {  // separators
        m_byModuleData[i][7] = m_byModuleData[7][i] = kLightFunction;
        m_byModuleData[n - 8][i] = m_byModuleData[n - 8 + i][7] = kLightFunction;
        m_byModuleData[i][n - 8] = m_byModuleData[7][n - 8 + i] = kLightFunction;
    }
    for (int i = 0; i < 9; ++i) m_byModuleData[i][8] = m_byModuleData[8][i] = kLightFunction;
    for (int i = 0; i < 8; ++i) m_byModuleData[n - 8 + i][8] = m_byModuleData[8][n - 8 + i] = kLightFunction;
    SetVersionPattern();
    const uint8_t *centres = kAlignment[m_nVersion];
    for (int i = 0; i < 7 && centres[i]; ++i)
        for (int j = 0; j < 7 && centres[j]; ++j) SetAlignmentPattern(centres[i], centres[j]);
    for (int i = 8; i <= n - 9; ++i) {
        uint8_t m = (i % 2 == 0) ? kDarkFunction : kLightFunction;
        m_byModuleData[i][6] = m;
        m_byModuleData[6][i] = m;
    }
}

void CQR_Encode::SetCodeWordPattern() {
    int n = m_nSymbleSize;
    int total = m_ncAllCodeWord * 8;
    int i = 0;
    for (int right = n - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;
        bool upward = ((right + 1) & 2) == 0;
        for (int vert = 0; vert < n; ++vert) {
            int y = upward ? n - 1 - vert : vert;
            for (int j = 0; j < 2; ++j) {
                int x = right - j;
                if (m_byModuleData[x][y] & 0x20) continue;
                if (i < total && (m_byAllCodeWord[i / 8] & (0x80 >> (i % 8)))) m_byModuleData[x][y] = kDataOne;
                ++i;
            }
        }
    }
}

void CQR_Encode::SetMaskingPattern(int nPatternNo) {
    for (int x = 0; x < m_nSymbleSize; ++x) {
        for (int y = 0; y < m_nSymbleSize; ++y) {
            uint8_t &m = m_byModuleData[x][y];
            if (m & 0x20) continue;
            int i = y, j = x;  // row, column
            bool flip;
            switch (nPatternNo) {
            case 0: flip = (i + j) % 2 == 0; break;
            case 1: flip = i % 2 == 0; break;
            case 2: flip = j % 3 == 0; break;
            case 3: flip = (i + j) % 3 == 0; break;
            case 4: flip = (i / 2 + j / 3) % 2 == 0; break;
            case 5: flip = (i * j) % 2 + (i * j) % 3 == 0; break;
            case 6: flip = ((i * j) % 2 + (i * j) % 3) % 2 == 0; break;
            default: flip = ((i + j) % 2 + (i * j) % 3) % 2 == 0; break;
            }
            bool bit = (m & kDataOne) != 0;
            m = static_cast<uint8_t>((m & 0xFE) | ((bit != flip) ? 0x01 : 0x00));
        }
    }
}

void CQR_Encode::SetFormatInfoPattern(int nPatternNo) {
    int n = m_nSymbleSize;
    int data = (kLevelBits[m_nLevel] << 3) | nPatternNo;
    int rem = data << 10;
    for (int i = 0; i < 5; ++i)
        if (rem & (1 << (14 - i))) rem ^= 0x537 << (4 - i);
    int bits = ((data << 10) | rem) ^ 0x5412;
    auto put = [&](int x, int y, int b) {
        m_byModuleData[x][y] = ((bits >> b) & 1) ? kDarkFunction : kLightFunction;
    };
    // Around the top-left finder.
    for (int b = 0; b <= 5; ++b) put(8, b, b);
    put(8, 7, 6);
    put(8, 8, 7);
    put(7, 8, 8);
    for (int b = 9; b <= 14; ++b) put(14 - b, 8, b);
    // Beside the top-right and the bottom-left finders.
    for (int b = 0; b <= 7; ++b) put(n - 1 - b, 8, b);
    for (int b = 8; b <= 14; ++b) put(8, n - 15 + b, b);
    m_byModuleData[8][n - 8] = kDarkFunction;
}

namespace {

// Penalty of one row or column of dark (1) / light (0) modules, taken as
// runs: a run of five or more costs 3 + (length - 5); a dark-light-dark-
// dark-dark-light-dark sequence (runs 1 1 3 1 1) with four light modules on
// one side, outside the symbol counting as light, costs 40.
int LinePenalty(const uint8_t *line, int n) {
    constexpr int kEdge = 1 << 16;  // outside the symbol: light without end
    int len[CQR_Encode::kMaxModules];
    uint8_t dark[CQR_Encode::kMaxModules];
    int runs = 0;
    for (int k = 0; k < n; ++k) {
        if (runs > 0 && dark[runs - 1] == line[k]) {
            ++len[runs - 1];
        } else {
            dark[runs] = line[k];
            len[runs++] = 1;
        }
    }
    int penalty = 0;
    for (int i = 0; i < runs; ++i) {
        if (len[i] >= 5) penalty += 3 + (len[i] - 5);
        if (!dark[i] || len[i] != 1 || i + 4 >= runs || len[i + 1] != 1 || len[i + 2] != 3 || len[i + 3] != 1 ||
            len[i + 4] != 1)
            continue;
        int before = i == 0 ? kEdge : len[i - 1] + (i == 1 ? kEdge : 0);
        int after = i + 5 == runs ? kEdge : len[i + 5] + (i + 6 == runs ? kEdge : 0);
        if (before >= 4 || after >= 4) penalty += 40;
    }
    return penalty;
}

}  // namespace

int CQR_Encode::CountPenalty() {
    const int n = m_nSymbleSize;
    // The grid as dark (1) / light (0) in both orders.
    uint8_t rows[kMaxModules][kMaxModules];
    uint8_t cols[kMaxModules][kMaxModules];
    int light = 0;
    for (int x = 0; x < n; ++x) {
        for (int y = 0; y < n; ++y) {
            uint8_t d = (m_byModuleData[x][y] & 0x11) ? 1 : 0;
            cols[x][y] = d;
            rows[y][x] = d;
            light += !d;
        }
    }
    int penalty = 0;
    for (int a = 0; a < n; ++a) penalty += LinePenalty(rows[a], n) + LinePenalty(cols[a], n);

    // 2x2 squares of one colour.
    for (int x = 0; x + 1 < n; ++x) {
        const uint8_t *c0 = cols[x];
        const uint8_t *c1 = cols[x + 1];
        for (int y = 0; y + 1 < n; ++y) {
            uint8_t d = c0[y];
            penalty += 3 * (c1[y] == d && c0[y + 1] == d && c1[y + 1] == d);
        }
    }

    // Balance of dark and light.
    int p = 100 * light / (n * n);
    penalty += 10 * (std::abs(50 - p) / 5);
    return penalty;
}

void CQR_Encode::FormatModule() {
    std::memset(m_byModuleData, 0, sizeof(m_byModuleData));
    SetFunctionModule();
    SetCodeWordPattern();
    if (m_nMaskingNo == -1) {
        int best = 0;
        int bestPenalty = 0;
        for (int mask = 0; mask < 8; ++mask) {
            SetMaskingPattern(mask);
            SetFormatInfoPattern(mask);
            int penalty = CountPenalty();
            if (mask == 0 || penalty < bestPenalty) {
                best = mask;
                bestPenalty = penalty;
            }
        }
        m_nMaskingNo = best;
    }
    SetMaskingPattern(m_nMaskingNo);
    SetFormatInfoPattern(m_nMaskingNo);
    for (int x = 0; x < m_nSymbleSize; ++x)
        for (int y = 0; y < m_nSymbleSize; ++y)
            m_byModuleData[x][y] = (m_byModuleData[x][y] & 0x11) ? 1 : 0;
}
