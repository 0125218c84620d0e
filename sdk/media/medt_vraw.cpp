// Raw video cache (contract and locks: medt_vraw.h).
//
// Buffer hand-off, the stream caches' rules applied to whole pictures:
// - Only the writer (under the cache's writer mutex) links, unlinks and
//   recycles buffers. A buffer is filled, then marked '0', then linked
//   behind the tail (release order), so a reader that reaches it sees it
//   whole.
// - A reader takes a buffer only by setting its hold byte and then checking
//   that the buffer is still what it wanted (the list reference re-read, or
//   the magic and the sequence number of a successor), all sequentially
//   consistent. The writer, after unlinking a buffer, clears its magic and
//   then reads its holds: a held buffer goes to the held list, an unheld one
//   to the free list. One of the two always sees the other, so a reader
//   never keeps a buffer the writer recycles.
// - A walking reader holds the successor before it lets go of the current.
// - Buffer memory is freed (picture change to a larger size, close) only
//   after the buffers are unreachable and the cache's in-call count of
//   readers was seen at 0; a larger picture waits until nobody holds one,
//   a close keeps held buffers until their readers are deleted.
#include "medt_vraw.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_int.h"
#include "medt_vstream.h"
#include "memd.h"

namespace {

constexpr uint32_t kMagic = '0';
constexpr uint16_t kOpenStandardNum = 5;        // buffers a new cache aims at
constexpr uint16_t kNoEncoderMax = 5;           // buffers without an encoder hook
constexpr uint16_t kOpenSpacingMs = 80;
constexpr uint16_t kPreOffSpacingMs = 100;
constexpr uint32_t kMaxBufs = 32;               // above every buffer target of the design
constexpr uint32_t kWriteLogEvery = 1002;
constexpr uint32_t kRebasePictures = 2000;
constexpr uint32_t kJumpMs = 1000;
constexpr uint32_t kBackGapMs = 50;
constexpr uint32_t kMaxSide = 8192;             // pixels per side accepted
constexpr uint8_t kChangeNone = 0;
constexpr uint8_t kChangeUnseen = 1;
constexpr uint8_t kChangeSeen = 2;

struct stru_PRE_LEVEL {
    uint16_t usSpacingMs;
    uint16_t usBufs;
};
// By device ability 0, 1, 2.
constexpr std::array<stru_PRE_LEVEL, 3> kPreLevels{{{40, 30}, {60, 15}, {80, 8}}};

}  // namespace

struct stru_MEDT_VRAW_NODE {
    std::atomic<uint32_t> uiMagic;          // '0' while in the data list
    std::atomic<uint32_t> uiSeq;
    uint32_t uiTimeStamp;                   // ms since local midnight
    uint32_t uiDayBase;
    std::atomic<uint8_t> aucUsed[MEDT_VRAW_MAX_READERS];
    std::atomic<stru_MEDT_VRAW_NODE *> pstNext;
    uint8_t *Picture() { return reinterpret_cast<uint8_t *>(this) + MEDT_VRAW_HEAD; }
};
static_assert(sizeof(stru_MEDT_VRAW_NODE) == MEDT_VRAW_HEAD);

struct stru_MEDT_VRAW {
    uint8_t ucMagic = 0;
    std::atomic<uint8_t> ucOpen{0};
    std::atomic<uint16_t> uStandardNum{kOpenStandardNum};
    std::atomic<uint32_t> uiBchgFlag{0};    // written under the writer mutex
    uint16_t usBufCnt = 0;                  // writer mutex
    std::atomic<uint16_t> usBufCntSeen{0};  // copy for lock-free readers of the count
    uint16_t usReadCnt = 0;                 // lock B
    std::atomic<uint16_t> usSpacingMs{kOpenSpacingMs};
    uint16_t usWriteCnt = 0;
    int32_t iCamera = 0;
    int32_t iStream = 0;
    std::atomic<uint32_t> uiWidth{0};
    std::atomic<uint32_t> uiHeight{0};
    std::atomic<uint32_t> uiRawType{0};
    uint32_t uiSeq = 0;
    uint32_t uiBufSize = 0;                 // picture bytes of the allocated buffers
    std::atomic<stru_MEDT_VRAW_NODE *> pstHead{nullptr};
    std::atomic<stru_MEDT_VRAW_NODE *> pstTail{nullptr};
    uint32_t uiDataCnt = 0;
    std::atomic<uint32_t> uiDataCntSeen{0};
    std::array<stru_MEDT_VRAW_NODE *, kMaxBufs> apstFree{};
    uint32_t uiFreeCnt = 0;
    std::array<stru_MEDT_VRAW_NODE *, kMaxBufs> apstHeld{};
    uint32_t uiHeldCnt = 0;
    std::array<stru_MEDT_VRAW_NODE *, kMaxBufs> apstAll{};
    stru_MEDT_TSTATE stTs{};
    std::atomic<uint32_t> uiInCall{0};      // readers inside a call
    stru_COS_MUTEX stWriteMutex{};
    stru_MEDT_VRAW *pstSelf = nullptr;
    stru_COS_LIST_NODE stNode{};
};

struct stru_MEDT_VRAW_RHANDLE {
    uint8_t ucMagic = 0;
    std::atomic<uint8_t> ucUsed{0};
    std::atomic<uint8_t> ucChange{kChangeNone};
    uint32_t uiMode = 0;
    uint32_t uiLastSeq = 0;
    uint32_t uiReadIdx = 0;
    std::atomic<stru_MEDT_VRAW_NODE *> pstCur{nullptr};
    std::atomic<stru_MEDT_VRAW_NODE *> pstWait{nullptr};
    std::atomic<stru_MEDT_VRAW *> pstCache{nullptr};
    std::atomic<uint8_t> ucClosed{0};
    stru_MEDT_VRAW_RHANDLE *pstSelf = nullptr;
    stru_COS_LIST_NODE stNode{};
};

