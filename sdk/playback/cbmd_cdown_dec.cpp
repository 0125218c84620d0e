// Downloaded packet decoding: the '$' media packets of a cloud slice file
// reassembled straight into frame reservations of the player's play caches,
// each frame committed with its time pair, losses detected by the per-medium
// sequence numbers.
//
// Packet (big-endian): '$', medium (0x00 video, 0x20 audio), u16 L (bytes
// after this field), flags (bits 7-6 position: 0x80 whole, 0x00 first, 0x40
// middle, 0xC0 last; bits 4-0 frame type, 1 key frame), extension byte
// (bit 7: four bytes follow the sequence), u16 sequence; a first packet then
// carries frame length, milliseconds part, seconds part; the rest is data.
//
// Owns: the decoder records, allocated on first need and kept in one list
// until Cbmd_Cdown_DecPackectDestroy, so a record pointer stays valid while
// the module lives; every entry checks magic and in-use flag. The list mutex
// is made once and kept for the process (a late caller never meets a deleted
// mutex); it guards the list and the taking, resetting and freeing of
// records. Decoding takes no lock: a record is driven by one data-slice
// record on one thread, which frees it only after its last decode (the play
// task's two-stage stop), so the per-packet path stays a head parse and a
// copy.
//
// Per medium a record is idle or assembling (a frame reservation is held).
// A loss cancels the reservation; video then drops frames until one of
// non-zero type starts. Audio frames are committed when the next audio
// frame starts. Nothing a packet says can make a write pass the reservation:
// lengths are checked against the packet and the frame before any copy.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cbmd_cdown_int.h"
#include "cos_log.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "fuzz/cbmd_cdown_dec_fuzz.h"
#include "medt_playcache.h"
#include "medt_types.h"

namespace {

constexpr uint32_t kMagic = 0x43445043;  // "CDPC"
constexpr uint32_t kPktHead = 8;         // '$', medium, L, flags, extension, sequence
constexpr uint32_t kExtLen = 4;
constexpr uint32_t kFrameHead = 12;      // frame length, milliseconds, seconds
constexpr uint8_t kFlagFollow = 0x40;    // not the first packet of a frame
constexpr uint8_t kFlagTypeMask = 0x1F;
constexpr uint8_t kExtPresent = 0x80;

uint32_t Be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// One medium's frame being assembled in its play-cache reservation.
struct stru_CDOWN_ASM {
    uint8_t ucAssembling;  // a reservation is held
    uint8_t ucType;        // frame type (video)
    uint8_t ucLost;        // video: drop frames until one of non-zero type
    uint16_t usSeq;        // sequence number of the last packet
    uint32_t uiTS;         // milliseconds part
    uint32_t uiTSB;        // seconds part
    uint32_t uiTotal;
    uint32_t uiRecv;
    uint8_t *pucFrame;
};

}  // namespace

struct stru_CBMD_CDOWN_DECPKT {
    uint32_t uiMagic;
    std::atomic<uint8_t> ucUsed;
    uint32_t uiLogCnt;  // losses and refusals of this record: the first and every 35th logged
    uint32_t uiMangeId;
    stru_MEDT_PLAY_CACHE *hVideoWrite;
    stru_MEDT_PLAY_CACHE *hAudioWrite;
    stru_CDOWN_ASM stV;
    stru_CDOWN_ASM stA;
};

