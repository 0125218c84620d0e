// The pure parts of a slice download: the "idex" index block the slicer
// puts behind a slice's packets, the block map of the download cache (one
// byte per 8 KiB block of the slice file, kept in a ".flag" file) and the
// planning of the next range over held and missing blocks.
//
// Owns nothing and takes no lock: every function works on the bytes and
// records it is given; maps and flag-file images it makes are malloc'd and
// passed to the caller. Bytes from the cloud or from a cache file are
// checked against their own length before any is read.
#include <cstdlib>
#include <cstring>

#include "cbmd_cdown_int.h"
#include "cos_log.h"
#include "cos_types.h"

namespace {

constexpr const char *kTag = "idex";
constexpr uint32_t kFlagHead = 4;  // little-endian block count

uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool Held(const uint8_t *pucMap, uint32_t uiMapLen, uint32_t uiBlock) {
    return uiBlock < uiMapLen && pucMap[uiBlock] == CBMD_CDOWN_BLOCK_HELD;
}

// End of a block, held below 4 GiB: the last block of a file near that size
// ends at its last byte.
uint64_t BlockEnd(uint32_t uiBlock) {
    const uint64_t e = (static_cast<uint64_t>(uiBlock) + 1) * CBMD_CDOWN_BLOCK;
    return e > UINT32_MAX ? UINT32_MAX : e;
}

}  // namespace

uint32_t Cbmd_CDown_IdexHead(const uint8_t *pucHead, uint32_t uiLen, uint32_t *puiCount) {
    if (pucHead == nullptr || puiCount == nullptr || uiLen < CBMD_CDOWN_IDEX_HEAD) return COS_ERR;
    if (std::memcmp(pucHead, kTag, 4) != 0) {
        COS_LOG_ERR(CBMD_CDOWN_LOGSTR, "index tag err");
        return COS_ERR;
    }
    const uint32_t n = Be32(pucHead + 4);
    if (n > CBMD_CDOWN_IDEX_MAX) {
        COS_LOG_ERR(CBMD_CDOWN_LOGSTR, "index count[%u] too big", n);
        return COS_ERR;
    }
    *puiCount = n;
    return COS_OK;
}

uint32_t Cbmd_CDown_IdexParse(const uint8_t *pucBlock, uint32_t uiLen, stru_CBMD_CDOWN_INDX *pstOut, uint32_t uiCap,
                              uint32_t *puiCount) {
    uint32_t n = 0;
    if (pstOut == nullptr || Cbmd_CDown_IdexHead(pucBlock, uiLen, &n) != COS_OK) return COS_ERR;
    if (n > uiCap || static_cast<uint64_t>(n) * CBMD_CDOWN_IDEX_ENTRY > uiLen - CBMD_CDOWN_IDEX_HEAD) {
        COS_LOG_ERR(CBMD_CDOWN_LOGSTR, "index count[%u] cap[%u] len[%u]", n, uiCap, uiLen);
        return COS_ERR;
    }
    const uint8_t *p = pucBlock + CBMD_CDOWN_IDEX_HEAD;
    for (uint32_t i = 0; i < n; ++i, p += CBMD_CDOWN_IDEX_ENTRY) pstOut[i] = {Be32(p), Be32(p + 4), Be32(p + 8)};
    *puiCount = n;
    return COS_OK;
}

uint32_t Cbmd_CDown_FlagParse(const uint8_t *pucFile, uint32_t uiLen, uint32_t uiBlocks, uint8_t **ppucMap,
                              uint32_t *puiMapLen) {
    if (pucFile == nullptr || ppucMap == nullptr || puiMapLen == nullptr || uiLen < kFlagHead) return COS_ERR;
    const uint32_t n = static_cast<uint32_t>(pucFile[0]) | static_cast<uint32_t>(pucFile[1]) << 8 |
                       static_cast<uint32_t>(pucFile[2]) << 16 | static_cast<uint32_t>(pucFile[3]) << 24;
    if (n == 0 || n > CBMD_CDOWN_FLAG_MAX || uiLen - kFlagHead != n) {
        COS_LOG_ERR(CBMD_CDOWN_LOGSTR, "flag len[%u] file len[%u]", n, uiLen);
        return COS_ERR;
    }
    const uint32_t uiMapLen = n > uiBlocks ? n : uiBlocks;
    auto *map = static_cast<uint8_t *>(calloc(uiMapLen, 1));
    if (map == nullptr) return COS_ERR;
    std::memcpy(map, pucFile + kFlagHead, n);
    *ppucMap = map;
    *puiMapLen = uiMapLen;
    return COS_OK;
}