namespace {

struct stru_MEDT_VRAW_MNG {
    std::atomic<uint8_t> ucInit{0};
    stru_COS_MUTEX stLockA{};
    stru_COS_LIST stCacheList{};               // lock A
    stru_COS_MUTEX stLockB{};
    uint16_t usMaxRead = MEDT_VRAW_MAX_READERS;
    uint16_t usReadCnt = 0;                    // lock B
    uint32_t uiNextIdx = 0;                    // lock B, never reused
    stru_COS_LIST stHandleList{};              // lock B
    // Every handle record by reader index, for the writer's lock-free scans.
    std::array<std::atomic<stru_MEDT_VRAW_RHANDLE *>, MEDT_VRAW_MAX_READERS> apstHandles{};
};

stru_MEDT_VRAW_MNG g_stRaw;

inline bool CacheValid(const stru_MEDT_VRAW *pstCache) {
    return pstCache != nullptr && pstCache->pstSelf == pstCache && pstCache->ucMagic == kMagic;
}
inline bool HandleValid(const stru_MEDT_VRAW_RHANDLE *pstHandle) {
    return pstHandle != nullptr && pstHandle->pstSelf == pstHandle && pstHandle->ucMagic == kMagic &&
           pstHandle->ucUsed.load() != 0;
}

// A reader inside a call on a cache; buffers are not freed meanwhile.
class InCall {
public:
    explicit InCall(stru_MEDT_VRAW *pstCache) : m_(pstCache) { m_->uiInCall.fetch_add(1); }
    ~InCall() { m_->uiInCall.fetch_sub(1); }
    InCall(const InCall &) = delete;
    InCall &operator=(const InCall &) = delete;

private:
    stru_MEDT_VRAW *m_;
};

// Writer: waits until no reader is inside a call (calls never block).
void WaitNoReaderInCall(stru_MEDT_VRAW *pstCache) {
    while (pstCache->uiInCall.load() != 0) Cos_Sleep(1);
}

// ------------------------------------------------------------ holds
inline void Hold(stru_MEDT_VRAW_NODE *pstNode, uint32_t uiIdx) { pstNode->aucUsed[uiIdx].store(1); }
inline void Let(stru_MEDT_VRAW_NODE *pstNode, uint32_t uiIdx) {
    if (pstNode != nullptr) pstNode->aucUsed[uiIdx].store(0);
}
bool AnyHold(stru_MEDT_VRAW_NODE *pstNode) {
    for (auto &ucUsed : pstNode->aucUsed) {
        if (ucUsed.load() != 0) return true;
    }
    return false;
}

// Holds what a reference points at, re-reading it until stable.
stru_MEDT_VRAW_NODE *HoldRef(std::atomic<stru_MEDT_VRAW_NODE *> &ref, uint32_t uiIdx) {
    for (;;) {
        stru_MEDT_VRAW_NODE *pstNode = ref.load();
        if (pstNode == nullptr) return nullptr;
        Hold(pstNode, uiIdx);
        if (ref.load() == pstNode) return pstNode;
        Let(pstNode, uiIdx);
    }
}

// Holds a list buffer (head or tail) that is still in the data list.
stru_MEDT_VRAW_NODE *HoldListed(std::atomic<stru_MEDT_VRAW_NODE *> &ref, uint32_t uiIdx) {
    stru_MEDT_VRAW_NODE *pstNode = HoldRef(ref, uiIdx);
    if (pstNode != nullptr && pstNode->uiMagic.load() != kMagic) {
        Let(pstNode, uiIdx);
        return nullptr;
    }
    return pstNode;
}

enum class EN_SUCC { NONE, OK, BAD };
// Holds the successor of a held buffer when it is the picture that follows.
EN_SUCC HoldSuccessor(stru_MEDT_VRAW_NODE *pstNode, uint32_t uiIdx, stru_MEDT_VRAW_NODE **ppstNext) {
    stru_MEDT_VRAW_NODE *pstNext = HoldRef(pstNode->pstNext, uiIdx);
    if (pstNext == nullptr) return EN_SUCC::NONE;
    // Magic first, then the number: a listed magic and the number that
    // follows prove the buffer was not refilled in between (a refill stores
    // its number before its magic).
    const bool bListed = pstNext->uiMagic.load() == kMagic;
    uint32_t uiSeq = pstNext->uiSeq.load();
    if (bListed && (uiSeq == pstNode->uiSeq.load() + 1 || uiSeq == 0)) {
        *ppstNext = pstNext;
        return EN_SUCC::OK;
    }
    Let(pstNext, uiIdx);
    return EN_SUCC::BAD;
}

void LetAll(stru_MEDT_VRAW_RHANDLE *pstHandle) {
    stru_MEDT_VRAW_NODE *pstCur = pstHandle->pstCur.exchange(nullptr);
    stru_MEDT_VRAW_NODE *pstWait = pstHandle->pstWait.exchange(nullptr);
    Let(pstCur, pstHandle->uiReadIdx);
    if (pstWait != pstCur) Let(pstWait, pstHandle->uiReadIdx);
}

// ------------------------------------------------------------ writer side
bool HookOrFlag() {
    stru_MEDT_FUNCS *pstFuns = Medt_Get_FunTable();
    return pstFuns->pfunEncoderCreate.load() != nullptr || pstFuns->iEncodeFlag.load() != 0;
}

// Handle of a reader index when it is a live reader of this cache.
stru_MEDT_VRAW_RHANDLE *LiveReader(stru_MEDT_VRAW *pstCache, uint32_t uiIdx) {
    stru_MEDT_VRAW_RHANDLE *pstHandle = g_stRaw.apstHandles[uiIdx].load();
    if (pstHandle == nullptr || pstHandle->ucUsed.load() == 0 || pstHandle->ucClosed.load() != 0 ||
        pstHandle->pstCache.load() != pstCache) {
        return nullptr;
    }
    return pstHandle;
}

// Clears holds left by readers that no longer exist. A live reader always
// lets go of what it holds itself, so its holds are never taken away (a
// reader between setting its hold and storing its position would lose it).
void ClearDeadHolds(stru_MEDT_VRAW *pstCache, stru_MEDT_VRAW_NODE *pstNode) {
    for (uint32_t i = 0; i < MEDT_VRAW_MAX_READERS; i++) {
        if (pstNode->aucUsed[i].load() != 0 && LiveReader(pstCache, i) == nullptr) Let(pstNode, i);
    }
}

void PushFree(stru_MEDT_VRAW *pstCache, stru_MEDT_VRAW_NODE *pstNode) {
    pstCache->apstFree[pstCache->uiFreeCnt++] = pstNode;
}

// Unlinks the head of the data list; it goes to the held list when a reader
// holds it, else to the free list.
void CutHead(stru_MEDT_VRAW *pstCache) {
    stru_MEDT_VRAW_NODE *pstHead = pstCache->pstHead.load();
    if (pstHead == nullptr) return;
    stru_MEDT_VRAW_NODE *pstNext = pstHead->pstNext.load();
    pstCache->pstHead.store(pstNext);
    if (pstNext == nullptr) pstCache->pstTail.store(nullptr);
    pstCache->uiDataCnt--;
    pstCache->uiDataCntSeen.store(pstCache->uiDataCnt);
    pstHead->uiMagic.store(0);
    if (AnyHold(pstHead)) {
        pstCache->apstHeld[pstCache->uiHeldCnt++] = pstHead;
    } else {
        PushFree(pstCache, pstHead);
    }
}

// Held buffers that nobody holds any more go back to the free list.
void HeldPass(stru_MEDT_VRAW *pstCache) {
    uint32_t uiKept = 0;
    for (uint32_t i = 0; i < pstCache->uiHeldCnt; i++) {
        stru_MEDT_VRAW_NODE *pstNode = pstCache->apstHeld[i];
        ClearDeadHolds(pstCache, pstNode);
        if (AnyHold(pstNode)) {
            pstCache->apstHeld[uiKept++] = pstNode;
        } else {
            PushFree(pstCache, pstNode);
        }
    }
    pstCache->uiHeldCnt = uiKept;
}

void Medt_VRawCache_AllocNode(stru_MEDT_VRAW *pstCache) {
    uint16_t usBefore = pstCache->usBufCnt;
    while (pstCache->usBufCnt < pstCache->uStandardNum.load() && pstCache->usBufCnt < kMaxBufs &&
           (pstCache->usBufCnt < kNoEncoderMax || HookOrFlag())) {
        void *pvMem = COS_MALLOC(static_cast<size_t>(MEDT_VRAW_HEAD) + pstCache->uiBufSize);
        if (pvMem == nullptr) {
            pstCache->uStandardNum.store(pstCache->usBufCnt);
            break;
        }
        auto *pstNode = new (pvMem) stru_MEDT_VRAW_NODE{};
        pstCache->apstAll[pstCache->usBufCnt++] = pstNode;
        PushFree(pstCache, pstNode);
    }
    pstCache->usBufCntSeen.store(pstCache->usBufCnt);
    if (pstCache->usBufCnt != usBefore) {
        COS_LOG_INFO(MEDT_VRAW_LOGSTR, "camera %d stream %d  cache yuv %u frames", pstCache->iCamera,
                     pstCache->iStream, static_cast<uint32_t>(pstCache->usBufCnt));
    }
}

// Buffers freed once none is reachable and no reader is inside a call;
// with bKeepHeld a buffer a reader still holds stays (a reader of a closed
// cache may still be using its picture) and goes when that reader is deleted.
void FreeBuffers(stru_MEDT_VRAW *pstCache, bool bKeepHeld) {
    pstCache->pstHead.store(nullptr);
    pstCache->pstTail.store(nullptr);
    WaitNoReaderInCall(pstCache);
    uint16_t usKept = 0;
    for (uint32_t i = 0; i < pstCache->usBufCnt; i++) {
        stru_MEDT_VRAW_NODE *pstNode = pstCache->apstAll[i];
        pstCache->apstAll[i] = nullptr;
        if (bKeepHeld && AnyHold(pstNode)) {
            pstCache->apstAll[usKept++] = pstNode;
            continue;
        }
        pstNode->~stru_MEDT_VRAW_NODE();
        COS_FREE(pstNode);
    }
    pstCache->usBufCnt = usKept;
    pstCache->usBufCntSeen.store(usKept);
    pstCache->uiDataCnt = 0;
    pstCache->uiDataCntSeen.store(0);
    pstCache->uiFreeCnt = 0;
    pstCache->uiHeldCnt = 0;
}

stru_MEDT_VRAW_NODE *Medt_VRawList_Pop(stru_MEDT_VRAW *pstCache) {
    if (pstCache->uiFreeCnt == 0) {
        uint32_t uiKeep = pstCache->usBufCnt > 10 ? pstCache->usBufCnt - 5u : pstCache->usBufCnt - 1u;
        while (pstCache->uiDataCnt > uiKeep) CutHead(pstCache);
    }
    if (pstCache->uiFreeCnt == 0) {
        COS_LOG_INFO(MEDT_VRAW_LOGSTR, "vraw  cache %u free used %u two cache %u",
                     static_cast<uint32_t>(pstCache->usBufCnt), pstCache->uiDataCnt, pstCache->uiHeldCnt);
        return nullptr;
    }
    return pstCache->apstFree[--pstCache->uiFreeCnt];
}

// Whether every reader of the cache let the changed pictures go.
bool ReadersSawChange(stru_MEDT_VRAW *pstCache) {
    for (uint32_t i = 0; i < MEDT_VRAW_MAX_READERS; i++) {
        stru_MEDT_VRAW_RHANDLE *pstHandle = LiveReader(pstCache, i);
        if (pstHandle == nullptr || pstHandle->ucChange.load() != kChangeUnseen) continue;
        bool bHolds = pstHandle->pstCur.load() != nullptr || pstHandle->pstWait.load() != nullptr;
        if (pstHandle->uiMode != MEDT_VRAW_READ_NEWEST || bHolds) {
            COS_LOG_FILTER(MEDT_VRAW_LOGSTR, EN_COS_LOG_LVL_ERR, "read handle %p do not read data",
                           static_cast<void *>(pstHandle));
            return false;
        }
    }
    return true;
}

// Completes a picture change: false while it must wait (the picture is then
// dropped).
bool Medt_Vraw_ResetWriteBuffBoolOk(stru_MEDT_VRAW *pstCache) {
    if (!ReadersSawChange(pstCache)) return false;
    if (pstCache->uiBchgFlag == 2) {
        // Buffers are freed: nobody may hold one (a reader that still does
        // keeps the change waiting).
        for (uint32_t i = 0; i < pstCache->usBufCnt; i++) {
            stru_MEDT_VRAW_NODE *pstNode = pstCache->apstAll[i];
            ClearDeadHolds(pstCache, pstNode);
            if (AnyHold(pstNode)) return false;
        }
    }
    while (pstCache->pstHead.load() != nullptr) CutHead(pstCache);
    HeldPass(pstCache);
    if (pstCache->uiBchgFlag == 2) {
        // A newest-picture reader that raced the check above may have taken
        // the tail meanwhile: its buffer is on the held list and must live.
        if (pstCache->uiHeldCnt != 0) return false;
        FreeBuffers(pstCache, false);
        pstCache->uiBufSize = Medt_VRaw_PictureSize(pstCache->uiWidth.load(), pstCache->uiHeight.load(),
                                                    pstCache->uiRawType.load());
    }
    for (uint32_t i = 0; i < MEDT_VRAW_MAX_READERS; i++) {
        stru_MEDT_VRAW_RHANDLE *pstHandle = LiveReader(pstCache, i);
        uint8_t ucSeen = kChangeSeen;
        if (pstHandle != nullptr) pstHandle->ucChange.compare_exchange_strong(ucSeen, kChangeNone);
    }
    pstCache->uiBchgFlag = 0;
    return true;
}

void Medt_VRaw_AjustTimeStamp(stru_MEDT_VRAW *pstCache, uint32_t uiStamp) {
    stru_MEDT_TSTATE *pstTs = &pstCache->stTs;
    if (pstTs->uiDayBase == 0) {
        Medt_Ts_Start(pstTs, uiStamp);
        return;
    }
    uint32_t uiGap = Medt_Ts_Step(pstTs, uiStamp, kBackGapMs);
    if (uiGap > kJumpMs) COS_LOG_WARN(MEDT_VRAW_LOGSTR, "raw write data may err interval is %u", uiGap);
    if (pstTs->uiFrameCnt >= kRebasePictures) Medt_Ts_Rebase(pstTs, uiStamp);
    pstTs->uiLastStamp = uiStamp;
}

// Lock A held.
stru_MEDT_VRAW *FindOpenCache(int32_t iCamera, int32_t iStream) {
    stru_COS_LIST_ITER stIter{};
    for (auto *pstCache = static_cast<stru_MEDT_VRAW *>(Cos_ListLoopHead(&g_stRaw.stCacheList, &stIter));
         pstCache != nullptr;
         pstCache = static_cast<stru_MEDT_VRAW *>(Cos_ListLoopNext(&g_stRaw.stCacheList, &stIter))) {
        if (pstCache->ucOpen.load() != 0 && pstCache->iCamera == iCamera && pstCache->iStream == iStream) {
            return pstCache;
        }
    }
    return nullptr;
}

// Lock B held: an unused record, or a new one with the next reader index.
stru_MEDT_VRAW_RHANDLE *TakeRecord() {
    return Medt_TakeReaderRecord<stru_MEDT_VRAW_RHANDLE>(&g_stRaw.stHandleList, &g_stRaw.uiNextIdx,
                                                         MEDT_VRAW_MAX_READERS, g_stRaw.apstHandles,
                                                         [](stru_MEDT_VRAW_RHANDLE *pstNew) { pstNew->ucMagic = kMagic; });
}

void CloseCache(stru_MEDT_VRAW *pstCache) {
    {
        CosLockGuard stGuardB(&g_stRaw.stLockB);
        pstCache->ucOpen.store(0);
        stru_COS_LIST_ITER stIter{};
        for (auto *pstHandle = static_cast<stru_MEDT_VRAW_RHANDLE *>(Cos_ListLoopHead(&g_stRaw.stHandleList, &stIter));
             pstHandle != nullptr;
             pstHandle = static_cast<stru_MEDT_VRAW_RHANDLE *>(Cos_ListLoopNext(&g_stRaw.stHandleList, &stIter))) {
            if (pstHandle->ucUsed.load() != 0 && pstHandle->pstCache.load() == pstCache) pstHandle->ucClosed.store(1);
        }
        pstCache->usReadCnt = 0;
    }
    CosLockGuard stGuardW(&pstCache->stWriteMutex);
    uint32_t uiData = pstCache->uiDataCnt;
    uint32_t uiHeld = pstCache->uiHeldCnt;
    while (pstCache->pstHead.load() != nullptr) CutHead(pstCache);
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, " raw handle destroyed free cache node %d %d ", static_cast<int>(uiData),
                 static_cast<int>(uiHeld));
    // Closed handles give nothing once no reader is inside a call; what they
    // still hold stays until they are deleted.
    FreeBuffers(pstCache, true);
}