namespace {

struct stru_CDOWN_DEC_MGR {
    std::atomic<uint8_t> ucInit{0};
    std::atomic<uint8_t> ucMutexMade{0};
    stru_COS_MUTEX hMutex{};
    std::vector<stru_CBMD_CDOWN_DECPKT *> vecRec;  // under hMutex
};

stru_CDOWN_DEC_MGR g_stDec;

bool RecOk(const stru_CBMD_CDOWN_DECPKT *r) {
    return r != nullptr && r->uiMagic == kMagic && r->ucUsed.load(std::memory_order_acquire) != 0;
}

// Only records of the list are touched: a pointer from elsewhere is refused
// before its bytes are read.
bool Known(const stru_CBMD_CDOWN_DECPKT *r) {
    for (const stru_CBMD_CDOWN_DECPKT *p : g_stDec.vecRec)
        if (p == r) return RecOk(r);
    return false;
}

// A lossy stream repeats its faults packet after packet: per record, the
// first and then every 35th line is written.
bool LogPass(stru_CBMD_CDOWN_DECPKT *r) { return r->uiLogCnt++ % COS_LOG_FILTER_EVERY == 0; }
#define LOG_LOSS(r, ...)                                                              \
    do {                                                                              \
        if (LogPass(r)) COS_LOG_WARN(CBMD_CDOWN_DEC_LOGSTR, __VA_ARGS__);             \
    } while (0)

void Cancel(stru_CBMD_CDOWN_DECPKT *r, bool bVideo) {
    stru_CDOWN_ASM &a = bVideo ? r->stV : r->stA;
    if (a.ucAssembling == 0) return;
    if (bVideo) {
        Medt_VPlay_CancelFrameBuff(r->hVideoWrite);
        a.ucLost = 1;
    } else {
        Medt_Aplay_CancelFrameBuff(r->hAudioWrite);
    }
    a.ucAssembling = 0;
    a.pucFrame = nullptr;
}

void Commit(stru_CBMD_CDOWN_DECPKT *r, bool bVideo) {
    stru_CDOWN_ASM &a = bVideo ? r->stV : r->stA;
    const uint32_t ret = bVideo ? Medt_Vplay_SetFrameInfo(r->hVideoWrite, a.ucType, a.uiTSB, a.uiTS, a.uiTotal)
                                : Medt_Aplay_SetFrameInfo(r->hAudioWrite, a.uiTSB, a.uiTS, a.uiTotal);
    a.ucAssembling = 0;
    a.pucFrame = nullptr;
    if (ret != COS_OK) {
        LOG_LOSS(r, "task[%p] commit refused, video[%d]",
                       static_cast<void *>(r), bVideo ? 1 : 0);
        if (bVideo) a.ucLost = 1;
    }
}

// A packet that cannot be read whole counts as lost: its frame goes too.
int32_t DropShort(stru_CBMD_CDOWN_DECPKT *r, bool bVideo, uint32_t uiL) {
    LOG_LOSS(r, "task[%p] short packet L[%u] video[%d]",
                   static_cast<void *>(r), uiL, bVideo ? 1 : 0);
    Cancel(r, bVideo);
    if (bVideo) r->stV.ucLost = 1;
    return static_cast<int32_t>(uiL);
}

// Room for a new frame: 1 taken, 0 full for now, -1 refused for good (the
// frame is then dropped), -2 a broken write handle.
int32_t Reserve(stru_CBMD_CDOWN_DECPKT *r, bool bVideo) {
    stru_CDOWN_ASM &a = bVideo ? r->stV : r->stA;
    uint32_t uiErr = 0;
    a.pucFrame = bVideo ? Medt_VPlay_GetFrameBuff(r->hVideoWrite, a.uiTotal, &uiErr)
                        : Medt_APlay_GetFrameBuff(r->hAudioWrite, a.uiTotal, &uiErr);
    if (a.pucFrame != nullptr) return 1;
    if (uiErr != EN_MEDT_PLAY_ERR_NOROOM) {
        COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "task[%p] get frame buff err[%u] video[%d]", static_cast<void *>(r), uiErr,
                    bVideo ? 1 : 0);
        return -2;
    }
    // 1002 is both "full for now" and "can never fit": the largest frame
    // tells them apart, so a frame no reader can ever make room for is not
    // waited for forever.
    uint32_t uiMax = 0;
    const uint32_t q = bVideo ? Medt_VPlay_GetMaxFrameLen(r->hVideoWrite, &uiMax)
                              : Medt_APlay_GetMaxFrameLen(r->hAudioWrite, &uiMax);
    if (q == COS_OK && uiMax != 0 && a.uiTotal <= uiMax) {
        LOG_LOSS(r, "task[%p] no space", static_cast<void *>(r));
        return 0;
    }
    LOG_LOSS(r,
                   "task[%p] frame len[%u] never fits, max[%u] video[%d], dropped", static_cast<void *>(r), a.uiTotal,
                   uiMax, bVideo ? 1 : 0);
    return -1;
}

