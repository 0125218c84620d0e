// Video stream cache, write side: cache entries, write channels and frame
// packing into pool nodes. Contract and locks: medt_vstream.h; node hand-off:
// medt_int.h. Every write runs under its channel's writer mutex, which only
// the producer, the reset for a first reader, close and destroy take, so the
// producer never waits for a reader.
#include <algorithm>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_vencode.h"
#include "medt_vraw.h"
#include "medt_vstream_int.h"

namespace {

constexpr uint32_t kPoolGrow = 100;            // nodes added when the pool runs dry
constexpr uint32_t kOpenSize = 438;             // nodes, before the first parameters
constexpr uint32_t kMinSize = 200;              // nodes
constexpr uint32_t kWriteLogEvery = 3002;       // frames between two progress lines
constexpr uint32_t kMaxNal = 31;                // units per frame
constexpr uint32_t kScanI = 80;                 // bytes searched for start codes in an I-frame
constexpr uint32_t kScanP = 40;
constexpr uint32_t kRebaseFrames = 1999;        // frames between two re-bases on the wall clock
constexpr uint32_t kRebaseWaitCnt = 25;         // frame count restarted at while a day switch waits
constexpr uint32_t kJumpMs = 1000;
constexpr uint32_t kBackGapMs = 50;
constexpr uint32_t kTwoForceAbove = 40;         // passes before a side list's holds are forced off
// Nodes one write releases from the head at most (while under the hard
// size): a quarter more than the running mean of a frame's nodes, so the
// trim outpaces the writer while the release of a GOP that left the window
// is spread over nearly the whole next GOP (two frames' worth made the
// frames right after a key frame a third slower than the later ones), but
// never less than this floor. Key frames, the heaviest writes, release
// nothing while under the hard size.
constexpr uint32_t kTrimNum = 5;
constexpr uint32_t kTrimDen = 4;
constexpr uint32_t kTrimMinNodes = 8;
constexpr uint32_t kMeanShift = 3;              // running mean weighs a new frame 1/8
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

stru_MEDT_VMNG g_stMng;

const stru_MEDT_TWOCFG kTwoCfg{kTwoForceAbove, 0, Medt_Vstream_ResetUsedFlag, true};

// One unit to pack: with a start code it is written as 00 00 00 01 + bytes.
struct stru_SEG {
    const uint8_t *pucData;
    uint32_t uiLen;
    bool bStartCode;
};

inline uint32_t NodesFor(uint32_t uiBytes) { return (uiBytes + MEDT_VNODE_PAYLOAD - 1) / MEDT_VNODE_PAYLOAD; }

void ComputeSizes(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    stru_MEDT_VPARAM &stParam = Medt_VCurParam(pstChannel);
    uint64_t ullUsual = static_cast<uint64_t>(pstChannel->ucQuality) * stParam.uiWidth.load() *
                        stParam.uiHeight.load() / MEDT_VNODE_PAYLOAD;
    uint64_t ullHard = ullUsual * 3;
    if (Cos_GetDeviceAbility() == EN_COS_DEVICE_ABILITY_HIGH) ullHard /= 2;
    pstChannel->uiUsualSize = static_cast<uint32_t>(std::max<uint64_t>(ullUsual, kMinSize));
    pstChannel->uiHardSize = static_cast<uint32_t>(std::max<uint64_t>(ullHard, kMinSize));
}

// Lock A held.
stru_MEDT_VCACHE *Medt_VStream_GetCache(int32_t iCamera, int32_t iStream) {
    stru_COS_LIST_ITER stIter{};
    for (auto *pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopHead(&g_stMng.stCacheList, &stIter));
         pstCache != nullptr;
         pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopNext(&g_stMng.stCacheList, &stIter))) {
        if (pstCache->iCamera == iCamera && pstCache->iStream == iStream) return pstCache;
    }
    void *pvMem = COS_MALLOCCLR(sizeof(stru_MEDT_VCACHE));
    if (pvMem == nullptr) return nullptr;
    auto *pstCache = new (pvMem) stru_MEDT_VCACHE{};
    pstCache->iCamera = iCamera;
    pstCache->iStream = iStream;
    pstCache->pstSelf = pstCache;
    Cos_list_NodeInit(&pstCache->stNode, pstCache);
    Cos_List_NodeAddTail(&g_stMng.stCacheList, &pstCache->stNode);
    return pstCache;
}

stru_MEDT_VCACHE *FindCacheLocked(int32_t iCamera, int32_t iStream) {
    stru_COS_LIST_ITER stIter{};
    for (auto *pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopHead(&g_stMng.stCacheList, &stIter));
         pstCache != nullptr;
         pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopNext(&g_stMng.stCacheList, &stIter))) {
        if (pstCache->iCamera == iCamera && pstCache->iStream == iStream) return pstCache;
    }
    return nullptr;
}

// Writer mutex held: fields of a channel that starts open.
void StartChannel(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiVideoType) {
    pstChannel->ucNeedIFrame.store(1);
    pstChannel->ucRlsPending.store(0);
    pstChannel->ucQuality = 1;
    pstChannel->ucIFrameAsked.store(1);
    pstChannel->usReadCnt.store(0);
    pstChannel->usWriteCnt = 0;
    pstChannel->usSeq = 0;
    pstChannel->uiSrcType.store(0);
    for (auto &stParam : pstChannel->astParam) {
        stParam.uiVideoType.store(0);
        stParam.uiWidth.store(0);
        stParam.uiHeight.store(0);
    }
    pstChannel->astParam[0].uiVideoType.store(uiVideoType);
    pstChannel->ucParamIdx.store(0);
    pstChannel->ucParamSized = 0;
    pstChannel->usCopyReadCnt.store(0);
    pstChannel->ucCopyWanted.store(1);
    pstChannel->usOfferCnt.store(0);
    pstChannel->uiCopyLen.store(0);
    pstChannel->uiCopyStamp = 0;
    pstChannel->stTs = stru_MEDT_TSTATE{};
    pstChannel->ucOpen.store(1);
}

stru_MEDT_VWRITE_CHANNEL *NewChannel(stru_MEDT_VCACHE *pstCache) {
    stru_MEDF_POOL *pstPool = Medf_VPool_Create(kPoolGrow);
    if (pstPool == nullptr) return nullptr;
    void *pvMem = COS_MALLOCCLR(sizeof(stru_MEDT_VWRITE_CHANNEL));
    if (pvMem == nullptr) {
        Medf_VPool_Destroy(pstPool);
        return nullptr;
    }
    auto *pstChannel = new (pvMem) stru_MEDT_VWRITE_CHANNEL{};
    if (!Medt_CreateMutexes(MEDT_LOGSTR, {&pstChannel->stWriteMutex, &pstChannel->stCopyMutex})) {
        pstChannel->~stru_MEDT_VWRITE_CHANNEL();
        COS_FREE(pvMem);
        Medf_VPool_Destroy(pstPool);
        return nullptr;
    }
    Medt_List_Init(&pstChannel->stList, pstPool);
    pstChannel->pstCache = pstCache;
    pstChannel->pstSelf = pstChannel;
    Cos_list_NodeInit(&pstChannel->stNode, pstChannel);
    Cos_List_NodeAddTail(&pstCache->stChanList, &pstChannel->stNode);
    return pstChannel;
}