// The reader's position after a walking step from a held buffer.
void StepFrom(stru_MEDT_VRAW_RHANDLE *pstHandle, stru_MEDT_VRAW *pstCache, stru_MEDT_VRAW_NODE *pstCur) {
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_VRAW_NODE *pstNext = nullptr;
    if (pstCur->uiMagic.load() == kMagic) {
        EN_SUCC enSucc = HoldSuccessor(pstCur, uiIdx, &pstNext);
        if (enSucc == EN_SUCC::OK) {
            pstHandle->pstCur.store(pstNext);
            Let(pstCur, uiIdx);
            return;
        }
        if (enSucc == EN_SUCC::NONE) {
            // At the tail: wait there for the next picture.
            pstHandle->pstWait.store(pstCur);
            pstHandle->pstCur.store(nullptr);
            return;
        }
    }
    // The buffer left the data list: start again at its head.
    pstHandle->pstCur.store(HoldListed(pstCache->pstHead, uiIdx));
    if (pstHandle->pstCur.load() != pstCur) Let(pstCur, uiIdx);
}

void GivePicture(stru_MEDT_VRAW_RHANDLE *pstHandle, stru_MEDT_VRAW_NODE *pstNode, uint8_t **ppucPicture,
                 uint32_t *puiTimeStamp) {
    pstHandle->uiLastSeq = pstNode->uiSeq.load();
    *ppucPicture = pstNode->Picture();
    if (puiTimeStamp != nullptr) *puiTimeStamp = pstNode->uiTimeStamp;
}

