// Record data file format pieces shared by the writer, the reader and the
// repair: description texts, the media packet head, the index record and the
// trailer. No state, no locks; every parser checks lengths against the bytes
// it was given and never reads past them.
#include "cos_str.h"
#include <string_view>

#include "merd_data_int.h"

// Returns the text length plus its NUL, or 0 when formatting fails or the text is cut short. For
// example, type 1 at 1920x1080 gives "code_type=1;pixe_w=1920;pixe_h=1080;", which is 36
// characters, so the result is 37.
uint32_t Merd_DataFormatVideoDes(const struct_MEDT_VIDEO_DES &stDes, char *pucBuf, uint32_t uiSize) {
    int n = Cos_Vsnprintf(pucBuf, uiSize, "code_type=%u;pixe_w=%u;pixe_h=%u;", stDes.uiVideoType, stDes.uiWidth,
                     stDes.uiHeight);
    // A count equal to or greater than the size means the text was truncated, so it is refused
    // rather than stored half-written.
    return n < 0 || static_cast<uint32_t>(n) >= uiSize ? 0 : static_cast<uint32_t>(n) + 1;
}

uint32_t Merd_DataFormatAudioDes(const struct_MEDT_AUDIO_DES &stDes, char *pucBuf, uint32_t uiSize) {
    int n = Cos_Vsnprintf(pucBuf, uiSize, "code_type=%u;sample=%u;channel=%u;depth=%u;", stDes.uiAudioType,
                     stDes.uiSampleRate, stDes.uiChannel, stDes.uiDepth);
    return n < 0 || static_cast<uint32_t>(n) >= uiSize ? 0 : static_cast<uint32_t>(n) + 1;
}

namespace {

// Value of "key=" in "k=v;k=v;" text, decimal digits only (at most 10);
// false when the key is missing or carries no digits.
bool FindValue(std::string_view text, std::string_view key, uint32_t *puiValue) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(pos, end - pos);
        // The item must start with the key and be longer than it, so "code_type=" with nothing
        // after it never matches.
        if (item.size() > key.size() && item.substr(0, key.size()) == key) {
            uint64_t v = 0;
            size_t digits = 0;
            for (char c : item.substr(key.size())) {
                // Digits stop at the first non-digit or after ten. Ten digits can reach
                // 9,999,999,999, so the check against UINT32_MAX below is still needed.
                if (c < '0' || c > '9' || digits == 10) break;
                v = v * 10 + static_cast<uint64_t>(c - '0');
                digits++;
            }
            if (digits == 0 || v > UINT32_MAX) return false;
            *puiValue = static_cast<uint32_t>(v);
            return true;
        }
        // Moves past the ';'. An item without one ends the text, which makes pos exceed the size
        // and ends the loop.
        pos = end + 1;
    }
    return false;
}

}  // namespace

bool Merd_DataParseDes(uint8_t ucType, std::span<const uint8_t> body, struct_MEDT_AV_DES *pstDes) {
    // The text ends at its NUL or at the record's end, whichever comes first.
    std::string_view text(reinterpret_cast<const char *>(body.data()), body.size());
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    if (ucType == MERD_REC_VIDEO_DES) {
        struct_MEDT_VIDEO_DES &v = pstDes->stVideoDes;
        // Video keys are all optional: a missing one keeps the caller's value, and the record is
        // still accepted.
        FindValue(text, "code_type=", &v.uiVideoType);
        FindValue(text, "pixe_w=", &v.uiWidth);
        FindValue(text, "pixe_h=", &v.uiHeight);
        return true;
    }
    if (ucType == MERD_REC_AUDIO_DES) {
        // The audio fields are changed on a copy and stored only after "code_type=" is found, so a
        // refused record leaves the caller's description untouched.
        struct_MEDT_AUDIO_DES a = pstDes->stAudioDes;
        if (!FindValue(text, "code_type=", &a.uiAudioType)) return false;
        FindValue(text, "sample=", &a.uiSampleRate);
        FindValue(text, "channel=", &a.uiChannel);
        FindValue(text, "depth=", &a.uiDepth);
        pstDes->stAudioDes = a;
        return true;
    }
    return false;
}