void FreeChannel(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    {
        CosLockGuard stGuard(&pstChannel->stWriteMutex);
        Medt_List_ReleaseAll(&pstChannel->stList);
        Medt_List_FreeSide(&pstChannel->stList);
        Medf_VPool_Destroy(pstChannel->stList.pstPool);
        pstChannel->stList.pstPool = nullptr;
        pstChannel->pstSelf = nullptr;
    }
    COS_FREE(pstChannel->pucCopy);
    Cos_MutexDelete(&pstChannel->stCopyMutex);
    Cos_MutexDelete(&pstChannel->stWriteMutex);
    pstChannel->~stru_MEDT_VWRITE_CHANNEL();
    COS_FREE(pstChannel);
}

// Writer mutex held: drops what the last reader left behind.
void PendingRelease(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    if (pstChannel->ucRlsPending.load() == 0) return;
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    Medt_List_TwoCachePass(pstList, kTwoCfg);
    Medt_List_ReleaseAll(pstList);
    // A key-frame-copy reader may be reaching for a node just released: keep
    // the memory in the pool while one exists.
    if (pstChannel->usCopyReadCnt.load(std::memory_order_seq_cst) == 0) Medf_VPool_Clear(pstList->pstPool, 1);
    pstChannel->ucRlsPending.store(0);
}

// Copies an I-frame for key-frame-copy readers while nobody reads.
bool CopyWanted(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    return pstChannel->usCopyReadCnt.load() > 0 && pstChannel->ucCopyWanted.load() != 0 &&
           pstChannel->uiCopyLen.load() == 0;
}

void CopySegs(stru_MEDT_VWRITE_CHANNEL *pstChannel, const uint8_t *const *ppucPart, const uint32_t *puiLen,
              uint32_t uiCnt, uint32_t uiStamp) {
    CosLockGuard stGuard(&pstChannel->stCopyMutex);
    if (!Medt_VStream_EnsureCopyBuf(pstChannel)) return;
    uint64_t ullTotal = 0;
    for (uint32_t i = 0; i < uiCnt; i++) ullTotal += puiLen[i];
    // A frame that does not fit leaves the copy as it was.
    if (ullTotal == 0 || ullTotal > pstChannel->uiCopyCap) return;
    uint32_t uiOff = 0;
    for (uint32_t i = 0; i < uiCnt; i++) {
        memcpy(pstChannel->pucCopy + uiOff, ppucPart[i], puiLen[i]);
        uiOff += puiLen[i];
    }
    pstChannel->uiCopyStamp = uiStamp;
    pstChannel->uiCopyLen.store(uiOff);
}

// Frames of another producer than the readers' are dropped; logged under
// the name of the checking write path.
uint32_t CheckSrcType(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, const char *pucFunc) {
    uint32_t uiCur = pstChannel->uiSrcType.load();
    if (uiCur == uiSrcType) return COS_OK;
    Cos_LogPrintf(pucFunc, __LINE__, MEDT_LOGSTR, EN_COS_LOG_LVL_WARN, "data src diffrent from set uiSrcType = %u %u",
                  uiCur, uiSrcType);
    return COS_ERR;
}

uint32_t Medt_VStream_CheckBitSrcType(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType) {
    return CheckSrcType(pstChannel, uiSrcType, __FUNCTION__);
}

uint32_t Medt_Vwrite_CheckNaluSrcType(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType) {
    return CheckSrcType(pstChannel, uiSrcType, __FUNCTION__);
}

void CountWrite(stru_MEDT_VWRITE_CHANNEL *pstChannel, bool bNalu) {
    if (++pstChannel->usWriteCnt < kWriteLogEvery) return;
    pstChannel->usWriteCnt = 0;
    COS_LOG_INFO(MEDT_LOGSTR, bNalu ? "video write frame %u ptVCahceNode = %p " : "video write frame %u ptVCahceNode = %p",
                 static_cast<uint32_t>(pstChannel->uiSrcType.load()), static_cast<void *>(pstChannel));
}

void Medt_VStream_AjustTimeStamp(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint32_t uiStamp,
                                 bool bIFrame) {
    stru_MEDT_TSTATE *pstTs = &pstChannel->stTs;
    if (pstTs->uiDayBase == 0) {
        uint32_t uiDay = 0;
        uint32_t uiSecs = 0;
        Medt_GetLocalDayBase(&uiDay, &uiSecs);
        uint32_t uiLocalMs = uiSecs * 1000 + uiStamp % 1000;
        if (uiSrcType == MEDT_SRC_ENCODE_TASK) {
            pstTs->uiCurStamp = uiStamp;
            pstTs->uiDayBase = uiLocalMs < uiStamp ? uiDay - 86400 : uiDay;
        } else {
            pstTs->uiCurStamp = uiLocalMs;
            pstTs->uiDayBase = uiDay;
            Medt_AStream_SetTimeReset();
        }
        pstTs->iCorrect = 0;
        pstTs->uiLastStamp = uiStamp;
        COS_LOG_INFO(MEDT_LOGSTR, "data get start timestamp %u days %u  uiSrcType = %u ", pstTs->uiCurStamp,
                     pstTs->uiDayBase, uiSrcType);
        return;
    }
    uint32_t uiGap = Medt_Ts_Step(pstTs, uiStamp, kBackGapMs);
    if (uiGap > kJumpMs) {
        COS_LOG_WARN(MEDT_LOGSTR, "data time stamp is jump [%u] write data err,%u %u ", uiGap, uiStamp,
                     pstTs->uiLastStamp);
    }
    if (bIFrame && pstTs->uiFrameCnt > kRebaseFrames) {
        pstTs->uiFrameCnt = 0;
        uint32_t uiDay = 0;
        uint32_t uiSecs = 0;
        Medt_GetLocalDayBase(&uiDay, &uiSecs);
        if (pstTs->uiDayBase < uiDay) {
            // The day switch re-bases the stamp itself; a correction measured
            // against the old day's stamp would drag it back for hours.
            pstTs->iCorrect = 0;
            if (uiSrcType != MEDT_SRC_ENCODE_TASK) {
                pstTs->uiDayBase = uiDay;
                pstTs->uiCurStamp = uiSecs * 1000 + uiStamp % 1000;
            } else if (uiStamp < pstTs->uiLastStamp || pstTs->uiWait != 0) {
                pstTs->uiCurStamp = uiStamp;
                pstTs->uiDayBase = uiDay;
                pstTs->uiWait = 0;
            } else {
                pstTs->uiWait = 1;
                pstTs->uiFrameCnt = kRebaseWaitCnt;
            }
        } else {
            pstTs->iCorrect = Medt_Ts_Correction(pstTs, uiSecs);
        }
        Medt_AStream_SetTimeReset();
    }
    pstTs->uiLastStamp = uiStamp;
}