// Motion detection reads the newest raw picture through its reader slots;
// these fill them with this cache while it runs.
uint32_t MemdGetInfo(uint32_t uiCamera, uint32_t uiStream, stru_MEMD_RAW_INFO *pstInfo) {
    struct_MEDT_VIDEO_DES stDes{};
    if (pstInfo == nullptr ||
        Medt_Vraw_GetInfo(static_cast<int32_t>(uiCamera), static_cast<int32_t>(uiStream), &stDes) != COS_OK) {
        return COS_ERR;
    }
    *pstInfo = stru_MEMD_RAW_INFO{stDes.uiVideoType, stDes.uiWidth, stDes.uiHeight};
    return COS_OK;
}
void *MemdCreate(uint32_t uiCamera, uint32_t uiStream, uint32_t uiMode) {
    return Medt_VRaw_CreatRHandle(static_cast<int32_t>(uiCamera), static_cast<int32_t>(uiStream), uiMode);
}
uint32_t MemdDelete(void *hRead) { return Medt_VRaw_DeleteReadHandle(static_cast<stru_MEDT_VRAW_RHANDLE *>(hRead)); }
uint32_t MemdRead(void *hRead, unsigned char **ppucPicture, uint32_t *puiStamp, uint32_t *puiChanged) {
    return Medt_VRaw_ReadOneData(static_cast<stru_MEDT_VRAW_RHANDLE *>(hRead), ppucPicture, puiStamp, puiChanged);
}
uint32_t MemdUsed(void *hRead) { return Medt_VRaw_SetFrameUsed(static_cast<stru_MEDT_VRAW_RHANDLE *>(hRead)); }