// Data of a frame behind what is assembled; commits a whole video frame.
void Append(stru_CBMD_CDOWN_DECPKT *r, bool bVideo, const uint8_t *pucData, uint32_t uiLen) {
    stru_CDOWN_ASM &a = bVideo ? r->stV : r->stA;
    if (static_cast<uint64_t>(a.uiRecv) + uiLen > a.uiTotal) {
        LOG_LOSS(r, "task[%p] frame overflow [%u+%u>%u] video[%d]",
                       static_cast<void *>(r), a.uiRecv, uiLen, a.uiTotal, bVideo ? 1 : 0);
        Cancel(r, bVideo);
        return;
    }
    std::memcpy(a.pucFrame + a.uiRecv, pucData, uiLen);
    a.uiRecv += uiLen;
    if (bVideo && a.uiRecv == a.uiTotal) Commit(r, true);
}

int32_t FirstPacket(stru_CBMD_CDOWN_DECPKT *r, bool bVideo, const uint8_t *p, uint32_t uiLen, uint32_t uiHead,
                    uint32_t uiL) {
    stru_CDOWN_ASM &a = bVideo ? r->stV : r->stA;
    if (uiLen < uiHead + kFrameHead) return DropShort(r, bVideo, uiL);
    const uint8_t ucType = p[4] & kFlagTypeMask;
    if (bVideo) {
        Cancel(r, true);
        a.ucType = ucType;
        if (a.ucLost != 0 && ucType == 0) return static_cast<int32_t>(uiL);
        a.ucLost = 0;
    } else if (a.ucAssembling != 0) {
        // Audio frames are committed when the next one starts.
        if (a.uiRecv == a.uiTotal)
            Commit(r, false);
        else
            Cancel(r, false);
    }
    const uint8_t *f = p + uiHead;
    a.uiTotal = Be32(f);
    a.uiTS = Be32(f + 4);
    a.uiTSB = Be32(f + 8);
    a.uiRecv = 0;
    const uint32_t uiData = uiLen - uiHead - kFrameHead;
    if (a.uiTotal == 0 || uiData > a.uiTotal) {
        LOG_LOSS(r, "task[%p] frame len[%u] data[%u] video[%d]",
                       static_cast<void *>(r), a.uiTotal, uiData, bVideo ? 1 : 0);
        if (bVideo) a.ucLost = 1;
        return static_cast<int32_t>(uiL);
    }
    const int32_t iRoom = Reserve(r, bVideo);
    if (iRoom == 0) return 0;
    if (iRoom == -2) return -1;
    if (iRoom < 0) {
        if (bVideo) a.ucLost = 1;
        return static_cast<int32_t>(uiL);
    }
    a.ucAssembling = 1;
    a.usSeq = static_cast<uint16_t>(Be16(p + 6));
    Append(r, bVideo, f + kFrameHead, uiData);
    return static_cast<int32_t>(uiL);
}

int32_t NextPacket(stru_CBMD_CDOWN_DECPKT *r, bool bVideo, const uint8_t *p, uint32_t uiLen, uint32_t uiHead,
                   uint32_t uiL) {
    stru_CDOWN_ASM &a = bVideo ? r->stV : r->stA;
    if (uiLen < uiHead) return DropShort(r, bVideo, uiL);
    // A fragment belongs only to a frame being assembled: one whose start
    // was lost, dropped or refused is dropped with it.
    if (a.ucAssembling == 0) return static_cast<int32_t>(uiL);
    const uint16_t usSeq = static_cast<uint16_t>(Be16(p + 6));
    if (usSeq != static_cast<uint16_t>(a.usSeq + 1)) {
        LOG_LOSS(r, "task[%p] seq[%u] after [%u] video[%d]",
                       static_cast<void *>(r), usSeq, a.usSeq, bVideo ? 1 : 0);
        Cancel(r, bVideo);
        return static_cast<int32_t>(uiL);
    }
    a.usSeq = usSeq;
    Append(r, bVideo, p + uiHead, uiLen - uiHead);
    return static_cast<int32_t>(uiL);
}