bool HeadInPreWindow(stru_MEDT_NODE *pstHead, stru_MEDT_NODE *pstTail, uint32_t uiPre) {
    if (pstTail->uiDayBase == pstHead->uiDayBase) {
        return static_cast<int64_t>(pstTail->uiTimeStamp) - pstHead->uiTimeStamp <= uiPre * 1000 + 2000;
    }
    return pstTail->uiTimeStamp <= uiPre * 500;
}

inline bool IsIFrameStart(const stru_MEDT_NODE *pstNode) {
    return Medt_FrameType(pstNode->ucFrameFlag) == MEDT_FRAME_TYPE_I && (pstNode->ucFrameFlag & MEDT_FRAME_FIRST);
}

// Nodes one write may release from the head.
uint32_t TrimStep(const stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    return std::max(kTrimMinNodes, kTrimNum * (pstChannel->uiMeanNodes16 >> 4) / kTrimDen);
}

// Notes a frame about to be appended: its nodes in the running mean and, for
// an I-frame, its first node among the starts.
void NoteFrame(stru_MEDT_VWRITE_CHANNEL *pstChannel, stru_MEDT_NODE *pstFirst, uint32_t uiNodes, bool bIFrame) {
    int32_t iMean = static_cast<int32_t>(pstChannel->uiMeanNodes16);
    iMean += (static_cast<int32_t>(uiNodes << 4) - iMean) >> kMeanShift;
    pstChannel->uiMeanNodes16 = static_cast<uint32_t>(std::max(iMean, 0));
    if (bIFrame) {
        if (pstChannel->uiIStartCnt == MEDT_ISTART_SLOTS) {
            pstChannel->uiIStartFirst = (pstChannel->uiIStartFirst + 1) % MEDT_ISTART_SLOTS;
            pstChannel->uiIStartCnt--;
        }
        uint32_t uiSlot = (pstChannel->uiIStartFirst + pstChannel->uiIStartCnt++) % MEDT_ISTART_SLOTS;
        pstChannel->astIStart[uiSlot] = stru_MEDT_ISTART{pstFirst, pstChannel->ullAppended};
    }
    pstChannel->ullAppended += uiNodes;
}

// The oldest I-frame start still in the main list that lies in the
// pre-record window (else the oldest one), or NULL when none is known. Nodes
// leave the main list only at its head, so a start whose place is before the
// head's (appended minus counted) is gone.
stru_MEDT_NODE *NextIStart(stru_MEDT_VWRITE_CHANNEL *pstChannel, stru_MEDT_NODE *pstTail, uint32_t uiPre) {
    const uint64_t ullHead = pstChannel->ullAppended - pstChannel->stList.uiNodeCnt;
    while (pstChannel->uiIStartCnt != 0 && pstChannel->astIStart[pstChannel->uiIStartFirst].ullIdx < ullHead) {
        pstChannel->uiIStartFirst = (pstChannel->uiIStartFirst + 1) % MEDT_ISTART_SLOTS;
        pstChannel->uiIStartCnt--;
    }
    if (pstChannel->uiIStartCnt == 0) return nullptr;
    for (uint32_t i = 0; i < pstChannel->uiIStartCnt; i++) {
        stru_MEDT_NODE *pstNode = pstChannel->astIStart[(pstChannel->uiIStartFirst + i) % MEDT_ISTART_SLOTS].pstNode;
        if (HeadInPreWindow(pstNode, pstTail, uiPre)) return pstNode;
    }
    return pstChannel->astIStart[pstChannel->uiIStartFirst].pstNode;
}

// Releases unheld nodes from the head as the size rules ask, at most uiStep
// of them while under the hard size. True when it stopped at that step with
// more to do.
bool TrimHead(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiPre, uint32_t uiStep) {
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    stru_MEDT_NODE *pstTail = pstList->pstTail.load(std::memory_order_relaxed);
    stru_MEDT_HEADRUN stRun(pstList);
    for (;;) {
        stru_MEDT_NODE *pstHead = stRun.pstNext;
        if (pstHead == nullptr || pstHead == pstTail) return false;
        // Checked before the head's holds are read: the next write starts
        // at this very node, so no hold is read twice.
        if (stRun.uiCnt >= uiStep && stRun.NodeCnt() < pstChannel->uiHardSize) return true;
        bool bHeld = Medf_Node_GetUsedFlag(pstHead) != 0;
        if (uiPre != 0 && HeadInPreWindow(pstHead, pstTail, uiPre)) {
            if (IsIFrameStart(pstHead)) {
                stRun.Flush();
                // (A hold that appeared in the flush may have taken the head
                // along to a side list: then it is no start.)
                if (stRun.pstNext == pstHead) pstList->pstStart.store(pstHead, std::memory_order_release);
                return false;
            }
            if (bHeld) return false;
            stRun.Add();
            continue;
        }
        if (uiPre == 0 && pstHead == pstList->pstMark.load(std::memory_order_relaxed)) return false;
        if (!bHeld) {
            stRun.Add();
            continue;
        }
        if (stRun.NodeCnt() < pstChannel->uiHardSize) return false;
        stRun.Flush();
        // A hold that appeared in the flush took the held head's frame along
        // to a side list: look at the new head.
        if (stRun.pstNext != pstHead) continue;
        uint32_t uiCnt = 1;
        stru_MEDT_NODE *pstEnd = pstHead;
        while (pstEnd != nullptr && pstEnd->usNodeLeft >= 2) {
            pstEnd = pstEnd->pstNext.load(std::memory_order_relaxed);
            uiCnt++;
        }
        if (pstEnd == nullptr || Medt_List_MoveToSide(pstList, pstEnd, uiCnt) != COS_OK) return false;
        stRun.pstNext = pstList->pstHead.load(std::memory_order_relaxed);
        pstTail = pstList->pstTail.load(std::memory_order_relaxed);
    }
}

// Keeps the main list near its usual size. The release of a whole window's
// worth of nodes is spread over the following writes (each releases a step);
// meanwhile pre-record readers start at the I-frame the trim is heading for.
void CheckSize(stru_MEDT_VWRITE_CHANNEL *pstChannel, bool bIFrame) {
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    if (pstList->uiNodeCnt >= pstChannel->uiUsualSize / 5) Medt_List_TwoCachePass(pstList, kTwoCfg);
    if (pstList->uiNodeCnt <= pstChannel->uiUsualSize && !pstChannel->bTrimOn) return;
    if (bIFrame && pstList->uiNodeCnt < pstChannel->uiHardSize) {
        pstChannel->bTrimOn = true;  // the next write looks at the head
        return;
    }
    uint32_t uiPre = pstChannel->pstCache->ucPreRecord.load();
    pstChannel->bTrimOn = TrimHead(pstChannel, uiPre, TrimStep(pstChannel));
    if (!pstChannel->bTrimOn || uiPre == 0 || pstList->pstStart.load(std::memory_order_relaxed) != nullptr) return;
    stru_MEDT_NODE *pstTail = pstList->pstTail.load(std::memory_order_relaxed);
    stru_MEDT_NODE *pstStart = pstTail == nullptr ? nullptr : NextIStart(pstChannel, pstTail, uiPre);
    if (pstStart != nullptr) pstList->pstStart.store(pstStart, std::memory_order_release);
}