template <class F>
void ClearIfOurs(std::atomic<F> &slot, F pfun) {
    slot.compare_exchange_strong(pfun, nullptr);
}

void MemdSlots(bool bFill) {
    stru_MEMD_RAW_FUNS &stFuns = Memd_GetRawFuns();
    if (bFill) {
        stFuns.pfunGetInfo.store(&MemdGetInfo);
        stFuns.pfunCreatRHandle.store(&MemdCreate);
        stFuns.pfunDeleteReadHandle.store(&MemdDelete);
        stFuns.pfunReadOneData.store(&MemdRead);
        stFuns.pfunSetFrameUsed.store(&MemdUsed);
        return;
    }
    ClearIfOurs(stFuns.pfunGetInfo, &MemdGetInfo);
    ClearIfOurs(stFuns.pfunCreatRHandle, &MemdCreate);
    ClearIfOurs(stFuns.pfunDeleteReadHandle, &MemdDelete);
    ClearIfOurs(stFuns.pfunReadOneData, &MemdRead);
    ClearIfOurs(stFuns.pfunSetFrameUsed, &MemdUsed);
}

stru_MEDT_VRAW *OpenCacheOf(int32_t iCamera, int32_t iStream) {
    CosLockGuard stGuardA(&g_stRaw.stLockA);
    return FindOpenCache(iCamera, iStream);
}

// Hands the camera's open cache (or none) to the video stream cache. Not
// under lock A: the stream cache calls the application's hooks under its own
// lock, and a hook may open a raw cache. A close and an open racing here
// could leave the older answer behind, so each caller looks again after
// attaching: the last one to attach has seen what it attached still true.
void SyncStreamCache(int32_t iCamera, int32_t iStream) {
    stru_MEDT_VRAW *pstOpen = OpenCacheOf(iCamera, iStream);
    for (;;) {
        Medt_VWrite_AddRawCache(iCamera, iStream, pstOpen);
        stru_MEDT_VRAW *pstNow = OpenCacheOf(iCamera, iStream);
        if (pstNow == pstOpen) return;
        pstOpen = pstNow;
    }
}

}  // namespace

uint32_t Medt_VRaw_PictureSize(uint32_t uiWidth, uint32_t uiHeight, uint32_t uiRawType) {
    uint64_t ullPixels = static_cast<uint64_t>(uiWidth) * uiHeight;
    uint64_t ullSize;
    if (uiRawType >= MEDT_RAW_I420_MIN && uiRawType <= MEDT_RAW_I420_MAX) {
        ullSize = ullPixels * 3 / 2;
    } else if (uiRawType >= MEDT_RAW_422_MIN && uiRawType <= MEDT_RAW_422_MAX) {
        ullSize = ullPixels * 2;
    } else {
        ullSize = ullPixels * 3;
    }
    return ullSize > UINT32_MAX - MEDT_VRAW_HEAD ? 0 : static_cast<uint32_t>(ullSize);
}

uint32_t Medt_Vraw_Init() {
    if (g_stRaw.ucInit.load() != 0) return COS_OK;
    if (!Medt_CreateMutexes(MEDT_VRAW_LOGSTR, {&g_stRaw.stLockA, &g_stRaw.stLockB})) return COS_ERR;
    g_stRaw.stCacheList = stru_COS_LIST{};
    g_stRaw.stHandleList = stru_COS_LIST{};
    g_stRaw.usReadCnt = 0;
    g_stRaw.uiNextIdx = 0;
    for (auto &pstHandle : g_stRaw.apstHandles) pstHandle.store(nullptr);
    g_stRaw.ucInit.store(1);
    MemdSlots(true);
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, "raw mng init ok");
    return COS_OK;
}

uint32_t Medt_Vraw_Destroy() {
    if (g_stRaw.ucInit.exchange(0) == 0) return COS_OK;
    MemdSlots(false);
    while (auto *pstCache = static_cast<stru_MEDT_VRAW *>(Cos_list_NodeTakeHead(&g_stRaw.stCacheList))) {
        if (pstCache->ucOpen.load() != 0) CloseCache(pstCache);
        {
            CosLockGuard stGuardW(&pstCache->stWriteMutex);
            FreeBuffers(pstCache, false);
        }
        Cos_MutexDelete(&pstCache->stWriteMutex);
        pstCache->pstSelf = nullptr;
        pstCache->~stru_MEDT_VRAW();
        COS_FREE(pstCache);
    }
    while (auto *pstHandle = static_cast<stru_MEDT_VRAW_RHANDLE *>(Cos_list_NodeTakeHead(&g_stRaw.stHandleList))) {
        pstHandle->pstSelf = nullptr;
        pstHandle->~stru_MEDT_VRAW_RHANDLE();
        COS_FREE(pstHandle);
    }
    for (auto &pstHandle : g_stRaw.apstHandles) pstHandle.store(nullptr);
    Cos_MutexDelete(&g_stRaw.stLockB);
    Cos_MutexDelete(&g_stRaw.stLockA);
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, "destroyed  ok");
    return COS_OK;
}