uint32_t Cbmd_CDown_FlagBuild(const uint8_t *pucMap, uint32_t uiMapLen, uint8_t **ppucFile, uint32_t *puiFileLen) {
    if (pucMap == nullptr || ppucFile == nullptr || puiFileLen == nullptr || uiMapLen == 0 ||
        uiMapLen > CBMD_CDOWN_FLAG_MAX)
        return COS_ERR;
    auto *f = static_cast<uint8_t *>(malloc(kFlagHead + uiMapLen));
    if (f == nullptr) return COS_ERR;
    for (uint32_t i = 0; i < kFlagHead; ++i) f[i] = static_cast<uint8_t>(uiMapLen >> (8 * i));
    std::memcpy(f + kFlagHead, pucMap, uiMapLen);
    *ppucFile = f;
    *puiFileLen = kFlagHead + uiMapLen;
    return COS_OK;
}

void Cbmd_CDown_MarkBlock(uint8_t *pucMap, uint32_t uiMapLen, uint32_t uiFileOffset, uint32_t uiRecvLen) {
    if (pucMap == nullptr || uiRecvLen < CBMD_CDOWN_BLOCK) return;
    const uint64_t uiEnd = static_cast<uint64_t>(uiFileOffset) + uiRecvLen;
    const uint64_t uiBlock = uiEnd / CBMD_CDOWN_BLOCK - 1;
    if (uiBlock < uiMapLen) pucMap[uiBlock] = CBMD_CDOWN_BLOCK_HELD;
}

uint32_t Cbmd_CDown_PlanRange(uint32_t uiStrPos, uint32_t uiEndPos, uint32_t bFirst, const uint8_t *pucMap,
                              uint32_t uiMapLen, uint32_t uiBuffered, stru_CBMD_CDOWN_RANGE *pstRange) {
    if (pstRange == nullptr || uiStrPos >= uiEndPos) return COS_ERR;
    const uint32_t s = uiStrPos;
    const uint32_t e = uiEndPos;
    stru_CBMD_CDOWN_RANGE r{};
    if (pucMap == nullptr || uiMapLen == 0) {
        r = {0, s, 0, e - s, e - s + uiBuffered};
        *pstRange = r;
        return COS_OK;
    }
    const uint32_t uiLast = (e - 1) / CBMD_CDOWN_BLOCK;  // block of the range's last byte
    uint32_t b = s / CBMD_CDOWN_BLOCK;
    const bool bHeld = Held(pucMap, uiMapLen, b);
    // Consecutive blocks of the same kind up to the end's block.
    while (b < uiLast && Held(pucMap, uiMapLen, b + 1) == bHeld) ++b;
    const uint64_t uiEnd = BlockEnd(b);
    const uint32_t uiUpTo = uiEnd < e ? static_cast<uint32_t>(uiEnd) : e;
    if (bHeld) {
        r = {1, s, 0, uiUpTo - s, uiUpTo - s + uiBuffered};
    } else {
        // A first range fetches its first block whole, for the cache; a
        // later one continues where the last ended (that block's earlier
        // bytes are already in the data file).
        const uint32_t uiOff = bFirst != 0 ? s - s % CBMD_CDOWN_BLOCK : s;
        r = {0, uiOff, s - uiOff, static_cast<uint32_t>(uiEnd - uiOff), uiUpTo - s + uiBuffered};
    }
    *pstRange = r;
    return COS_OK;
}