// Starts fetching a video node's fields for writing. Its payload lines are
// not fetched: the copy streams them.
inline void FetchNode(const stru_MEDT_NODE *pstNode) {
    const char *pcNode = reinterpret_cast<const char *>(pstNode);
    for (size_t uiOff = 0; uiOff < sizeof(stru_MEDT_NODE) + MEDT_NODE_HEADROOM + 64; uiOff += 64) {
        __builtin_prefetch(pcNode + uiOff, 1);
    }
}

// Copies a payload into a free node. Free nodes are cold, and an ordinary
// store first fetches the line it writes: whole lines are written with
// streaming stores instead, which skip that fetch (the writer never reads a
// payload back). The lines shared with the node's fields or the trailer are
// copied as usual. PublishStreamed() must come before the node is linked.
inline void StreamCopy(uint8_t *pucDst, const uint8_t *pucSrc, uint32_t uiLen) {
#if defined(__SSE2__)
    const auto uiHead = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(pucDst) & 63);
    if (uiHead >= uiLen) {
        memcpy(pucDst, pucSrc, uiLen);
        return;
    }
    memcpy(pucDst, pucSrc, uiHead);
    uint32_t uiOff = uiHead;
    for (; uiOff + 64 <= uiLen; uiOff += 64) {
        auto *pDst = reinterpret_cast<__m128i *>(pucDst + uiOff);
        const auto *pSrc = reinterpret_cast<const __m128i *>(pucSrc + uiOff);
        const __m128i a = _mm_loadu_si128(pSrc);
        const __m128i b = _mm_loadu_si128(pSrc + 1);
        const __m128i c = _mm_loadu_si128(pSrc + 2);
        const __m128i d = _mm_loadu_si128(pSrc + 3);
        _mm_stream_si128(pDst, a);
        _mm_stream_si128(pDst + 1, b);
        _mm_stream_si128(pDst + 2, c);
        _mm_stream_si128(pDst + 3, d);
    }
    memcpy(pucDst + uiOff, pucSrc + uiOff, uiLen - uiOff);
#else
    memcpy(pucDst, pucSrc, uiLen);
#endif
}

// Streaming stores are not ordered by the release store that links the
// nodes: fence them first.
inline void PublishStreamed() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Packs a frame's units into nodes: all nodes are taken before any is linked,
// so readers never see part of a frame.
uint32_t PackSegs(stru_MEDT_VWRITE_CHANNEL *pstChannel, const stru_SEG *pstSegs, uint32_t uiSegCnt, uint8_t ucType,
                  bool bNal) {
    uint32_t uiBytes = 0;
    uint32_t uiNodes = 0;
    for (uint32_t i = 0; i < uiSegCnt; i++) {
        uint32_t uiUnit = pstSegs[i].uiLen + (pstSegs[i].bStartCode ? 4 : 0);
        uiBytes += uiUnit;
        uiNodes += NodesFor(uiUnit);
    }
    if (uiNodes == 0) return COS_ERR;
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    stru_MEDF_POOL *pstPool = pstList->pstPool;
    if (Medf_Pool_Reserve(pstPool, uiNodes) != COS_OK) return COS_ERR;
    FetchNode(pstPool->pstFreeHead);
    if (uiNodes > 1) FetchNode(pstPool->pstFreeHead->pstNext.load(std::memory_order_relaxed));
    const uint32_t uiStamp = pstChannel->stTs.uiCurStamp;
    const uint32_t uiDay = pstChannel->stTs.uiDayBase;
    const uint8_t ucParam = pstChannel->ucParamIdx.load();
    const uint8_t ucTypeBits = ucType == MEDT_FRAME_TYPE_I ? MEDT_PKT_IFRAME : 0;
    stru_MEDT_NODE *pstFirst = nullptr;
    stru_MEDT_NODE *pstLast = nullptr;
    uint32_t uiWritten = 0;
    uint32_t uiIdx = 0;
    for (uint32_t s = 0; s < uiSegCnt; s++) {
        const stru_SEG &stSeg = pstSegs[s];
        const uint32_t uiHead = stSeg.bStartCode ? 4 : 0;
        const uint32_t uiUnit = stSeg.uiLen + uiHead;
        for (uint32_t uiOff = 0; uiOff < uiUnit; uiIdx++) {
            // Nodes are taken one by one as they are filled (none is linked
            // to the list before all are). Free nodes are cold: the one after
            // next is fetched while this one's payload is copied (the next
            // one's header, fetched a node ago, names it).
            stru_MEDT_NODE *pstNode = Medf_Pool_PopNode(pstPool);
            if (uiIdx + 2 < uiNodes) FetchNode(pstPool->pstFreeHead->pstNext.load(std::memory_order_relaxed));
            if (pstLast == nullptr) {
                pstFirst = pstNode;
            } else {
                pstLast->pstNext.store(pstNode, std::memory_order_relaxed);
                pstLast->stFrame.pstNext = &pstNode->stFrame;
            }
            pstLast = pstNode;
            uint32_t uiPiece = std::min(uiUnit - uiOff, MEDT_VNODE_PAYLOAD);
            stru_MEDT_AVFRAME &stFrame = pstNode->stFrame;
            uint32_t uiPos = 0;
            for (; uiOff + uiPos < uiHead && uiPos < uiPiece; uiPos++) stFrame.pucData[uiPos] = kStartCode[uiOff + uiPos];
            StreamCopy(stFrame.pucData + uiPos, stSeg.pucData + (uiOff + uiPos - uiHead), uiPiece - uiPos);
            const bool bFirst = uiIdx == 0;
            const bool bLast = uiIdx + 1 == uiNodes;
            pstNode->ucFrameFlag = static_cast<uint8_t>(ucType << 4) | (bFirst ? MEDT_FRAME_FIRST : 0) |
                                   (bLast ? MEDT_FRAME_LAST : 0);
            pstNode->usNodeLeft = static_cast<uint16_t>(uiNodes - uiIdx);
            pstNode->uiFrameLen = uiBytes - uiWritten;
            pstNode->uiTimeStamp = uiStamp;
            pstNode->uiDayBase = uiDay;
            pstNode->usSeq = pstChannel->usSeq++;
            pstNode->ucParamIdx = ucParam;
            pstNode->pstFirst = pstFirst;
            stFrame.ucNalFlag = bNal ? 1 : 0;
            stFrame.ucStartCode = (stSeg.bStartCode && uiOff == 0) ? 1 : 0;
            stFrame.uiNalSize = stFrame.ucStartCode ? uiUnit : 0;
            stFrame.usLen = static_cast<uint16_t>(uiPiece);
            stFrame.ucPacketFlag = static_cast<uint8_t>((uiOff + uiPiece < uiUnit ? MEDT_PKT_CONTINUE : 0) |
                                                        (bFirst ? 0 : MEDT_PKT_FOLLOW) | (bLast ? MEDT_PKT_LAST : 0) |
                                                        ucTypeBits);
            uiWritten += uiPiece;
            uiOff += uiPiece;
        }
    }
    PublishStreamed();
    NoteFrame(pstChannel, pstFirst, uiNodes, ucType == MEDT_FRAME_TYPE_I);
    Medt_List_Append(pstList, pstFirst, pstLast, uiNodes);
    if (ucType == MEDT_FRAME_TYPE_I) pstList->pstMark.store(pstFirst, std::memory_order_release);
    if (pstList->pstStart.load(std::memory_order_relaxed) == nullptr) pstList->pstStart.store(pstFirst, std::memory_order_release);
    return COS_OK;
}