stru_MEDT_VRAW *Medt_VRaw_OpenWriteHandle(int32_t iCamera, int32_t iStream, uint32_t uiWidth, uint32_t uiHeight,
                                          uint32_t uiRawType) {
    if (g_stRaw.ucInit.load() == 0 || iCamera < 0 || iStream < 0 || uiWidth == 0 || uiHeight == 0 ||
        uiWidth > kMaxSide || uiHeight > kMaxSide || uiRawType < MEDT_RAW_MIN || uiRawType > MEDT_RAW_422_MAX) {
        COS_LOG_ERR(MEDT_VRAW_LOGSTR, "camera %d stream %d bad raw parameter %u %u %u", iCamera, iStream, uiWidth,
                    uiHeight, uiRawType);
        return nullptr;
    }
    stru_MEDT_VRAW *pstCache = nullptr;
    {
        CosLockGuard stGuardA(&g_stRaw.stLockA);
        pstCache = FindOpenCache(iCamera, iStream);
        if (pstCache != nullptr) {
            if (pstCache->uiWidth.load() != uiWidth || pstCache->uiHeight.load() != uiHeight ||
                pstCache->uiRawType.load() != uiRawType) {
                COS_LOG_ERR(MEDT_VRAW_LOGSTR, "camera %d stream %d have creat .but parameter set differt ", iCamera,
                            iStream);
                return nullptr;
            }
        } else {
            void *pvMem = COS_MALLOCCLR(sizeof(stru_MEDT_VRAW));
            if (pvMem == nullptr) return nullptr;
            pstCache = new (pvMem) stru_MEDT_VRAW{};
            if (!Medt_CreateMutexes(MEDT_VRAW_LOGSTR, {&pstCache->stWriteMutex})) {
                pstCache->~stru_MEDT_VRAW();
                COS_FREE(pvMem);
                return nullptr;
            }
            pstCache->ucMagic = kMagic;
            pstCache->iCamera = iCamera;
            pstCache->iStream = iStream;
            pstCache->uiWidth.store(uiWidth);
            pstCache->uiHeight.store(uiHeight);
            pstCache->uiRawType.store(uiRawType);
            pstCache->uiBufSize = Medt_VRaw_PictureSize(uiWidth, uiHeight, uiRawType);
            pstCache->pstSelf = pstCache;
            pstCache->ucOpen.store(1);
            Cos_list_NodeInit(&pstCache->stNode, pstCache);
            Cos_List_NodeAddTail(&g_stRaw.stCacheList, &pstCache->stNode);
        }
        CosLockGuard stGuardW(&pstCache->stWriteMutex);
        pstCache->stTs = stru_MEDT_TSTATE{};
    }
    SyncStreamCache(iCamera, iStream);
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, "camera %d stream %d width %u height %u RaeType %u ", iCamera, iStream, uiWidth,
                 uiHeight, uiRawType);
    return pstCache;
}

uint32_t Medt_VRaw_CloseWriteHandle(stru_MEDT_VRAW *pstCache) {
    if (g_stRaw.ucInit.load() == 0 || !CacheValid(pstCache)) return COS_ERR;
    {
        CosLockGuard stGuardA(&g_stRaw.stLockA);
        if (pstCache->ucOpen.load() == 0) return COS_OK;
        CloseCache(pstCache);
    }
    // The video cache must not hand the closed cache to new encode tasks.
    SyncStreamCache(pstCache->iCamera, pstCache->iStream);
    return COS_OK;
}

uint32_t Medt_Vraw_GetInfo(int32_t iCamera, int32_t iStream, struct_MEDT_VIDEO_DES *pstDes) {
    COS_CHECK_PTR(MEDT_VRAW_LOGSTR, pstDes);
    if (g_stRaw.ucInit.load() == 0) return COS_ERR;
    CosLockGuard stGuardA(&g_stRaw.stLockA);
    stru_MEDT_VRAW *pstCache = FindOpenCache(iCamera, iStream);
    if (pstCache == nullptr) {
        COS_LOG_ERR(MEDT_VRAW_LOGSTR, "camera %d stream %d can't find ", iCamera, iStream);
        return COS_ERR;
    }
    pstDes->uiVideoType = pstCache->uiRawType.load();
    pstDes->uiWidth = pstCache->uiWidth.load();
    pstDes->uiHeight = pstCache->uiHeight.load();
    return COS_OK;
}

uint32_t Medt_VRaw_RestSetPictureInf(stru_MEDT_VRAW *pstCache, uint32_t uiWidth, uint32_t uiHeight,
                                     uint32_t uiRawType) {
    if (!CacheValid(pstCache) || pstCache->ucOpen.load() == 0) return COS_ERR;
    if (uiWidth == 0 || uiHeight == 0 || uiWidth > kMaxSide || uiHeight > kMaxSide) return COS_ERR_PARAM;
    CosLockGuard stGuardW(&pstCache->stWriteMutex);
    if (uiRawType == 0) uiRawType = pstCache->uiRawType.load();
    // A type change alone is a change too: the buffers' layout follows it.
    if (uiWidth == pstCache->uiWidth.load() && uiHeight == pstCache->uiHeight.load() &&
        uiRawType == pstCache->uiRawType.load()) {
        return COS_OK;
    }
    uint32_t uiSize = Medt_VRaw_PictureSize(uiWidth, uiHeight, uiRawType);
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, " raw handle reset width old %u new %u uiVRawType:%u", pstCache->uiWidth.load(),
                 uiWidth, uiRawType);
    pstCache->uiWidth.store(uiWidth);
    pstCache->uiHeight.store(uiHeight);
    pstCache->uiRawType.store(uiRawType);
    // The flag goes first: a reader that has seen its change state must
    // also find the flag, or it would take an old picture for a new one.
    if (pstCache->usBufCnt == 0) {
        pstCache->uiBufSize = uiSize;
        pstCache->uiBchgFlag = 1;
    } else {
        pstCache->uiBchgFlag = uiSize > pstCache->uiBufSize ? 2 : 1;
    }
    for (uint32_t i = 0; i < MEDT_VRAW_MAX_READERS; i++) {
        if (stru_MEDT_VRAW_RHANDLE *pstHandle = LiveReader(pstCache, i)) pstHandle->ucChange.store(kChangeUnseen);
    }
    return COS_OK;
}

