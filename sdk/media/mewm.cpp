// Watermark drawing: settings, time text and the two bitmap-font renderers.
//
// Owns the instance record and its user-text buffer (freed by Mewm_Destroy).
// One thread at a time uses an instance; no lock. Coordinates are signed
// 64-bit and every pixel is clipped against the plane before it is touched,
// so a text that does not fit is cut at the picture's edge and a placement
// that would lie left of or above the picture draws only what is inside.
#include "mewm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "mewm_font.h"

namespace {

constexpr uint32_t kBigFontMinWidth = 600;     // narrower pictures draw the time in the small font
constexpr uint32_t kSmallCellW = 5;            // small-font advance and placement width
constexpr uint32_t kSmallCellH = 8;            // small-font placement height
constexpr uint32_t kMaxScale = 3;
constexpr uint32_t kBigLastExtra = 4;          // the last large character's cell is this much wider
constexpr uint32_t kMaxPatternLen = 32;
constexpr uint32_t kMaxPatternFields = 6;      // year, month, day, hour, minute, second
constexpr uint32_t kMinPatternFields = 2;
constexpr int64_t kOddPosXY = 4;               // where positions above 6 leave a text
constexpr const char *kDefaultUsrText = "quelmo";

struct MewmPoint {
    int64_t x;
    int64_t y;
};

// Scale of the large font by picture width.
uint32_t MewmScale(uint32_t w) { return w < 720 ? 1 : (w < 1280 ? 2 : 3); }

// Placement of a text of n glyphs of gw x gh at scale s; false for "none".
bool MewmCalcPosition(uint8_t ucPos, size_t n, uint32_t gw, uint32_t gh, uint32_t s, uint32_t w, uint32_t h,
                      MewmPoint *pt) {
    if (ucPos == EN_MEWM_POS_NONE) {
        return false;
    }
    const int64_t textW = static_cast<int64_t>(n) * gw * s;
    const int64_t left = 10 * static_cast<int64_t>(s);
    const int64_t right = static_cast<int64_t>(w) - s * (static_cast<int64_t>(n) * gw + 11);
    const int64_t centre = (static_cast<int64_t>(w) - textW) / 2;
    const int64_t top = w < 720 ? 18 : (w < 1280 ? 20 : 30);
    const int64_t margin = w < 720 ? 18 : 10;
    const int64_t bottom = static_cast<int64_t>(h) - s * (margin + gh);
    switch (ucPos) {
        case EN_MEWM_POS_TOP_LEFT: *pt = {left, top}; break;
        case EN_MEWM_POS_TOP_RIGHT: *pt = {right, top}; break;
        case EN_MEWM_POS_BOTTOM_LEFT: *pt = {left, bottom}; break;
        case EN_MEWM_POS_BOTTOM_RIGHT: *pt = {right, bottom}; break;
        case EN_MEWM_POS_TOP_CENTRE: *pt = {centre, top}; break;
        case EN_MEWM_POS_BOTTOM_CENTRE: *pt = {centre, bottom}; break;
        default: *pt = {kOddPosXY, kOddPosXY}; break;
    }
    return true;
}

// The part [lo, hi) of the range [from, from + len) inside [0, limit).
struct MewmSpan {
    int64_t lo;
    int64_t hi;
    bool empty() const { return lo >= hi; }
};
MewmSpan MewmClip(int64_t from, int64_t len, uint32_t limit) {
    return {std::max<int64_t>(from, 0), std::min<int64_t>(from + len, limit)};
}

struct MewmPlane {
    unsigned char *pucLuma;
    uint32_t w;
    uint32_t h;
    unsigned char *Row(int64_t r) const { return pucLuma + static_cast<size_t>(r) * w; }
};

// One glyph row widened to scale s: 255 where a bit is set, else 0, then the
// columns of the last cell's extra width (always off).
void MewmExpandRow(uint8_t bits, uint32_t s, unsigned char *mask) {
    unsigned char *out = mask;
    for (uint32_t b = 0; b < MEWM_BIG_W; ++b) {
        const unsigned char v = ((bits >> (7 - b)) & 1) ? 255 : 0;
        for (uint32_t k = 0; k < s; ++k) *out++ = v;
    }
    std::memset(out, 0, kBigLastExtra);
}

// Large font at (x, y), scale s: glyph pixels become white, the rest of each
// cell is darkened to a quarter. Characters outside 32..126 take no cell.
void MewmDrawBigText(const MewmPlane &pl, std::string_view text, MewmPoint at, uint32_t s) {
    const MewmSpan rows = MewmClip(at.y, static_cast<int64_t>(MEWM_BIG_H) * s, pl.h);
    if (rows.empty()) {
        return;
    }
    const int64_t advance = static_cast<int64_t>(MEWM_BIG_W) * s;
    std::array<unsigned char, MEWM_BIG_W * kMaxScale + kBigLastExtra> mask{};
    int64_t cellX = at.x + 1;
    for (size_t i = 0; i < text.size() && cellX < static_cast<int64_t>(pl.w); ++i) {
        const uint8_t *glyph = Mewm_BigGlyph(static_cast<unsigned char>(text[i]));
        if (glyph == nullptr) {
            continue;
        }
        const int64_t cellW = advance + (i + 1 == text.size() ? kBigLastExtra : 0);
        const MewmSpan cols = MewmClip(cellX, cellW, pl.w);
        if (!cols.empty()) {
            const unsigned char *m = mask.data() + (cols.lo - cellX);
            const size_t n = static_cast<size_t>(cols.hi - cols.lo);
            uint32_t lastGlyphRow = MEWM_BIG_H;
            for (int64_t r = rows.lo; r < rows.hi; ++r) {
                const uint32_t glyphRow = static_cast<uint32_t>(r - at.y) / s;
                if (glyphRow != lastGlyphRow) {  // one mask per glyph row, reused for its s rows
                    MewmExpandRow(glyph[glyphRow], s, mask.data());
                    lastGlyphRow = glyphRow;
                }
                unsigned char *p = pl.Row(r) + cols.lo;
                for (size_t k = 0; k < n; ++k) {
                    p[k] = static_cast<unsigned char>((p[k] >> 2) | m[k]);
                }
            }
        }
        cellX += advance;
    }
}

// Darkens the small-font box of n characters at (x, y): rows y-1..y+6 and,
// per character i, columns x+5i+1..x+5i+5 (together one run of 5n columns).
void MewmDarkenSmallBox(const MewmPlane &pl, size_t n, MewmPoint at) {
    const MewmSpan rows = MewmClip(at.y - 1, kSmallCellH, pl.h);
    const MewmSpan cols = MewmClip(at.x + 1, static_cast<int64_t>(n) * kSmallCellW, pl.w);
    if (rows.empty() || cols.empty()) {
        return;
    }
    for (int64_t r = rows.lo; r < rows.hi; ++r) {
        unsigned char *p = pl.Row(r);
        for (int64_t c = cols.lo; c < cols.hi; ++c) {
            p[c] = static_cast<unsigned char>(p[c] >> 2);
        }
    }
}

// Small font at (x, y): glyph pixels become white, the rest stays; every
// character, drawn or not, advances 5 columns.
void MewmDrawSmallText(const MewmPlane &pl, std::string_view text, MewmPoint at) {
    const MewmSpan rows = MewmClip(at.y, MEWM_SMALL_H, pl.h);
    if (rows.empty()) {
        return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const int64_t cellX = at.x + static_cast<int64_t>(i) * kSmallCellW;
        if (cellX >= static_cast<int64_t>(pl.w)) {
            break;
        }
        const uint8_t *glyph = Mewm_SmallGlyph(static_cast<unsigned char>(text[i]));
        const MewmSpan cols = MewmClip(cellX, MEWM_SMALL_W, pl.w);
        if (glyph == nullptr || cols.empty()) {
            continue;
        }
        for (int64_t r = rows.lo; r < rows.hi; ++r) {
            unsigned char *p = pl.Row(r);
            const uint8_t *bits = glyph + (r - at.y) * MEWM_SMALL_W;
            for (int64_t c = cols.lo; c < cols.hi; ++c) {
                if (bits[c - cellX] != 0) {
                    p[c] = 255;
                }
            }
        }
    }
}

bool MewmValid(const stru_MEWM_INST *pstInst) {
    return pstInst != nullptr && pstInst->uiCheck == MEWM_CHECK_WORD;
}

// Copies at most cap - 1 characters and ends the text.
void MewmCopyText(char *dst, size_t cap, const char *src) {
    const size_t n = strnlen(src, cap - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Both setters: a text placed where the other one is moves the time to the
// top left and the user text to the bottom right.
void MewmResolveClash(stru_MEWM_INST *pstInst) {
    if (pstInst->ucTimePos != EN_MEWM_POS_NONE && pstInst->ucTimePos == pstInst->ucUsrPos) {
        pstInst->ucTimePos = EN_MEWM_POS_TOP_LEFT;
        pstInst->ucUsrPos = EN_MEWM_POS_BOTTOM_RIGHT;
    }
}

struct MewmPatternField {
    std::string_view token;
    uint8_t kind;
    uint32_t yearDigits;  // 0: not a year field
};
// Checked in order, so "YYYY" wins over "YY".
constexpr std::array<MewmPatternField, 7> kPatternFields = {{
    {"YYYY", EN_MEWM_FIELD_YEAR, 4},
    {"YY", EN_MEWM_FIELD_YEAR, 2},
    {"MM", EN_MEWM_FIELD_MONTH, 0},
    {"DD", EN_MEWM_FIELD_DAY, 0},
    {"hh", EN_MEWM_FIELD_HOUR, 0},
    {"mm", EN_MEWM_FIELD_MINUTE, 0},
    {"ss", EN_MEWM_FIELD_SECOND, 0},
}};

// A parsed user pattern, committed to the instance only when whole.
struct MewmPattern {
    char fmt[MEWM_PATTERN_FMT_LEN] = {};
    size_t len = 0;
    std::array<uint8_t, MEWM_MAX_FIELDS> kinds{};
    uint32_t count = 0;
    uint32_t yearDigits = 4;

    bool Append(std::string_view s) {
        if (len + s.size() >= sizeof(fmt)) {
            return false;
        }
        std::memcpy(fmt + len, s.data(), s.size());
        len += s.size();
        return true;
    }
};

// "YYYY" -> "%04d", the other fields -> "%02d", '%' -> "%%" (so it prints
// itself), anything else as it is. false for more than 6 fields or a format
// longer than 63 characters.
bool MewmParsePattern(std::string_view pattern, MewmPattern *out) {
    out->kinds.fill(EN_MEWM_FIELD_UNUSED);
    size_t i = 0;
    while (i < pattern.size()) {
        const std::string_view rest = pattern.substr(i);
        const auto field = std::find_if(kPatternFields.begin(), kPatternFields.end(),
                                        [&](const MewmPatternField &f) { return rest.starts_with(f.token); });
        bool ok;
        if (field != kPatternFields.end()) {
            if (out->count == kMaxPatternFields) {
                return false;
            }
            ok = out->Append(field->yearDigits == 4 ? "%04d" : "%02d");
            out->kinds[out->count++] = field->kind;
            if (field->yearDigits != 0) {
                out->yearDigits = field->yearDigits;
            }
            i += field->token.size();
        } else {
            ok = out->Append(rest[0] == '%' ? std::string_view("%%") : rest.substr(0, 1));
            ++i;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The time text: prefix and a blank when a prefix is set, then the date and
// time in the instance's kind.
void MewmBuildTimeText(stru_MEWM_INST *pstInst, const stru_COS_SYSTIME &t) {
    char *out = pstInst->acText;
    size_t pos = 0;
    if (pstInst->acPrefix[0] != '\0') {
        const int ret = Cos_Vsnprintf(out, MEWM_TEXT_LEN, "%s ", pstInst->acPrefix);
        pos = ret > 0 ? std::min<size_t>(static_cast<size_t>(ret), MEWM_TEXT_LEN - 1) : 0;
    }
    char *rest = out + pos;
    const size_t cap = MEWM_TEXT_LEN - pos;
    switch (pstInst->ucTimeKind) {
        case EN_MEWM_TIME_MDY:
            Cos_Vsnprintf(rest, cap, "%02d/%02d/%4d %02d:%02d:%02d", t.usMonth, t.usDay, t.usYear, t.usHour,
                          t.usMinute, t.usSecond);
            break;
        case EN_MEWM_TIME_PATTERN: {
            if (pstInst->ucFieldCnt < kMinPatternFields || pstInst->ucFieldCnt > kMaxPatternFields) {
                COS_LOG_ERR(MEWM_LOGSTR, "GET PATTERN ERR");
                MewmCopyText(out, MEWM_TEXT_LEN, pstInst->acPrefix);
                break;
            }
            const int year = pstInst->uiYearDigits == 4 ? t.usYear : t.usYear % 100;
            const std::array<int, kMaxPatternFields> byKind = {year, t.usMonth, t.usDay, t.usHour, t.usMinute,
                                                               t.usSecond};
            std::array<int, kMaxPatternFields> v{};
            for (uint32_t k = 0; k < pstInst->ucFieldCnt; ++k) {
                const uint8_t kind = pstInst->aucFieldKinds[k];
                v[k] = kind < byKind.size() ? byKind[kind] : 0;
            }
            char buf[MEWM_PATTERN_FMT_LEN + 1];
            // The format is ours: only "%04d", "%02d" and "%%" conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            Cos_Vsnprintf(buf, sizeof(buf), pstInst->acPatternFmt, v[0], v[1], v[2], v[3], v[4], v[5]);
#pragma GCC diagnostic pop
            MewmCopyText(rest, cap, buf);
            break;
        }
        default:  // kind 0, and any kind the setter was given that has no format of its own
            Cos_Vsnprintf(rest, cap, "%4d-%02d-%02d %02d:%02d:%02d", t.usYear, t.usMonth, t.usDay, t.usHour,
                          t.usMinute, t.usSecond);
            break;
    }
}

}  // namespace

stru_MEWM_INST *Mewm_Init() {
    auto *pstInst = static_cast<stru_MEWM_INST *>(COS_MALLOCCLR(sizeof(stru_MEWM_INST)));
    if (pstInst == nullptr) {
        return nullptr;
    }
    pstInst->pucUsrText = static_cast<char *>(COS_MALLOCCLR(MEWM_USR_TEXT_LEN));
    if (pstInst->pucUsrText == nullptr) {
        COS_FREE(pstInst);
        return nullptr;
    }
    pstInst->ucTimeKind = EN_MEWM_TIME_YMD;
    pstInst->ucTimePos = EN_MEWM_POS_TOP_LEFT;
    pstInst->ucUsrPos = EN_MEWM_POS_NONE;
    std::fill(std::begin(pstInst->aucFieldKinds), std::end(pstInst->aucFieldKinds), EN_MEWM_FIELD_UNUSED);
    pstInst->uiYearDigits = 4;
    pstInst->uiCheck = MEWM_CHECK_WORD;
    MewmCopyText(pstInst->pucUsrText, MEWM_USR_TEXT_LEN, kDefaultUsrText);
    return pstInst;
}

uint32_t Mewm_SetTimePosition(stru_MEWM_INST *pstInst, const char *pucPrefix, uint8_t ucKind, uint8_t ucPos) {
    if (!MewmValid(pstInst)) {
        return COS_ERR;
    }
    pstInst->ucTimeKind = ucKind;
    pstInst->ucTimePos = ucPos;
    if (pucPrefix != nullptr) {
        MewmCopyText(pstInst->acPrefix, MEWM_PREFIX_LEN, pucPrefix);
    }
    MewmResolveClash(pstInst);
    return COS_OK;
}

uint32_t Mewm_SetTimePattern(stru_MEWM_INST *pstInst, const char *pucPattern, uint8_t ucPos) {
    if (!MewmValid(pstInst) || pucPattern == nullptr) {
        return COS_ERR;
    }
    const size_t len = strnlen(pucPattern, kMaxPatternLen + 1);
    if (len == 0 || len > kMaxPatternLen) {
        return COS_ERR;
    }
    MewmPattern parsed;
    if (!MewmParsePattern(std::string_view(pucPattern, len), &parsed)) {
        return COS_ERR;
    }
    pstInst->ucTimeKind = EN_MEWM_TIME_PATTERN;
    pstInst->ucTimePos = ucPos;
    std::memcpy(pstInst->acPatternFmt, parsed.fmt, sizeof(pstInst->acPatternFmt));
    std::copy(parsed.kinds.begin(), parsed.kinds.end(), pstInst->aucFieldKinds);
    pstInst->ucFieldCnt = static_cast<uint8_t>(parsed.count);
    pstInst->uiYearDigits = parsed.yearDigits;
    return COS_OK;
}

uint32_t Mewm_SetUsrText(stru_MEWM_INST *pstInst, const char *pucText, uint8_t ucPos) {
    if (!MewmValid(pstInst)) {
        return COS_ERR;
    }
    if (pucText == nullptr) {
        pstInst->ucUsrPos = EN_MEWM_POS_NONE;
        return COS_OK;
    }
    MewmCopyText(pstInst->pucUsrText, MEWM_USR_TEXT_LEN, pucText);
    pstInst->ucUsrPos = ucPos;
    MewmResolveClash(pstInst);
    return COS_OK;
}

uint32_t Mewm_GetUsrPatternString(stru_MEWM_INST *pstInst, unsigned char *pucLuma, uint32_t uiWidth,
                                  uint32_t uiHeight) {
    if (!MewmValid(pstInst) || pucLuma == nullptr || uiWidth == 0 || uiHeight == 0) {
        return COS_ERR;
    }
    pstInst->uiWidth = uiWidth;
    pstInst->uiHeight = uiHeight;
    const MewmPlane plane{pucLuma, uiWidth, uiHeight};
    const uint32_t s = MewmScale(uiWidth);
    MewmPoint at{};

    const std::string_view usrText(pstInst->pucUsrText);
    if (MewmCalcPosition(pstInst->ucUsrPos, usrText.size(), MEWM_BIG_W, MEWM_BIG_H, s, uiWidth, uiHeight, &at)) {
        MewmDrawBigText(plane, usrText, at, s);
    }

    stru_COS_SYSTIME now{};
    if (Cos_GetSysTime(&now) != COS_OK) {
        return COS_ERR;
    }
    MewmBuildTimeText(pstInst, now);
    const std::string_view timeText(pstInst->acText);

    if (uiWidth >= kBigFontMinWidth) {
        if (MewmCalcPosition(pstInst->ucTimePos, timeText.size(), MEWM_BIG_W, MEWM_BIG_H, s, uiWidth, uiHeight,
                             &at)) {
            MewmDrawBigText(plane, timeText, at, s);
        }
        return COS_OK;
    }
    if (!MewmCalcPosition(pstInst->ucTimePos, timeText.size(), kSmallCellW, kSmallCellH, 1, uiWidth, uiHeight,
                          &at)) {
        return COS_ERR;
    }
    MewmDarkenSmallBox(plane, timeText.size(), at);
    MewmDrawSmallText(plane, timeText, at);
    return COS_OK;
}

uint32_t Mewm_Destroy(stru_MEWM_INST *pstInst) {
    if (!MewmValid(pstInst)) {
        return COS_ERR;
    }
    pstInst->uiCheck = 0;  // a late call with the stale pointer finds no check word in a reused block
    COS_FREE(pstInst->pucUsrText);
    COS_FREE(pstInst);
    return COS_OK;
}