// Clears a flag that readers may raise at any time. A flag already clear is
// left alone: the store would order nothing and cost a full barrier per frame.
inline void ClearFlag(std::atomic<uint8_t> &ucFlag) {
    if (ucFlag.load(std::memory_order_relaxed) != 0) ucFlag.store(0);
}

uint32_t Medt_VCache_PackectNaluStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, const stru_SEG *pstSegs,
                                       uint32_t uiSegCnt, uint8_t ucType) {
    if (ucType != MEDT_FRAME_TYPE_I && pstChannel->ucNeedIFrame.load() != 0) {
        COS_LOG_INFO(MEDT_LOGSTR, "video cache need Iframe");
        return COS_OK;
    }
    if (pstChannel->ucFirstWrite != 0) {
        COS_LOG_INFO(MEDT_LOGSTR, "video cache first write frame ");
        pstChannel->ucFirstWrite = 0;
    }
    ClearFlag(pstChannel->ucNeedIFrame);
    ClearFlag(pstChannel->ucIFrameAsked);
    if (PackSegs(pstChannel, pstSegs, uiSegCnt, ucType, true) != COS_OK) {
        COS_LOG_ERR(MEDT_LOGSTR, "video  malloc pool node err ");
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Medt_Video_PackectBaseStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, const uint8_t *pucData, uint32_t uiLen,
                                      uint8_t ucType) {
    if (ucType != MEDT_FRAME_TYPE_I && pstChannel->ucNeedIFrame.load() != 0) return COS_OK;
    ClearFlag(pstChannel->ucNeedIFrame);
    stru_SEG stSeg{pucData, uiLen, false};
    if (PackSegs(pstChannel, &stSeg, 1, ucType, false) != COS_OK) {
        COS_LOG_ERR(MEDT_LOGSTR, "video  malloc pool node err ");
        return COS_ERR;
    }
    return COS_OK;
}

// Frame type of a set of units: 1 I-frame, 0 other, -1 undecided.
int32_t UnitsFrameType(const stru_SEG *pstSegs, uint32_t uiCnt) {
    int32_t iType = -1;
    for (uint32_t i = 0; i < uiCnt; i++) {
        if (pstSegs[i].uiLen == 0) continue;
        uint8_t ucNal = pstSegs[i].pucData[0] & 0x1F;
        if (ucNal == 5) iType = 1;
        if (ucNal == 1) iType = 0;
    }
    return iType;
}

// Length of the start code at uiPos (3 or 4), 0 when none; reads below uiEnd.
inline uint32_t StartCodeAt(const uint8_t *pucData, uint32_t uiPos, uint32_t uiEnd) {
    if (uiPos + 3 <= uiEnd && pucData[uiPos] == 0 && pucData[uiPos + 1] == 0 && pucData[uiPos + 2] == 1) return 3;
    if (uiPos + 4 <= uiEnd && pucData[uiPos] == 0 && pucData[uiPos + 1] == 0 && pucData[uiPos + 2] == 0 &&
        pucData[uiPos + 3] == 1)
        return 4;
    return 0;
}

// Bounded scan: only the first bytes of a frame are searched for start codes,
// the last unit runs to the end. Returns the unit count, 0 when the frame
// cannot be cached.
uint32_t Medt_VCache_SplitStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, const uint8_t *pucData, uint32_t uiLen,
                                 uint32_t uiFrameType, stru_SEG *pstSegs) {
    uint32_t uiLimit;
    if (pstChannel->ucNeedIFrame.load() != 0 || pstChannel->ucIFrameAsked.load() != 0) {
        uiLimit = uiLen * 2 / 3;
    } else {
        uiLimit = uiFrameType == MEDT_FRAME_TYPE_I ? kScanI : kScanP;
        if (uiLen < uiLimit) uiLimit = uiLen * 2 / 3;
    }
    uint32_t uiStart = StartCodeAt(pucData, 0, uiLen);
    uint32_t uiCnt = 0;
    uint32_t uiCodes = 0;
    uint32_t uiUnitStart = uiStart;
    for (uint32_t uiPos = uiStart; uiPos < uiLimit;) {
        // A byte above 1 at uiPos + 2 rules out a start code at uiPos,
        // uiPos + 1 and uiPos + 2.
        if (uiPos + 3 <= uiLen && pucData[uiPos + 2] > 1) {
            uiPos += 3;
            continue;
        }
        uint32_t uiCode = StartCodeAt(pucData, uiPos, uiLen);
        if (uiCode == 0) {
            uiPos++;
            continue;
        }
        if (++uiCodes >= kMaxNal) return 0;  // a 31st start code after the leading one
        if (uiPos > uiUnitStart) pstSegs[uiCnt++] = stru_SEG{pucData + uiUnitStart, uiPos - uiUnitStart, true};
        uiPos += uiCode;
        uiUnitStart = uiPos;
    }
    if (uiLen > uiUnitStart) pstSegs[uiCnt++] = stru_SEG{pucData + uiUnitStart, uiLen - uiUnitStart, true};
    return uiCnt;
}

// Common start of both writes; returns true when the frame is to be cached.
// On false, *puiRet holds the result to give.
bool AdmitFrame(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, bool bNalu, uint32_t *puiRet) {
    *puiRet = COS_OK;
    CountWrite(pstChannel, bNalu);
    if (pstChannel->uiSrcType.load() != 0) {
        uint32_t uiCheck = bNalu ? Medt_Vwrite_CheckNaluSrcType(pstChannel, uiSrcType)
                                 : Medt_VStream_CheckBitSrcType(pstChannel, uiSrcType);
        if (uiCheck != COS_OK) return false;
        pstChannel->usOfferCnt.store(0);
        return true;
    }
    pstChannel->usOfferCnt.fetch_add(1);
    return pstChannel->pstCache->ucPreRecord.load() != 0;
}

// A frame that is not cached: while nobody reads, an I-frame may still be
// copied for key-frame-copy readers, and a pending release is carried out.
uint32_t SkipFrame(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiFrameType, const uint8_t *const *ppucPart,
                   const uint32_t *puiLen, uint32_t uiCnt, uint32_t uiTimeStamp, uint32_t uiRet) {
    if (pstChannel->uiSrcType.load() != 0) return uiRet;
    if (uiFrameType == MEDT_FRAME_TYPE_I && CopyWanted(pstChannel)) {
        for (uint32_t i = 0; i < uiCnt; i++) {
            if (ppucPart[i] == nullptr) return COS_ERR;
        }
        CopySegs(pstChannel, ppucPart, puiLen, uiCnt, uiTimeStamp);
    }
    PendingRelease(pstChannel);
    return uiRet;
}