int32_t Decode(stru_CBMD_CDOWN_DECPKT *r, const uint8_t *p, uint32_t uiLen) {
    if (!RecOk(r) || p == nullptr || uiLen == 0) {
        COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "task[%p] in parm", static_cast<void *>(r));
        return -1;
    }
    if (p[0] != '$') {
        COS_LOG_FILTER(CBMD_CDOWN_DEC_LOGSTR, EN_COS_LOG_LVL_ERR, "task[%p] pucInBuf[0][%d]", static_cast<void *>(r),
                       p[0]);
        return -1;
    }
    const uint32_t uiL = uiLen >= 4 ? Be16(p + 2) : 0;
    // L of 0 would read as "no room": such a packet is malformed.
    if (uiLen < 4 || uiL == 0 || uiL + 4 != uiLen) {
        COS_LOG_FILTER(CBMD_CDOWN_DEC_LOGSTR, EN_COS_LOG_LVL_ERR, "task[%p] usPackectLen[%d],uiBufLen[%d]",
                       static_cast<void *>(r), static_cast<int>(uiL), static_cast<int>(uiLen));
        return -1;
    }
    const bool bVideo = p[1] == CBMD_CDOWN_PKT_VIDEO;
    if (!bVideo && p[1] != CBMD_CDOWN_PKT_AUDIO) {
        // Not a medium of ours: consumed, so that the stream goes on.
        LOG_LOSS(r, "task[%p] medium[0x%02x] dropped",
                       static_cast<void *>(r), p[1]);
        return static_cast<int32_t>(uiL);
    }
    if ((bVideo ? r->hVideoWrite : r->hAudioWrite) == nullptr) {
        COS_LOG_FILTER(CBMD_CDOWN_DEC_LOGSTR, EN_COS_LOG_LVL_ERR, "task[%p] in parm", static_cast<void *>(r));
        return -1;
    }
    if (uiLen < kPktHead) return DropShort(r, bVideo, uiL);
    const uint32_t uiHead = kPktHead + ((p[5] & kExtPresent) != 0 ? kExtLen : 0);
    return (p[4] & kFlagFollow) == 0 ? FirstPacket(r, bVideo, p, uiLen, uiHead, uiL)
                                     : NextPacket(r, bVideo, p, uiLen, uiHead, uiL);
}

void ClearAsm(stru_CBMD_CDOWN_DECPKT *r) {
    r->stV = stru_CDOWN_ASM{};
    r->stA = stru_CDOWN_ASM{};
}

void DeleteHandles(stru_CBMD_CDOWN_DECPKT *r) {
    if (r->hVideoWrite != nullptr) Medt_VPlay_deleteWriteHandle(r->hVideoWrite);
    if (r->hAudioWrite != nullptr) Medt_APlay_deleteWriteHandle(r->hAudioWrite);
    r->hVideoWrite = nullptr;
    r->hAudioWrite = nullptr;
}

bool Ready() {
    if (g_stDec.ucInit.load() != 0) return true;
    COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "not init");
    return false;
}

}  // namespace

uint32_t Cbmd_Cdown_DecPackectInit() {
    if (g_stDec.ucInit.load() != 0) return COS_OK;
    if (g_stDec.ucMutexMade.load() == 0) {
        const uint32_t ret = Cos_MutexCreate(&g_stDec.hMutex);
        if (ret != COS_OK) {
            COS_LOG_CALLERR(CBMD_CDOWN_DEC_LOGSTR, "Cos_MutexCreate", ret);
            return COS_ERR;
        }
        g_stDec.ucMutexMade.store(1);
    }
    {
        CosLockGuard lock(&g_stDec.hMutex);
        g_stDec.vecRec.clear();
    }
    g_stDec.ucInit.store(1);
    COS_LOG_INFO(CBMD_CDOWN_DEC_LOGSTR, "init ok");
    return COS_OK;
}