uint32_t Medt_VRaw_SetPreRecord(stru_MEDT_VRAW *pstCache, uint32_t uiOn) {
    if (!CacheValid(pstCache)) return COS_ERR;
    if (uiOn == 1) {
        uint32_t uiLevel = Cos_GetDeviceAbility();
        const stru_PRE_LEVEL &stLevel = kPreLevels[uiLevel < kPreLevels.size() ? uiLevel : kPreLevels.size() - 1];
        pstCache->usSpacingMs.store(stLevel.usSpacingMs);
        pstCache->uStandardNum.store(stLevel.usBufs);
    } else {
        pstCache->usSpacingMs.store(kPreOffSpacingMs);
    }
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, "pstCacheNode->uStandardNum = %u ",
                 static_cast<uint32_t>(pstCache->uStandardNum.load()));
    return COS_OK;
}

uint32_t Medt_VRaw_WriteData(stru_MEDT_VRAW *pstCache, const uint8_t *pucPicture, uint32_t uiLen,
                             uint32_t uiTimeStamp) {
    if (!CacheValid(pstCache) || pucPicture == nullptr) return COS_ERR;
    CosLockGuard stGuardW(&pstCache->stWriteMutex);
    if (pstCache->ucOpen.load() == 0) return COS_ERR;
    if (++pstCache->usWriteCnt >= kWriteLogEvery) {
        pstCache->usWriteCnt = 0;
        COS_LOG_INFO(MEDT_VRAW_LOGSTR, "vraw %p write data to cache %u pstCacheNode->uiBchgFlag = %u ",
                     static_cast<void *>(pstCache), pstCache->uiSeq, pstCache->uiBchgFlag.load());
    }
    if (pstCache->uiBchgFlag != 0 && !Medt_Vraw_ResetWriteBuffBoolOk(pstCache)) return COS_OK;
    Medt_VRawCache_AllocNode(pstCache);
    HeldPass(pstCache);
    stru_MEDT_TSTATE *pstTs = &pstCache->stTs;
    if (pstTs->uiDayBase != 0 && pstCache->pstTail.load() != nullptr &&
        uiTimeStamp - pstTs->uiLastStamp < pstCache->usSpacingMs.load()) {
        return COS_OK;
    }
    if (uiLen > pstCache->uiBufSize) {
        COS_LOG_INFO(MEDT_VRAW_LOGSTR, "vraw %p write data err  ", static_cast<void *>(pstCache));
        return COS_ERR;
    }
    stru_MEDT_VRAW_NODE *pstNode = Medt_VRawList_Pop(pstCache);
    if (pstNode == nullptr) return COS_OK;
    Medt_VRaw_AjustTimeStamp(pstCache, uiTimeStamp);
    pstNode->uiMagic.store(0);
    for (auto &ucUsed : pstNode->aucUsed) ucUsed.store(0);
    pstNode->pstNext.store(nullptr);
    pstNode->uiSeq.store(++pstCache->uiSeq);
    pstNode->uiTimeStamp = pstTs->uiCurStamp;
    pstNode->uiDayBase = pstTs->uiDayBase;
    memcpy(pstNode->Picture(), pucPicture, uiLen);
    pstNode->uiMagic.store(kMagic);
    stru_MEDT_VRAW_NODE *pstTail = pstCache->pstTail.load();
    if (pstTail == nullptr) {
        pstCache->pstHead.store(pstNode);
    } else {
        pstTail->pstNext.store(pstNode);
    }
    pstCache->pstTail.store(pstNode);
    pstCache->uiDataCntSeen.store(++pstCache->uiDataCnt);
    return COS_OK;
}

stru_MEDT_VRAW_RHANDLE *Medt_VRaw_CreatRHandle(int32_t iCamera, int32_t iStream, uint32_t uiMode) {
    if (g_stRaw.ucInit.load() == 0) return nullptr;
    CosLockGuard stGuardA(&g_stRaw.stLockA);
    stru_MEDT_VRAW *pstCache = FindOpenCache(iCamera, iStream);
    if (pstCache == nullptr) return nullptr;
    CosLockGuard stGuardB(&g_stRaw.stLockB);
    stru_MEDT_VRAW_RHANDLE *pstHandle = nullptr;
    if (g_stRaw.usReadCnt >= g_stRaw.usMaxRead || (pstHandle = TakeRecord()) == nullptr) return nullptr;
    CosLockGuard stGuardW(&pstCache->stWriteMutex);
    if (pstCache->usReadCnt == 0 && Medt_Get_FunTable()->pfunReadStateNty.load() != nullptr) {
        pstCache->stTs = stru_MEDT_TSTATE{};
        Medt_Hook_ReadState(pstCache, 1, 1);
    }
    pstCache->usReadCnt++;
    g_stRaw.usReadCnt++;
    pstHandle->uiMode = uiMode;
    pstHandle->uiLastSeq = 0;
    pstHandle->ucChange.store(kChangeNone);
    pstHandle->ucClosed.store(0);
    pstHandle->pstCur.store(nullptr);
    pstHandle->pstWait.store(nullptr);
    pstHandle->pstCache.store(pstCache);
    // The writer is idle here (its mutex is held): positions are exact.
    stru_MEDT_VRAW_NODE *pstHead = pstCache->pstHead.load();
    stru_MEDT_VRAW_NODE *pstTail = pstCache->pstTail.load();
    if (pstHead != nullptr && pstCache->uiBchgFlag == 0) {
        stru_MEDT_VRAW_NODE *pstStart = pstTail;
        if (uiMode != MEDT_VRAW_READ_NEWEST) {
            stru_MEDT_VRAW_NODE *pstSecond = pstHead->pstNext.load();
            pstStart = pstSecond != nullptr ? pstSecond : pstHead;
        }
        Hold(pstStart, pstHandle->uiReadIdx);
        pstHandle->pstCur.store(pstStart);
    }
    pstHandle->ucUsed.store(1);
    stru_MEDT_VRAW_NODE *pstCur = pstHandle->pstCur.load();
    COS_LOG_INFO(MEDT_VRAW_LOGSTR,
                 " creat raw read handle [%p],read mode %u,total read cnt %d frame ts %u ,end ts %u data size %u ",
                 static_cast<void *>(pstHandle), uiMode, static_cast<int>(pstCache->usReadCnt),
                 pstCur != nullptr ? pstCur->uiTimeStamp : 0u, pstTail != nullptr ? pstTail->uiTimeStamp : 0u,
                 pstCache->uiDataCnt);
    return pstHandle;
}