bool ChannelWritable(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    return g_stMng.ucInit.load() != 0 && Medt_VChannelValid(pstChannel) && pstChannel->ucOpen.load() != 0;
}

}  // namespace

stru_MEDT_VMNG *Medt_VMng() { return &g_stMng; }

void Medt_VCache_RlsTwoCacheList(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    Medt_List_TwoCachePass(&pstChannel->stList, kTwoCfg);
}

bool Medt_VStream_EnsureCopyBuf(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    if (pstChannel->pucCopy != nullptr) return true;
    stru_MEDT_VPARAM &stParam = Medt_VCurParam(pstChannel);
    uint64_t ullCap = static_cast<uint64_t>(stParam.uiWidth.load()) * stParam.uiHeight.load() * 2 / 3;
    if (ullCap == 0 || ullCap > UINT32_MAX) return false;
    pstChannel->pucCopy = static_cast<uint8_t *>(COS_MALLOC(ullCap));
    if (pstChannel->pucCopy == nullptr) return false;
    pstChannel->uiCopyCap = static_cast<uint32_t>(ullCap);
    return true;
}

uint32_t Medt_VStreamCache_Init() {
    if (g_stMng.ucInit.load() != 0) return COS_OK;
    if (!Medt_CreateMutexes(MEDT_LOGSTR, {&g_stMng.stLockA, &g_stMng.stLockB})) return COS_ERR;
    g_stMng.stCacheList = stru_COS_LIST{};
    g_stMng.stHandleList = stru_COS_LIST{};
    g_stMng.usMaxRead.store(MEDT_VREAD_MAX);
    g_stMng.usReadCnt = 0;
    g_stMng.uiNextIdx = 0;
    for (auto &pstHandle : g_stMng.apstHandles) pstHandle.store(nullptr);
    g_stMng.ucInit.store(1);
    return COS_OK;
}

uint32_t Medt_VStreamCache_Destroy() {
    if (g_stMng.ucInit.exchange(0) == 0) return COS_OK;
    // Encode tasks write into the channels: they end before anything goes.
    {
        stru_COS_LIST_ITER stIter{};
        for (auto *pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopHead(&g_stMng.stCacheList, &stIter));
             pstCache != nullptr;
             pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopNext(&g_stMng.stCacheList, &stIter))) {
            auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pstCache->pvEncodeTask.exchange(nullptr));
            if (pstTask != nullptr) Medt_VEncode_DeletTask(pstTask);
        }
    }
    while (auto *pstHandle = static_cast<stru_MEDT_VREAD_HANDLE *>(Cos_list_NodeTakeHead(&g_stMng.stHandleList))) {
        pstHandle->pstSelf = nullptr;
        pstHandle->~stru_MEDT_VREAD_HANDLE();
        COS_FREE(pstHandle);
    }
    for (auto &pstHandle : g_stMng.apstHandles) pstHandle.store(nullptr);
    while (auto *pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_list_NodeTakeHead(&g_stMng.stCacheList))) {
        while (auto *pstChannel = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_list_NodeTakeHead(&pstCache->stChanList))) {
            FreeChannel(pstChannel);
        }
        pstCache->pstSelf = nullptr;
        pstCache->~stru_MEDT_VCACHE();
        COS_FREE(pstCache);
    }
    Cos_MutexDelete(&g_stMng.stLockB);
    Cos_MutexDelete(&g_stMng.stLockA);
    return COS_OK;
}

stru_MEDT_VWRITE_CHANNEL *Medt_VStream_OpenWriteChannel(int32_t iCamera, int32_t iStream, uint32_t uiVideoType) {
    if (iCamera < 0 || iStream < 0 || uiVideoType == 0 || uiVideoType > MEDT_VIDEO_MAX || g_stMng.ucInit.load() == 0) {
        return nullptr;
    }
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_VCACHE *pstCache = Medt_VStream_GetCache(iCamera, iStream);
    stru_MEDT_VWRITE_CHANNEL *pstChannel = nullptr;
    if (pstCache != nullptr) {
        stru_MEDT_VWRITE_CHANNEL *pstClosed = nullptr;
        stru_COS_LIST_ITER stIter{};
        for (auto *pstCur = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_ListLoopHead(&pstCache->stChanList, &stIter));
             pstCur != nullptr;
             pstCur = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_ListLoopNext(&pstCache->stChanList, &stIter))) {
            if (pstCur->ucOpen.load() != 0 && Medt_VCurParam(pstCur).uiVideoType.load() == uiVideoType) {
                pstChannel = pstCur;
                break;
            }
            if (pstCur->ucOpen.load() == 0 && pstClosed == nullptr) pstClosed = pstCur;
        }
        if (pstChannel == nullptr) {
            pstChannel = pstClosed != nullptr ? pstClosed : NewChannel(pstCache);
            if (pstChannel != nullptr) {
                CosLockGuard stGuardW(&pstChannel->stWriteMutex);
                StartChannel(pstChannel, uiVideoType);
            }
        }
    }
    if (pstChannel != nullptr) {
        CosLockGuard stGuardW(&pstChannel->stWriteMutex);
        pstChannel->ucFirstWrite = 1;
        pstChannel->uiUsualSize = kOpenSize;
        pstChannel->uiHardSize = kOpenSize;
        pstCache->ucOpenCnt.fetch_add(1);
    }
    COS_LOG_INFO(MEDT_LOGSTR, "video open write channel ok chanid is %p v type %u camereid %d streamid %d ",
                 static_cast<void *>(pstChannel), uiVideoType, iCamera, iStream);
    return pstChannel;
}

uint32_t Medt_VStream_CloseWriteChannel(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    if (g_stMng.ucInit.load() == 0) return COS_OK;
    if (!Medt_VChannelValid(pstChannel)) return COS_ERR;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    if (pstChannel->ucOpen.load() == 0) return COS_OK;
    stru_MEDT_VCACHE *pstCache = pstChannel->pstCache;
    if (pstCache->ucOpenCnt.load() > 0) pstCache->ucOpenCnt.fetch_sub(1);
    uint32_t uiClosed = 0;
    {
        CosLockGuard stGuardB(&g_stMng.stLockB);
        pstChannel->ucOpen.store(0);
        stru_COS_LIST_ITER stIter{};
        for (auto *pstHandle = static_cast<stru_MEDT_VREAD_HANDLE *>(Cos_ListLoopHead(&g_stMng.stHandleList, &stIter));
             pstHandle != nullptr;
             pstHandle = static_cast<stru_MEDT_VREAD_HANDLE *>(Cos_ListLoopNext(&g_stMng.stHandleList, &stIter))) {
            if (pstHandle->ucUsed.load() != 0 && pstHandle->ucClosed.load() == 0 &&
                pstHandle->pstChannel.load() == pstChannel) {
                pstHandle->ucClosed.store(1);
                uiClosed++;
            }
        }
        pstChannel->uiClosedHandles += uiClosed;
        uiClosed = pstChannel->uiClosedHandles;
        pstChannel->usReadCnt.store(0);
        pstChannel->usCopyReadCnt.store(0);
    }
    {
        CosLockGuard stGuardW(&pstChannel->stWriteMutex);
        Medt_List_ReleaseAll(&pstChannel->stList);
        Medt_List_TwoCachePass(&pstChannel->stList, kTwoCfg);
        if (uiClosed == 0) {
            Medt_List_FreeSide(&pstChannel->stList);
            Medf_VPool_Clear(pstChannel->stList.pstPool, 0);
        }
        pstChannel->usSeq = 0;
        pstChannel->uiSrcType.store(0);
    }
    COS_LOG_INFO(MEDT_LOGSTR, "video close write channel ok chanid is %p camereid %d streamid %d ",
                 static_cast<void *>(pstChannel), pstCache->iCamera, pstCache->iStream);
    return COS_OK;
}