uint32_t Cbmd_Cdown_DecPackectDestroy() {
    if (g_stDec.ucInit.load() == 0) return COS_OK;
    CosLockGuard lock(&g_stDec.hMutex);
    g_stDec.ucInit.store(0);
    for (stru_CBMD_CDOWN_DECPKT *r : g_stDec.vecRec) {
        if (r->ucUsed != 0) {
            COS_LOG_WARN(CBMD_CDOWN_DEC_LOGSTR, "free one node may in used");
            DeleteHandles(r);
        }
        r->uiMagic = 0;
        delete r;
    }
    g_stDec.vecRec.clear();
    g_stDec.vecRec.shrink_to_fit();
    COS_LOG_INFO(CBMD_CDOWN_DEC_LOGSTR, "destory ok");
    return COS_OK;
}

stru_CBMD_CDOWN_DECPKT *Cbmd_CDown_DecPktAlloc(uint32_t uiMangeId, const struct_MEDT_AV_DES *pstDes) {
    COS_CHECK_PTR_NULL(CBMD_CDOWN_DEC_LOGSTR, pstDes);
    if (!Ready()) return nullptr;
    const struct_MEDT_AUDIO_DES &ad = pstDes->stAudioDes;
    const struct_MEDT_VIDEO_DES &vd = pstDes->stVideoDes;
    stru_MEDT_PLAY_CACHE *hAudio = nullptr;
    stru_MEDT_PLAY_CACHE *hVideo = nullptr;
    if (ad.uiAudioType != 0) {
        hAudio = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uiMangeId, MEDT_PLAY_STREAM_TYPE_RECORD,
                                              ad.uiAudioType, ad.uiSampleRate, ad.uiChannel, ad.uiDepth);
        if (hAudio == nullptr) {
            COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "create audio write handle faile");
            return nullptr;
        }
    }
    if (vd.uiVideoType != 0) {
        hVideo = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uiMangeId, MEDT_PLAY_STREAM_TYPE_RECORD,
                                              vd.uiVideoType, vd.uiHeight, vd.uiWidth);
        if (hVideo == nullptr) {
            COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "create video write handle faile");
            if (hAudio != nullptr) Medt_APlay_deleteWriteHandle(hAudio);
            return nullptr;
        }
    }
    if (hAudio == nullptr && hVideo == nullptr) {
        COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "create data write handle faile");
        return nullptr;
    }
    stru_CBMD_CDOWN_DECPKT *r = nullptr;
    {
        CosLockGuard lock(&g_stDec.hMutex);
        for (stru_CBMD_CDOWN_DECPKT *p : g_stDec.vecRec) {
            if (p->ucUsed == 0) {
                r = p;
                break;
            }
        }
        if (r == nullptr) {
            r = new (std::nothrow) stru_CBMD_CDOWN_DECPKT{};
            if (r != nullptr) {
                try {
                    g_stDec.vecRec.push_back(r);
                } catch (const std::bad_alloc &) {
                    delete r;
                    r = nullptr;
                }
            }
        }
        if (r != nullptr) {
            r->uiMagic = kMagic;
            r->uiMangeId = uiMangeId;
            r->hVideoWrite = hVideo;
            r->hAudioWrite = hAudio;
            r->uiLogCnt = 0;
            ClearAsm(r);
            r->ucUsed.store(1, std::memory_order_release);
        }
    }
    if (r == nullptr) {
        COS_LOG_ERR(CBMD_CDOWN_DEC_LOGSTR, "malloc fail");
        if (hVideo != nullptr) Medt_VPlay_deleteWriteHandle(hVideo);
        if (hAudio != nullptr) Medt_APlay_deleteWriteHandle(hAudio);
        return nullptr;
    }
    COS_LOG_INFO(CBMD_CDOWN_DEC_LOGSTR, "task[%p] create", static_cast<void *>(r));
    return r;
}