uint32_t Medt_VRaw_DeleteReadHandle(stru_MEDT_VRAW_RHANDLE *pstHandle) {
    if (g_stRaw.ucInit.load() == 0 || !HandleValid(pstHandle)) return COS_ERR;
    stru_MEDT_VRAW *pstCache = pstHandle->pstCache.load();
    {
        InCall stCall(pstCache);
        LetAll(pstHandle);
    }
    if (pstHandle->ucClosed.load() != 0) {
        // A closed cache kept the buffers its readers held until now.
        CosLockGuard stGuardW(&pstCache->stWriteMutex);
        FreeBuffers(pstCache, true);
    }
    {
        CosLockGuard stGuardB(&g_stRaw.stLockB);
        if (pstHandle->ucClosed.load() == 0 && pstCache->usReadCnt > 0 && --pstCache->usReadCnt == 0 &&
            Medt_Get_FunTable()->pfunReadStateNty.load() != nullptr && pstCache->usSpacingMs.load() > 40) {
            Medt_Hook_ReadState(pstCache, 0, 1);
        }
        if (g_stRaw.usReadCnt > 0) g_stRaw.usReadCnt--;
        pstHandle->ucClosed.store(0);
        pstHandle->pstCache.store(nullptr);
        pstHandle->ucUsed.store(0);
    }
    COS_LOG_INFO(MEDT_VRAW_LOGSTR, "delete one read hdl [%p]", static_cast<void *>(pstHandle));
    return COS_OK;
}

uint32_t Medt_VRaw_ReadOneData(stru_MEDT_VRAW_RHANDLE *pstHandle, uint8_t **ppucPicture, uint32_t *puiTimeStamp,
                               uint32_t *puiChanged) {
    if (!HandleValid(pstHandle) || ppucPicture == nullptr) {
        COS_LOG_ERR(MEDT_VRAW_LOGSTR, "raw handle  [%p] err ", static_cast<void *>(pstHandle));
        return COS_ERR;
    }
    *ppucPicture = nullptr;
    if (puiChanged != nullptr) *puiChanged = 0;
    stru_MEDT_VRAW *pstCache = pstHandle->pstCache.load();
    InCall stCall(pstCache);
    if (pstHandle->ucClosed.load() != 0) return COS_ERR;
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    uint8_t ucChange = pstHandle->ucChange.load();
    if (ucChange == kChangeSeen) {
        // Pictures of the old size may still be listed while the buffers fit.
        if (pstCache->uiBchgFlag.load() == 1) return COS_OK;
        pstHandle->ucChange.compare_exchange_strong(ucChange, kChangeNone);
    } else if (ucChange == kChangeUnseen) {
        if (puiChanged != nullptr) *puiChanged = 1;
        LetAll(pstHandle);
        pstHandle->ucChange.compare_exchange_strong(ucChange, kChangeSeen);
        return COS_OK;
    }
    if (stru_MEDT_VRAW_NODE *pstCur = pstHandle->pstCur.load(); pstCur != nullptr) {
        if (pstCur->uiMagic.load() == kMagic) {
            GivePicture(pstHandle, pstCur, ppucPicture, puiTimeStamp);
            return COS_OK;
        }
        pstHandle->pstCur.store(nullptr);
        Let(pstCur, uiIdx);
        COS_LOG_INFO(MEDT_VRAW_LOGSTR, "video data buff  err so clear read pos ");
        return COS_OK;
    }
    if (stru_MEDT_VRAW_NODE *pstWait = pstHandle->pstWait.load(); pstWait != nullptr) {
        stru_MEDT_VRAW_NODE *pstNext = nullptr;
        EN_SUCC enSucc = HoldSuccessor(pstWait, uiIdx, &pstNext);
        if (enSucc == EN_SUCC::OK) {
            pstHandle->pstCur.store(pstNext);
            pstHandle->pstWait.store(nullptr);
            Let(pstWait, uiIdx);
            GivePicture(pstHandle, pstNext, ppucPicture, puiTimeStamp);
            return COS_OK;
        }
        if (enSucc == EN_SUCC::BAD) {
            pstHandle->pstWait.store(nullptr);
            Let(pstWait, uiIdx);
            COS_LOG_INFO(MEDT_VRAW_LOGSTR, "raw read data err so clear read pos");
        } else if (pstCache->pstTail.load() != pstWait) {
            pstHandle->pstWait.store(nullptr);
            Let(pstWait, uiIdx);
            COS_LOG_INFO(MEDT_VRAW_LOGSTR, "raw read from end pos");
        }
        return COS_OK;
    }
    if (pstCache->uiBchgFlag.load() == 2) return COS_OK;
    stru_MEDT_VRAW_NODE *pstTail = HoldListed(pstCache->pstTail, uiIdx);
    if (pstTail == nullptr) return COS_OK;
    if (pstTail->uiSeq.load() == pstHandle->uiLastSeq) {
        Let(pstTail, uiIdx);
        return COS_OK;
    }
    pstHandle->pstCur.store(pstTail);
    GivePicture(pstHandle, pstTail, ppucPicture, puiTimeStamp);
    return COS_OK;
}

uint32_t Medt_VRaw_SetFrameUsed(stru_MEDT_VRAW_RHANDLE *pstHandle) {
    if (!HandleValid(pstHandle)) return COS_ERR;
    stru_MEDT_VRAW *pstCache = pstHandle->pstCache.load();
    InCall stCall(pstCache);
    if (pstHandle->ucClosed.load() != 0) return COS_ERR;
    uint8_t ucChange = pstHandle->ucChange.load();
    stru_MEDT_VRAW_NODE *pstCur = pstHandle->pstCur.load();
    if (ucChange == kChangeSeen || pstCur == nullptr) return COS_OK;
    if (ucChange == kChangeUnseen || pstHandle->uiMode == MEDT_VRAW_READ_NEWEST) {
        pstHandle->pstCur.store(nullptr);
        Let(pstCur, pstHandle->uiReadIdx);
        return COS_OK;
    }
    StepFrom(pstHandle, pstCache, pstCur);
    return COS_OK;
}

uint32_t Medt_VRaw_GetBufCount(stru_MEDT_VRAW *pstCache) {
    return CacheValid(pstCache) ? pstCache->usBufCntSeen.load() : 0;
}