void Medt_VStream_FinishClose(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    CosLockGuard stGuardW(&pstChannel->stWriteMutex);
    Medt_List_TwoCachePass(&pstChannel->stList, kTwoCfg);
    if (pstChannel->ucOpen.load() == 0) {
        Medt_List_FreeSide(&pstChannel->stList);
        Medf_VPool_Clear(pstChannel->stList.pstPool, 0);
    }
}

uint32_t Medt_VStream_SetParameter(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiWidth, uint32_t uiHeight,
                                   uint32_t uiVideoType) {
    if (!ChannelWritable(pstChannel)) return COS_ERR;
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    stru_MEDT_VPARAM &stCur = Medt_VCurParam(pstChannel);
    if (uiVideoType == 0) uiVideoType = stCur.uiVideoType.load();
    if (uiWidth != stCur.uiWidth.load() || uiHeight != stCur.uiHeight.load() ||
        uiVideoType != stCur.uiVideoType.load()) {
        uint8_t ucIdx = pstChannel->ucParamIdx.load();
        if (pstChannel->ucParamSized != 0 || ucIdx != 0) ucIdx = static_cast<uint8_t>((ucIdx + 1) % MEDT_VPARAM_SETS);
        stru_MEDT_VPARAM &stNew = pstChannel->astParam[ucIdx];
        stNew.uiVideoType.store(uiVideoType);
        stNew.uiWidth.store(uiWidth);
        stNew.uiHeight.store(uiHeight);
        pstChannel->ucParamIdx.store(ucIdx);
        pstChannel->ucParamSized = 1;
        pstChannel->ucNeedIFrame.store(1);
    }
    ComputeSizes(pstChannel);
    COS_LOG_INFO(MEDT_LOGSTR, "video set parameter width %u height %u video type %u ", uiWidth, uiHeight, uiVideoType);
    return COS_OK;
}

uint32_t Medt_VStream_SetQuality(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiQuality) {
    if (!ChannelWritable(pstChannel)) return COS_ERR;
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    pstChannel->ucQuality = (uiQuality >= 1 && uiQuality <= 3) ? static_cast<uint8_t>(uiQuality) : 2;
    ComputeSizes(pstChannel);
    return COS_OK;
}

uint32_t Medt_VStream_GetStreamInfo(int32_t iCamera, int32_t iStream, struct_MEDT_VIDEO_DES *pstDes) {
    if (pstDes == nullptr || g_stMng.ucInit.load() == 0) return COS_ERR;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_VCACHE *pstCache = FindCacheLocked(iCamera, iStream);
    if (pstCache == nullptr) return COS_ERR;
    stru_COS_LIST_ITER stIter{};
    for (auto *pstChannel = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_ListLoopHead(&pstCache->stChanList, &stIter));
         pstChannel != nullptr;
         pstChannel = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_ListLoopNext(&pstCache->stChanList, &stIter))) {
        if (pstChannel->ucOpen.load() == 0) continue;
        stru_MEDT_VPARAM &stParam = Medt_VCurParam(pstChannel);
        pstDes->uiVideoType = stParam.uiVideoType.load();
        pstDes->uiWidth = stParam.uiWidth.load();
        pstDes->uiHeight = stParam.uiHeight.load();
        return COS_OK;
    }
    return COS_ERR;
}

uint32_t Medt_VStream_SetPreRecord(int32_t iCamera, int32_t iStream, uint32_t uiSeconds) {
    if (iCamera < 0 || iStream < 0 || g_stMng.ucInit.load() == 0) return COS_ERR;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_VCACHE *pstCache = Medt_VStream_GetCache(iCamera, iStream);
    if (pstCache == nullptr) return COS_ERR;
    pstCache->ucPreRecord.store(static_cast<uint8_t>(std::min<uint32_t>(uiSeconds, UINT8_MAX)));
    if (auto *pstRaw = static_cast<stru_MEDT_VRAW *>(pstCache->pvRawCache.load()); pstRaw != nullptr) {
        if (uiSeconds == 0) {
            Medt_VRaw_SetPreRecord(pstRaw, 0);
        } else if (Medt_Hook_EncoderReady()) {
            Medt_VRaw_SetPreRecord(pstRaw, 1);
        }
    }
    COS_LOG_INFO(MEDT_LOGSTR, "Cam:%u Stream:%u set prerecord duration time %u", static_cast<uint32_t>(iCamera),
                 static_cast<uint32_t>(iStream), uiSeconds);
    return COS_OK;
}

uint32_t Medt_VWrite_AddRawCache(int32_t iCamera, int32_t iStream, void *pvRawCache) {
    if (iCamera < 0 || iStream < 0 || g_stMng.ucInit.load() == 0) return COS_ERR;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_VCACHE *pstCache = Medt_VStream_GetCache(iCamera, iStream);
    if (pstCache == nullptr) return COS_ERR;
    pstCache->pvRawCache.store(pvRawCache);
    if (pvRawCache != nullptr && pstCache->ucPreRecord.load() != 0 && Medt_Hook_EncoderReady()) {
        Medt_VRaw_SetPreRecord(static_cast<stru_MEDT_VRAW *>(pvRawCache), 1);
    }
    COS_LOG_INFO(MEDT_LOGSTR, "camera %d stream %d attch chache info", iCamera, iStream);
    return COS_OK;
}