uint32_t Cbmd_CDown_ReSetDes(stru_CBMD_CDOWN_DECPKT *pstDecPkt, const struct_MEDT_AV_DES *pstDes) {
    if (pstDecPkt == nullptr || pstDes == nullptr || !Ready()) return COS_ERR;
    CosLockGuard lock(&g_stDec.hMutex);
    if (!Known(pstDecPkt)) return COS_ERR;
    COS_LOG_INFO(CBMD_CDOWN_DEC_LOGSTR, "task[%p] reset", static_cast<void *>(pstDecPkt));
    const struct_MEDT_VIDEO_DES &vd = pstDes->stVideoDes;
    const struct_MEDT_AUDIO_DES &ad = pstDes->stAudioDes;
    if (pstDecPkt->hVideoWrite != nullptr)
        Medt_VPlay_ResetParameter(pstDecPkt->hVideoWrite, vd.uiVideoType, vd.uiHeight, vd.uiWidth);
    if (pstDecPkt->hAudioWrite != nullptr)
        Medt_APlay_ResetReadParMeter(pstDecPkt->hAudioWrite, ad.uiAudioType, ad.uiSampleRate, ad.uiChannel,
                                     ad.uiDepth);
    return COS_OK;
}

int32_t Cbmd_CDown_DecPktReset(stru_CBMD_CDOWN_DECPKT *pstDecPkt) {
    if (!Ready()) return -1;
    CosLockGuard lock(&g_stDec.hMutex);
    if (!Known(pstDecPkt)) return -1;
    // Resetting a write handle drops its reservation; a seek starts at a
    // key frame, so no loss is carried over.
    if (pstDecPkt->hAudioWrite != nullptr) Medt_APlay_ResetWriteHandle(pstDecPkt->hAudioWrite);
    if (pstDecPkt->hVideoWrite != nullptr) Medt_VPlay_ResetWriteHandle(pstDecPkt->hVideoWrite);
    ClearAsm(pstDecPkt);
    return 0;
}

int32_t Cbmd_CDown_DecPktFree(stru_CBMD_CDOWN_DECPKT *pstDecPkt) {
    if (!Ready()) return -1;
    CosLockGuard lock(&g_stDec.hMutex);
    if (!Known(pstDecPkt)) return -1;
    DeleteHandles(pstDecPkt);
    ClearAsm(pstDecPkt);
    pstDecPkt->ucUsed.store(0, std::memory_order_release);
    return 0;
}

int32_t Cbmd_CDown_DecPkt(stru_CBMD_CDOWN_DECPKT *pstDecPkt, const uint8_t *pucInBuf, uint32_t uiBufLen) {
    if (g_stDec.ucInit.load(std::memory_order_acquire) == 0) {
        COS_LOG_FILTER(CBMD_CDOWN_DEC_LOGSTR, EN_COS_LOG_LVL_ERR, "not init");
        return -1;
    }
    return Decode(pstDecPkt, pucInBuf, uiBufLen);
}

int32_t Cbmd_CDown_DecBuf(stru_CBMD_CDOWN_DECPKT *pstDecPkt, uint8_t *pucBuf, uint32_t *puiDataLen,
                          uint32_t *puiSkipLen, uint32_t *puiLeftLen) {
    if (pucBuf == nullptr || puiDataLen == nullptr || puiSkipLen == nullptr || puiLeftLen == nullptr) return -1;
    uint32_t uiLen = *puiDataLen;
    uint32_t uiPos = 0;
    // Bytes fetched only to complete a cached block.
    const uint32_t uiSkip = std::min(*puiSkipLen, uiLen);
    *puiSkipLen -= uiSkip;
    uiPos = uiSkip;
    // Bytes past the range belong to no packet of it.
    if (uiLen - uiPos > *puiLeftLen) uiLen = uiPos + *puiLeftLen;
    int32_t iRet = 0;
    while (uiLen - uiPos >= 4) {
        const uint8_t *p = pucBuf + uiPos;
        const uint32_t uiL = Be16(p + 2);
        if (p[0] != '$' || (p[1] != CBMD_CDOWN_PKT_VIDEO && p[1] != CBMD_CDOWN_PKT_AUDIO) || uiL < 4 ||
            uiL > CBMD_CDOWN_PKT_MAXL) {
            ++uiPos;  // resynchronise on the next '$'
            continue;
        }
        if (uiLen - uiPos < uiL + 4) break;  // waits for the rest
        const int32_t r = Cbmd_CDown_DecPkt(pstDecPkt, p, uiL + 4);
        if (r < 0) {
            iRet = -1;
            break;
        }
        if (r == 0) {
            iRet = 1;
            break;
        }
        uiPos += uiL + 4;
    }
    *puiLeftLen -= uiPos - uiSkip;
    const uint32_t uiRest = uiLen - uiPos;
    if (uiRest != 0 && uiPos != 0) std::memmove(pucBuf, pucBuf + uiPos, uiRest);
    *puiDataLen = uiRest;
    return iRet;
}