bool Merd_DataParsePacket(std::span<const uint8_t> record, stru_MERD_PKT_VIEW *pstView) {
    if (record.size() < 8) return false;
    const uint8_t *p = record.data();
    stru_MERD_PKT_VIEW v{};
    v.ucFlags = p[4];
    v.ucExt = p[5];
    v.usSeq = Merd_GetU16(p + 6);
    v.uiHeadLen = 8;
    // The extension flag's low four bits count the 4-byte words that follow the 8-byte head. 0x81
    // announces one word, the description offset. More words are skipped through uiHeadLen.
    if (v.ucExt & 0x80) {
        // Extra words announced by the low bits; only the description offset is known.
        const uint32_t words = v.ucExt & 0x0F;
        if (words == 0 || record.size() < 8 + 4 * static_cast<size_t>(words)) return false;
        v.uiDesOffset = Merd_GetU32(p + 8);
        v.uiHeadLen += 4 * words;
    }
    // Only a first piece, which has FOLLOW clear, carries the 12 bytes of frame length and time
    // after the head.
    v.bFirst = (v.ucFlags & MERD_PKT_FOLLOW) == 0;
    if (v.bFirst) {
        if (record.size() < v.uiHeadLen + 12) return false;
        v.uiFrameLen = Merd_GetU32(p + v.uiHeadLen);
        v.uiTimeLow = Merd_GetU32(p + v.uiHeadLen + 4);
        v.uiTimeHigh = Merd_GetU32(p + v.uiHeadLen + 8);
        v.uiHeadLen += 12;
    }
    *pstView = v;
    return true;
}

// The caller must supply all 32 bytes; only the first 16 are checked or read.
bool Merd_DataParseTrailer(const uint8_t *pucTrailer, stru_MERD_TRAILER_VIEW *pstView) {
    if (pucTrailer[0] != MERD_REC_MAGIC || pucTrailer[1] != MERD_REC_TRAILER ||
        Merd_GetU16(pucTrailer + 2) != MERD_DATA_TRAILER_LEN - 4)
        return false;
    pstView->uiMediaLen = Merd_GetU32(pucTrailer + 4);
    pstView->uiVideoFrames = Merd_GetU32(pucTrailer + 8);
    pstView->uiAudioFrames = Merd_GetU32(pucTrailer + 12);
    return true;
}

uint32_t Merd_DataBuildIndex(const stru_MERD_INDEX_ENTRY *pstEntries, uint32_t uiCount, uint32_t uiMediaLen,
                             uint32_t uiVideoFrames, uint32_t uiAudioFrames, uint8_t *pucOut) {
    if (uiCount > MERD_DATA_INDEX_MAX) uiCount = MERD_DATA_INDEX_MAX;
    uint8_t *p = pucOut;
    p[0] = MERD_REC_MAGIC;
    p[1] = MERD_REC_INDEX;
    // 12 x 4095 = 49140, so the length still fits 16 bits after the clamp above.
    Merd_PutU16(p + 2, static_cast<uint16_t>(12 * uiCount));
    p += 4;
    for (uint32_t i = 0; i < uiCount; i++, p += 12) {
        Merd_PutU32(p, pstEntries[i].uiTimeLow);
        Merd_PutU32(p + 4, pstEntries[i].uiTimeHigh);
        Merd_PutU32(p + 8, static_cast<uint32_t>(pstEntries[i].iOffset));
    }
    // The trailer is zeroed first, so its bytes 16 to 31 are written as 0.
    memset(p, 0, MERD_DATA_TRAILER_LEN);
    p[0] = MERD_REC_MAGIC;
    p[1] = MERD_REC_TRAILER;
    Merd_PutU16(p + 2, MERD_DATA_TRAILER_LEN - 4);
    Merd_PutU32(p + 4, uiMediaLen);
    Merd_PutU32(p + 8, uiVideoFrames);
    Merd_PutU32(p + 12, uiAudioFrames);
    // Returns 4 + 12 x count + 32. For 10 entries that is 156 bytes.
    return static_cast<uint32_t>(p + MERD_DATA_TRAILER_LEN - pucOut);
}