namespace {

// The writes proper; the public ones tell the frame hook once the lock is left.
uint32_t WriteBit(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint8_t *pucData, uint32_t uiLen,
                  uint32_t uiTimeStamp, uint32_t uiFrameType, bool *pbPacked) {
    if (!ChannelWritable(pstChannel)) return COS_ERR;
    if (pucData == nullptr || uiLen == 0) {
        COS_LOG_WARN(MEDT_LOGSTR, "recv len is err uiFrameLen =%u", uiLen);
        return COS_ERR;
    }
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    if (pstChannel->ucOpen.load() == 0) return COS_ERR;
    uint32_t uiRet = COS_OK;
    if (!AdmitFrame(pstChannel, uiSrcType, false, &uiRet)) {
        const uint8_t *pucPart = pucData;
        return SkipFrame(pstChannel, uiFrameType, &pucPart, &uiLen, 1, uiTimeStamp, uiRet);
    }
    stru_SEG astSegs[kMaxNal];
    const uint32_t uiType = Medt_VCurParam(pstChannel).uiVideoType.load();
    uint32_t uiSegCnt = 0;
    uint8_t ucType = uiFrameType == MEDT_FRAME_TYPE_I ? MEDT_FRAME_TYPE_I : 0;
    if (Medt_IsH264Type(uiType)) {
        uiSegCnt = Medt_VCache_SplitStream(pstChannel, pucData, uiLen, uiFrameType, astSegs);
        if (uiSegCnt == 0) return COS_ERR;
        int32_t iType = UnitsFrameType(astSegs, uiSegCnt);
        if (iType >= 0) ucType = static_cast<uint8_t>(iType);
    }
    Medt_VStream_AjustTimeStamp(pstChannel, uiSrcType, uiTimeStamp, ucType == MEDT_FRAME_TYPE_I);
    CheckSize(pstChannel, ucType == MEDT_FRAME_TYPE_I);
    *pbPacked = true;
    if (uiSegCnt != 0) return Medt_VCache_PackectNaluStream(pstChannel, astSegs, uiSegCnt, ucType);
    return Medt_Video_PackectBaseStream(pstChannel, pucData, uiLen, ucType);
}

uint32_t WriteNalu(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint8_t **ppucNal, uint32_t *puiNalLen,
                   uint32_t uiNalCnt, uint32_t uiTimeStamp, uint32_t uiFrameType, bool *pbPacked) {
    if (!ChannelWritable(pstChannel) || ppucNal == nullptr || puiNalLen == nullptr || uiNalCnt == 0 ||
        uiNalCnt > kMaxNal) {
        return COS_ERR;
    }
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    if (pstChannel->ucOpen.load() == 0) return COS_ERR;
    uint32_t uiRet = COS_OK;
    if (!AdmitFrame(pstChannel, uiSrcType, true, &uiRet)) {
        return SkipFrame(pstChannel, uiFrameType, ppucNal, puiNalLen, uiNalCnt, uiTimeStamp, uiRet);
    }
    stru_SEG astSegs[kMaxNal];
    for (uint32_t i = 0; i < uiNalCnt; i++) {
        if (ppucNal[i] == nullptr) return COS_ERR;
        uint32_t uiCode = StartCodeAt(ppucNal[i], 0, puiNalLen[i]);
        if (uiCode == 0) return COS_ERR;
        astSegs[i] = stru_SEG{ppucNal[i] + uiCode, puiNalLen[i] - uiCode, true};
    }
    int32_t iType = UnitsFrameType(astSegs, uiNalCnt);
    uint8_t ucType = iType >= 0 ? static_cast<uint8_t>(iType)
                                : (uiFrameType == MEDT_FRAME_TYPE_I ? MEDT_FRAME_TYPE_I : 0);
    Medt_VStream_AjustTimeStamp(pstChannel, uiSrcType, uiTimeStamp, ucType == MEDT_FRAME_TYPE_I);
    CheckSize(pstChannel, ucType == MEDT_FRAME_TYPE_I);
    *pbPacked = true;
    return Medt_VCache_PackectNaluStream(pstChannel, astSegs, uiNalCnt, ucType);
}

}  // namespace

uint32_t Medt_VStream_WriteBitStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint8_t *pucData,
                                     uint32_t uiLen, uint32_t uiTimeStamp, uint32_t uiFrameType) {
    bool bPacked = false;
    const uint32_t uiRet = WriteBit(pstChannel, uiSrcType, pucData, uiLen, uiTimeStamp, uiFrameType, &bPacked);
    if (bPacked && uiRet == COS_OK) Medt_Hook_StreamFrame();
    return uiRet;
}

uint32_t Medt_VStream_WriteNaluStream(stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiSrcType, uint8_t **ppucNal,
                                      uint32_t *puiNalLen, uint32_t uiNalCnt, uint32_t uiTimeStamp,
                                      uint32_t uiFrameType) {
    bool bPacked = false;
    const uint32_t uiRet =
        WriteNalu(pstChannel, uiSrcType, ppucNal, puiNalLen, uiNalCnt, uiTimeStamp, uiFrameType, &bPacked);
    if (bPacked && uiRet == COS_OK) Medt_Hook_StreamFrame();
    return uiRet;
}

uint32_t Medt_VStream_SetMaxReadNum(uint32_t uiCount) {
    uint16_t usMax = (uiCount >= 1 && uiCount <= MEDT_VREAD_MAX) ? static_cast<uint16_t>(uiCount) : MEDT_VREAD_MAX;
    g_stMng.usMaxRead.store(usMax);
    COS_LOG_INFO(MEDT_LOGSTR, "set max read num is %u", static_cast<uint32_t>(usMax));
    return COS_OK;
}

uint32_t Medt_VCache_SplitStream1(uint8_t *pucData, uint32_t uiLen, uint8_t **ppucNal, uint32_t *puiNalLen,
                                  uint32_t *puiNalCnt, uint32_t *puiTotal, uint32_t *puiNodeCnt) {
    if (ppucNal == nullptr || puiNalLen == nullptr || puiNalCnt == nullptr) return COS_ERR;
    if (pucData == nullptr || uiLen <= 4) {
        COS_LOG_ERR(MEDT_LOGSTR, "frame err pucData[%p] uiLen[%u]", static_cast<void *>(pucData), uiLen);
        return COS_ERR;
    }
    constexpr uint32_t kMaxUnits = 32;
    uint32_t uiCnt = 0;
    uint32_t uiTotal = 0;
    uint32_t uiNodes = 0;
    uint32_t uiUnitStart = 0;
    bool bInUnit = false;
    for (uint32_t uiPos = 0; uiPos < uiLen;) {
        uint32_t uiCode = StartCodeAt(pucData, uiPos, uiLen);
        if (uiCode == 0) {
            uiPos++;
            continue;
        }
        if (bInUnit && uiPos > uiUnitStart) {
            if (uiCnt == kMaxUnits) break;
            ppucNal[uiCnt] = pucData + uiUnitStart;
            puiNalLen[uiCnt++] = uiPos - uiUnitStart;
        }
        uiPos += uiCode;
        uiUnitStart = uiPos;
        bInUnit = true;
    }
    if (bInUnit && uiLen > uiUnitStart && uiCnt < kMaxUnits) {
        ppucNal[uiCnt] = pucData + uiUnitStart;
        puiNalLen[uiCnt++] = uiLen - uiUnitStart;
    }
    if (uiCnt == 0) {
        COS_LOG_ERR(MEDT_LOGSTR, "frame err uiNalNum[%u]", uiCnt);
        return COS_ERR;
    }
    for (uint32_t i = 0; i < uiCnt; i++) {
        uiTotal += puiNalLen[i] + 4;
        uiNodes += NodesFor(puiNalLen[i] + 4);
    }
    *puiNalCnt = uiCnt;
    if (puiTotal != nullptr) *puiTotal = uiTotal;
    if (puiNodeCnt != nullptr) *puiNodeCnt = uiNodes;
    return COS_OK;
}