// ------------------------------------------------------------ fuzz entry

void Cbmd_CDown_DecFuzzEnd() {
    Cbmd_Cdown_DecPackectDestroy();
    Medt_VideoPlayCache_Destroyed();
    Medt_AudioPlayCache_Destroyed();
}

int32_t Cbmd_CDown_DecFuzzOne(const uint8_t *pucData, size_t size) {
    // Input: packets, each preceded by a big-endian u16 of the length given
    // to the decoder (any value, so lengths that disagree are reached too),
    // then the same bytes through the buffer scan, the index parser and
    // the block-map reader.
    if (Medt_VideoPlayCache_Init() != COS_OK || Medt_AudioPlayCache_Init() != COS_OK ||
        Cbmd_Cdown_DecPackectInit() != COS_OK)
        return 0;
    struct_MEDT_AV_DES des{};
    des.stVideoDes = {MEDT_VIDEO_H264_NALU, 320, 240};
    des.stAudioDes = {MEDT_AUDIO_AAC, 16000, 1, 16};
    constexpr uint32_t kFuzzPlayer = 0x7F00F022;
    stru_CBMD_CDOWN_DECPKT *r = Cbmd_CDown_DecPktAlloc(kFuzzPlayer, &des);
    if (r == nullptr) return 0;
    stru_MEDT_PLAY_READ_HANDLE *rv = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kFuzzPlayer);
    stru_MEDT_PLAY_READ_HANDLE *ra = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kFuzzPlayer);
    int32_t accepted = 0;
    for (size_t i = 0; i + 2 <= size;) {
        const uint32_t n = std::min<uint32_t>(Be16(pucData + i), static_cast<uint32_t>(size - i - 2));
        const std::vector<uint8_t> pkt(pucData + i + 2, pucData + i + 2 + n);  // exact size: overreads are seen
        if (Cbmd_CDown_DecPkt(r, pkt.empty() ? nullptr : pkt.data(), n) > 0) ++accepted;
        i += 2 + n;
        // A reader that keeps up, so "no room" does not end the run early.
        uint8_t *f = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
        if (rv != nullptr) Medt_VPlay_ReadFrame(rv, &f, &len, &t1, &t2, &type, &fill, &err);
        if (ra != nullptr) Medt_APlay_ReadFrame(ra, &f, &len, &t1, &t2, &fill, &err);
    }
    std::vector<uint8_t> buf(pucData, pucData + size);
    uint32_t uiDataLen = static_cast<uint32_t>(std::min<size_t>(size, 4096));
    uint32_t uiSkip = size > 0 ? pucData[0] % 8 : 0;
    uint32_t uiLeft = uiDataLen;
    Cbmd_CDown_DecBuf(r, buf.data(), &uiDataLen, &uiSkip, &uiLeft);
    if (rv != nullptr) Medt_VPlay_DeleteReadHandle(rv);
    if (ra != nullptr) Medt_APlay_DeleteReadHandle(ra);
    Cbmd_CDown_DecPktFree(r);
    std::vector<stru_CBMD_CDOWN_INDX> ent(CBMD_CDOWN_IDEX_MAX);
    uint32_t cnt = 0;
    const uint32_t n32 = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    if (Cbmd_CDown_IdexParse(pucData, n32, ent.data(), CBMD_CDOWN_IDEX_MAX, &cnt) == 0) ++accepted;
    uint8_t *map = nullptr;
    uint32_t mapLen = 0;
    if (Cbmd_CDown_FlagParse(pucData, n32, 16, &map, &mapLen) == 0) {
        ++accepted;
        free(map);
    }
    return accepted;
}
