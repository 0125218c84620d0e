// QR Code model 2 symbol encoder (ISO/IEC 18004): versions 1 to 40, levels
// L, M, Q, H, numeric / alphanumeric / 8-bit / Kanji segments.
//
// Contract: one object makes one symbol at a time and owns every array it
// uses (fixed sizes, no allocation); the tables are constant and shared, so
// objects may be used on different threads as long as each one stays on one.
// A failed encoding leaves m_nSymbleSize at 0 and the grid undefined.
//
// The pairing code of the main window is its only user: it calls
// EncodeData(1, 3, 1, -1, text, 0) with the UTF-8 bytes of the pairing text
// and draws m_byModuleData[x][y] (1 dark, 0 light) of m_nSymbleSize modules.
// Text is coded as 8-bit bytes unless the caller declares it Shift-JIS
// (m_bShiftJis), since classing UTF-8 pairs as Kanji makes decoders return
// other text.
#pragma once

#include <cstdint>

class CQR_Encode {
public:
    static constexpr int kMaxModules = 177;       // version 40
    static constexpr int kMaxDataCodeWords = 2956;  // version 40, level L
    static constexpr int kMaxAllCodeWords = 3706;   // version 40
    static constexpr int kMaxSourceBytes = 2953;    // 8-bit capacity of version 40-L

    // Level 0 L, 1 M, 2 Q, 3 H; version 0 (smallest that holds the data) or
    // the minimum version 1-40; mask -1 (lowest penalty) or 0-7; a source
    // length below 1 means up to the terminating zero byte. Returns 1 when a
    // symbol was made, 0 for an empty or oversized source, data that needs a
    // larger version than allowed, or a level, version or mask out of range.
    char EncodeData(int nLevel, int nVersion, char bAutoExtent, int nMaskingNo,
                    const char *lpsSource, int ncSource = 0);

    // The steps, public so tests can reach the segment lists and costs.
    int GetEncodeVersion(int nVersion, const char *lpsSource, int ncLength);
    bool EncodeSourceData(const char *lpsSource, int ncLength, int nVerGroup);
    int GetBitLength(uint8_t nMode, int ncData, int nVerGroup);
    int SetBitStream(int nIndex, uint16_t wData, int ncData);
    bool IsNumeralData(unsigned char c);
    bool IsAlphabetData(unsigned char c);
    bool IsKanjiData(unsigned char c1, unsigned char c2);
    uint8_t AlphabetToBinaly(unsigned char c);
    uint16_t KanjiToBinaly(uint16_t wc);
    void GetRSCodeWord(uint8_t *lpbyRSWork, int ncDataCodeWord, int ncRSCodeWord);
    void FormatModule();
    void SetFunctionModule();
    void SetFinderPattern(int x, int y);
    void SetAlignmentPattern(int x, int y);
    void SetVersionPattern();
    void SetCodeWordPattern();
    void SetMaskingPattern(int nPatternNo);
    void SetFormatInfoPattern(int nPatternNo);
    int CountPenalty();
    static int min(int a, int b) { return a < b ? a : b; }

    // Segment modes.
    static constexpr uint8_t kModeNumeral = 0;
    static constexpr uint8_t kModeAlphabet = 1;
    static constexpr uint8_t kMode8Bit = 2;
    static constexpr uint8_t kModeKanji = 3;

    int m_nLevel = 0;
    int m_nVersion = 0;
    char m_bAutoExtent = 0;
    int m_nMaskingNo = -1;
    int m_nSymbleSize = 0;
    uint8_t m_byModuleData[kMaxModules][kMaxModules] = {};

    int m_ncDataCodeWordBit = 0;
    uint8_t m_byDataCodeWord[kMaxDataCodeWords] = {};

    int m_ncDataBlock = 0;
    uint8_t m_byBlockMode[kMaxDataCodeWords] = {};
    int m_nBlockLength[kMaxDataCodeWords] = {};

    int m_ncAllCodeWord = 0;
    uint8_t m_byAllCodeWord[kMaxAllCodeWords] = {};
    uint8_t m_byRSWork[153] = {};

    // Whether the source is Shift-JIS text, whose double-byte characters are
    // coded in Kanji mode; otherwise every byte outside the numeric and
    // alphanumeric sets is coded as an 8-bit byte.
    bool m_bShiftJis = false;

private:
    void RemoveBlock(int nIndex);
    int BlockCost(int nIndex, int nVerGroup) { return GetBitLength(m_byBlockMode[nIndex], m_nBlockLength[nIndex], nVerGroup); }
};
