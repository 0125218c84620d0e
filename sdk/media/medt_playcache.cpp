// Play caches: video and audio rings of whole frames, one writer and any
// number of readers per cache, and the play memory pool of video rings.
//
// Ownership and locks. Cache records, reader records and pool records are
// made here and freed only by the Destroyed / pool Destroy calls; deleted
// ones are kept and reused, so a stale handle never points at freed memory.
// Per kind (video, audio): the cache lock guards the cache lists and
// creation, deletion, ring growth; the reader lock guards reader creation
// and deletion and the reader counts. Order: cache lock, then reader lock,
// then the pool lock. Writing and reading take no lock.
//
// Lock-free protocol between the one writer and the readers:
//  - A ring carries its write mark (lap << 32 | write position). The writer
//    writes head and payload, then stores the mark with release; readers load
//    it with acquire and read only bytes the mark covers. A frame that wraps
//    publishes the zeroed rest and the new lap before its bytes are written.
//  - Before touching ring bytes the writer stores its intent (the absolute end,
//    lap * size + position, of what it will write), then walks every reader
//    and refuses (1002) a write that would reach a reader's position.
//  - Reader records are never unlinked: they hang on an append-only chain,
//    each published with release before it joins, so the writer walks them
//    without a lock. A reader that takes a position (creation, reset,
//    description change) stores it, then checks the writer's intent; when the
//    writer may already be writing over that position it takes a newer one.
//    The writer's intent store and the reader's position store are both
//    sequentially consistent, so one of the two always sees the other.
//  - A frame handed out stays in place until the reader's next read: its
//    position is not advanced until then, and the ring it stands in (the
//    reader's ring pointer) is not handed to another cache while any reader
//    holds it: a replaced or deleted video ring waits in the pool, a deleted
//    audio record with its ring waits on the free list.
#include "medt_playcache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "medt_hook.h"
#include "medt_int.h"

// One ring of frames with the writer's published mark and intent.
struct stru_MEDT_PLAY_RING {
    uint8_t *pucBuf;
    uint32_t uiSize;
    std::atomic<uint64_t> ullWriteMark;   // lap << 32 | write position
    std::atomic<uint64_t> ullIntentEnd;   // absolute end of the bytes the writer is or was writing
};

// Play memory pool record; ucState under the pool lock.
struct stru_MEDT_PLAY_MEMBUF {
    uint8_t ucState;
    uint32_t uiSizeKey;
    stru_MEDT_PLAY_RING stRing;
    stru_COS_LIST_NODE stNode;
};

struct stru_MEDT_PLAY_CACHE {
    std::atomic<uint8_t> ucInUse;
    std::atomic<uint8_t> ucNeedIFrame;        // video: accept only an I-frame next
    std::atomic<uint8_t> ucMagic;             // 'A' video, 'B' audio, '@' deleted
    uint8_t ucFirstFrame;                     // writer: first frame not yet logged
    uint16_t usLastSeq;                       // writer (video)
    uint32_t uiReserveLen;                    // writer: pending two-phase payload bytes, 0 none
    uint64_t ullReserveMark;                  // writer: where that frame's head goes
    uint32_t uiOwnerKind;                     // key, under the cache lock
    uint32_t uiUserId;
    std::atomic<uint32_t> uiStreamType;
    uint8_t ucWrapPending;                    // writer (audio): start mark not yet taken since the wrap
    uint8_t ucDesPending;                     // writer (video type 1): a description record waits
    uint8_t ucGrowPending;                    // writer (video): a larger ring waits for the reservation to end
    uint32_t uiGrowKey;
    std::atomic<uint64_t> ullStartMark;       // audio: first frame past half the ring after a wrap
    std::atomic<uint32_t> uiStartMarkCount;
    std::atomic<uint32_t> uiWrapCount;        // audio: frame count at the last wrap
    std::atomic<uint64_t> ullLastMark;        // last I-frame (video) or last frame (audio)
    std::atomic<uint32_t> uiLastFramesWritten; // frames written before that frame
    std::atomic<uint32_t> uiResetCount;       // frame count at the last writer reset
    std::atomic<uint64_t> ullLastTime;        // time word 1 << 32 | time word 2 of that frame
    std::atomic<uint32_t> auiDes[4];          // video type, width, height / audio type, rate, channels, depth
    std::atomic<uint32_t> uiFramesWritten;
    std::atomic<uint32_t> uiFrameCount;       // starts at 1: video counts I-frames, audio frames
    std::atomic<stru_MEDT_PLAY_RING *> pstRing;
    stru_MEDT_PLAY_MEMBUF *pstMemBuf;         // video: pool record of the ring
    uint32_t uiAudioRingSize;                 // audio: size of the next ring allocation
    stru_MEDT_PLAY_RING stAudioRing;          // audio: the record's own ring, kept with it
    stru_COS_LIST_NODE stNode;
};

struct stru_MEDT_PLAY_READ_HANDLE {
    std::atomic<uint8_t> ucInUse;
    std::atomic<uint8_t> ucNeedIFrame;
    std::atomic<uint8_t> ucDesChanged;        // set by the writer: video ring replaced / audio parameters
    std::atomic<uint8_t> ucReset;             // set by the writer's reset
    uint8_t ucFirstFrame;
    std::atomic<uint8_t> ucMagic;
    std::atomic<uint8_t> ucClosed;            // set when the cache is deleted
    std::atomic<uint32_t> uiResetPos;
    std::atomic<uint32_t> uiReadPos;
    std::atomic<uint32_t> uiFrameCount;
    std::atomic<uint32_t> uiFramesRead;
    uint32_t uiPendingAdvance;                // head and payload of the frame handed out last
    std::atomic<stru_MEDT_PLAY_CACHE *> pstCache;
    std::atomic<stru_MEDT_PLAY_RING *> pstRing;  // the ring its position is in; held until it moves
    std::atomic<stru_MEDT_PLAY_READ_HANDLE *> pstNextAll;
};

namespace {

constexpr const char *kMod = "play_cache";
constexpr uint32_t kHeadLen = MEDT_PLAY_HEAD_LEN;
constexpr uint32_t kMaxFrameSlack = 2 * kHeadLen;  // a frame leaves room for its head and a wrap head
constexpr uint32_t kDesRecordLen = 12;
constexpr uint8_t kHeadSign = '#';
constexpr uint8_t kMagicVideo = 'A';
constexpr uint8_t kMagicAudio = 'B';
constexpr uint8_t kMagicDeleted = '@';
constexpr uint64_t kNoMark = UINT64_MAX;
constexpr uint32_t kPoolSlack = 128;        // every pool buffer is made this much larger
constexpr uint32_t kAudioRingSlack = 8;
constexpr uint32_t kAudioRingMin = 32 * 1024;  // failed allocations shrink the next try, never below this
constexpr uint32_t kWideWidth = 719;        // wider pictures take the middle ring

enum : uint8_t { kBufFree = 0, kBufUsed = 1, kBufReturned = 2 };  // returned: waits until no reader holds it

constexpr std::memory_order kSc = std::memory_order_seq_cst;
constexpr std::memory_order kAcq = std::memory_order_acquire;
constexpr std::memory_order kRel = std::memory_order_release;
constexpr std::memory_order kRlx = std::memory_order_relaxed;

struct stru_MEDT_PLAY_MGR {
    std::atomic<uint8_t> ucInit;
    uint8_t ucMagic;
    stru_COS_MUTEX stCacheLock;
    stru_COS_MUTEX stReaderLock;
    stru_COS_LIST stUsedList;                 // caches in use
    stru_COS_LIST stFreeList;                 // deleted records, kept for reuse
    uint32_t uiCacheTotal;
    std::atomic<stru_MEDT_PLAY_READ_HANDLE *> pstReaderHead;  // every reader record, never unlinked
    uint32_t uiReaderTotal;                   // under the reader lock
    uint32_t uiReaderUsed;
};

struct stru_MEDT_PLAYMEM_POOL {
    std::atomic<uint8_t> ucInit;
    stru_COS_MUTEX stLock;
    stru_COS_LIST stList;
    uint32_t uiMade;
};

stru_MEDT_PLAY_MGR g_stVPlayMgr;
stru_MEDT_PLAY_MGR g_stAPlayMgr;
stru_MEDT_PLAYMEM_POOL g_stPlayMemPool;

// Decoded frame head.
struct stru_MEDT_PLAY_FRAME_HEAD {
    uint8_t ucFrameType;
    uint16_t usMarker;
    uint32_t uiLen;
    uint32_t uiTime1;
    uint32_t uiTime2;
};

enum class EN_START { WRITE, LAST, ZERO, EX };

struct stru_MEDT_PLAY_START {
    uint64_t ullMark;
    uint32_t uiFrameCount;
    uint32_t uiFramesRead;
    uint8_t ucNeedIFrame;
};

struct stru_MEDT_PLAY_WRAP {
    bool bWrapped;
    uint32_t uiOldPos;
};

// Out parameters of a read.
struct stru_MEDT_PLAY_READ_OUT {
    uint8_t **ppucData;
    uint32_t *puiLen;
    uint32_t *puiTime1;
    uint32_t *puiTime2;
    uint32_t *puiFrameType;
    uint32_t *puiFill;
    uint32_t *puiErr;
};

template <class T>
T *NewRecord() {
    void *pv = COS_MALLOCCLR(sizeof(T));
    return pv != nullptr ? new (pv) T() : nullptr;
}

inline uint64_t MarkMake(uint32_t uiLap, uint32_t uiPos) { return (static_cast<uint64_t>(uiLap) << 32) | uiPos; }
inline uint32_t MarkPos(uint64_t ullMark) { return static_cast<uint32_t>(ullMark); }
inline uint32_t MarkLap(uint64_t ullMark) { return static_cast<uint32_t>(ullMark >> 32); }
inline uint64_t MarkAbs(uint64_t ullMark, uint32_t uiSize) {
    return static_cast<uint64_t>(MarkLap(ullMark)) * uiSize + MarkPos(ullMark);
}

inline void PutLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline bool IsVideo(const stru_MEDT_PLAY_MGR *pstMgr) { return pstMgr == &g_stVPlayMgr; }

void PutHead(uint8_t *p, const stru_MEDT_PLAY_FRAME_HEAD &h) {
    p[0] = kHeadSign;
    p[1] = h.ucFrameType;
    PutLe16(p + 2, h.usMarker);
    PutLe32(p + 4, h.uiLen);
    PutLe32(p + 8, h.uiTime1);
    PutLe32(p + 12, h.uiTime2);
}

// The head at uiPos, when it is whole and its frame ends before uiLimit.
bool ParseHead(const stru_MEDT_PLAY_RING *r, uint32_t uiPos, uint32_t uiLimit,
                         stru_MEDT_PLAY_FRAME_HEAD *h) {
    if (uiLimit <= uiPos || uiLimit - uiPos < kHeadLen) return false;
    const uint8_t *p = r->pucBuf + uiPos;
    if (p[0] != kHeadSign) return false;
    h->ucFrameType = p[1];
    h->usMarker = GetLe16(p + 2);
    h->uiLen = GetLe32(p + 4);
    h->uiTime1 = GetLe32(p + 8);
    h->uiTime2 = GetLe32(p + 12);
    if (h->uiLen == 0 || h->usMarker > 1 || h->uiLen > uiLimit - uiPos - kHeadLen) return false;
    return h->usMarker == 0 || h->uiLen == kDesRecordLen;
}

bool CacheOk(const stru_MEDT_PLAY_CACHE *c, const stru_MEDT_PLAY_MGR *pstMgr) {
    return c != nullptr && c->ucMagic.load(kAcq) == pstMgr->ucMagic && c->ucInUse.load(kAcq) != 0;
}

template <class F>
void ForEachReader(stru_MEDT_PLAY_MGR *pstMgr, F &&fn) {
    for (stru_MEDT_PLAY_READ_HANDLE *rd = pstMgr->pstReaderHead.load(kAcq); rd != nullptr;
         rd = rd->pstNextAll.load(kAcq))
        fn(rd);
}

// Readers of the cache that are open (their ring is not checked).
template <class F>
void ForEachCacheReader(stru_MEDT_PLAY_MGR *pstMgr, const stru_MEDT_PLAY_CACHE *c, F &&fn) {
    ForEachReader(pstMgr, [&](stru_MEDT_PLAY_READ_HANDLE *rd) {
        if (rd->ucInUse.load(kSc) != 0 && rd->ucClosed.load(kSc) == 0 && rd->pstCache.load(kSc) == c) fn(rd);
    });
}

bool RingHeld(stru_MEDT_PLAY_MGR *pstMgr, const stru_MEDT_PLAY_RING *r) {
    bool bHeld = false;
    ForEachReader(pstMgr, [&](stru_MEDT_PLAY_READ_HANDLE *rd) {
        if (rd->pstRing.load(kSc) == r) bHeld = true;
    });
    return bHeld;
}

void RingRestart(stru_MEDT_PLAY_RING *r) {
    r->ullWriteMark.store(0, kRel);
    r->ullIntentEnd.store(0, kSc);
}

// Gives the writer's unfinished intent back: nothing past the write mark.
void DropIntent(stru_MEDT_PLAY_RING *r) {
    r->ullIntentEnd.store(MarkAbs(r->ullWriteMark.load(kRlx), r->uiSize), kSc);
}

// ------------------------------------------------------------ memory pool

uint32_t PoolKeySize(uint32_t uiSizeKey) {
    switch (uiSizeKey) {
        case 0: return MEDT_PLAYMEM_SIZE_SMALL;
        case 1: return MEDT_PLAYMEM_SIZE_MID;
        default: return MEDT_PLAYMEM_SIZE_BIG;
    }
}

// A free ring of the key's size; returned rings that no video reader holds
// any more become free first.
stru_MEDT_PLAY_MEMBUF *PoolTake(uint32_t uiSizeKey) {
    if (g_stPlayMemPool.ucInit.load(kAcq) == 0) return nullptr;
    const uint32_t uiSize = PoolKeySize(uiSizeKey);
    CosLockGuard guard(&g_stPlayMemPool.stLock);
    stru_COS_LIST_ITER it;
    stru_MEDT_PLAY_MEMBUF *pstFound = nullptr;
    for (auto *b = static_cast<stru_MEDT_PLAY_MEMBUF *>(Cos_ListLoopHead(&g_stPlayMemPool.stList, &it)); b != nullptr;
         b = static_cast<stru_MEDT_PLAY_MEMBUF *>(Cos_ListLoopNext(&g_stPlayMemPool.stList, &it))) {
        if (b->ucState == kBufReturned && !RingHeld(&g_stVPlayMgr, &b->stRing)) b->ucState = kBufFree;
        if (pstFound == nullptr && b->ucState == kBufFree && b->stRing.uiSize == uiSize) pstFound = b;
    }
    if (pstFound == nullptr) {
        pstFound = NewRecord<stru_MEDT_PLAY_MEMBUF>();
        if (pstFound == nullptr) return nullptr;
        pstFound->stRing.pucBuf = static_cast<uint8_t *>(COS_MALLOCCLR(uiSize + kPoolSlack));
        if (pstFound->stRing.pucBuf == nullptr) {
            COS_FREE(pstFound);
            return nullptr;
        }
        pstFound->stRing.uiSize = uiSize;
        pstFound->uiSizeKey = uiSizeKey;
        Cos_list_NodeInit(&pstFound->stNode, pstFound);
        Cos_List_NodeAddTail(&g_stPlayMemPool.stList, &pstFound->stNode);
        ++g_stPlayMemPool.uiMade;
    }
    pstFound->ucState = kBufUsed;
    RingRestart(&pstFound->stRing);
    return pstFound;
}

void PoolGive(stru_MEDT_PLAY_MEMBUF *b) {
    CosLockGuard guard(&g_stPlayMemPool.stLock);
    if (b->ucState == kBufUsed) b->ucState = kBufReturned;
}

// ------------------------------------------------------------ readers: start

// Where a reader would start now; the caller checks it against the writer.
stru_MEDT_PLAY_START StartAt(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c,
                                       const stru_MEDT_PLAY_RING *r, EN_START enMode) {
    const bool bVideo = IsVideo(pstMgr);
    const uint64_t ullW = r != nullptr ? r->ullWriteMark.load(kAcq) : 0;
    const uint32_t uiWritten = c->uiFramesWritten.load(kAcq);
    const uint64_t ullZero = MarkMake(MarkLap(ullW), 0);
    const uint32_t uiZeroRead = MarkLap(ullW) == 0 ? 0 : uiWritten;
    switch (enMode) {
        case EN_START::LAST: {
            const uint64_t ullLast = c->ullLastMark.load(kAcq);
            if (ullLast == kNoMark || r == nullptr) break;
            return {ullLast, c->uiFrameCount.load(kAcq) - 1, c->uiLastFramesWritten.load(kAcq), 0};
        }
        case EN_START::ZERO:
            return {ullZero, 1, uiZeroRead, static_cast<uint8_t>(bVideo && MarkLap(ullW) != 0)};
        case EN_START::EX: {
            const uint64_t ullStart = c->ullStartMark.load(kAcq);
            if (c->uiStreamType.load(kRlx) == MEDT_PLAY_STREAM_TYPE_RECORD && ullStart == kNoMark)
                return {ullZero, 1, uiZeroRead, 0};
            if (c->ullLastMark.load(kAcq) == kNoMark || r == nullptr) break;
            if (ullStart != kNoMark) {
                const uint32_t uiHalfMark = MarkPos(ullStart) / 2;
                const uint32_t uiW = MarkPos(ullW);
                if (uiW < uiHalfMark || uiW > uiHalfMark + r->uiSize / 2)
                    return {ullStart, c->uiStartMarkCount.load(kAcq), 0, 0};
            }
            return {ullZero, c->uiWrapCount.load(kAcq), uiZeroRead, 0};
        }
        case EN_START::WRITE:
            break;
    }
    return {ullW, c->uiFrameCount.load(kAcq), uiWritten, static_cast<uint8_t>(bVideo)};
}

// Puts the reader at a start position that the writer will respect. The
// reader is published (in use) by the first store here.
void StartReader(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd, stru_MEDT_PLAY_CACHE *c,
                           EN_START enMode) {
    if (enMode == EN_START::LAST && IsVideo(pstMgr) && c->ullLastMark.load(kAcq) == kNoMark)
        c->ucNeedIFrame.store(1, kSc);  // nothing to start from: the writer waits for an I-frame
    for (uint32_t uiMissed = 0;;) {
        stru_MEDT_PLAY_RING *r = c->pstRing.load(kSc);
        const stru_MEDT_PLAY_START st = StartAt(pstMgr, c, r, enMode);
        rd->uiReadPos.store(MarkPos(st.ullMark), kSc);
        rd->pstRing.store(r, kSc);
        rd->ucInUse.store(1, kSc);
        if (c->pstRing.load(kSc) != r) continue;  // ring replaced meanwhile
        if (r != nullptr && r->ullIntentEnd.load(kSc) >= MarkAbs(st.ullMark, r->uiSize) + r->uiSize) {
            // The writer may be over that place already: look again, then
            // settle for its write position.
            if (++uiMissed > 2) enMode = EN_START::WRITE;
            continue;
        }
        rd->uiFrameCount.store(st.uiFrameCount, kRlx);
        rd->uiFramesRead.store(st.uiFramesRead, kRlx);
        rd->ucNeedIFrame.store(st.ucNeedIFrame, kRlx);
        rd->ucReset.store(0, kRlx);
        rd->uiPendingAdvance = 0;
        return;
    }
}

// Under the reader lock: an unused reader record, or a new one on the chain.
stru_MEDT_PLAY_READ_HANDLE *GetReadNode(stru_MEDT_PLAY_MGR *pstMgr) {
    stru_MEDT_PLAY_READ_HANDLE *rd = nullptr;
    ForEachReader(pstMgr, [&](stru_MEDT_PLAY_READ_HANDLE *p) {
        if (rd == nullptr && p->ucInUse.load(kAcq) == 0) rd = p;
    });
    if (rd == nullptr) {
        rd = NewRecord<stru_MEDT_PLAY_READ_HANDLE>();
        if (rd == nullptr) return nullptr;
        rd->pstNextAll.store(pstMgr->pstReaderHead.load(kRlx), kRlx);
        pstMgr->pstReaderHead.store(rd, kRel);
        ++pstMgr->uiReaderTotal;
    }
    rd->ucMagic.store(pstMgr->ucMagic, kRlx);
    rd->ucFirstFrame = 1;
    rd->ucClosed.store(0, kRlx);
    rd->ucDesChanged.store(0, kRlx);
    rd->ucReset.store(0, kRlx);
    return rd;
}

stru_MEDT_PLAY_READ_HANDLE *Medt_APlay_GetReadNode() {
    stru_MEDT_PLAY_READ_HANDLE *rd = GetReadNode(&g_stAPlayMgr);
    COS_LOG_INFO(kMod, "creat audio read handle ,total read cnt is %u", g_stAPlayMgr.uiReaderTotal);
    return rd;
}

stru_MEDT_PLAY_CACHE *FindCache(stru_MEDT_PLAY_MGR *pstMgr, uint32_t uiOwnerKind, uint32_t uiUserId) {
    stru_COS_LIST_ITER it;
    for (auto *c = static_cast<stru_MEDT_PLAY_CACHE *>(Cos_ListLoopHead(&pstMgr->stUsedList, &it)); c != nullptr;
         c = static_cast<stru_MEDT_PLAY_CACHE *>(Cos_ListLoopNext(&pstMgr->stUsedList, &it)))
        if (c->uiOwnerKind == uiOwnerKind && c->uiUserId == uiUserId) return c;
    return nullptr;
}

stru_MEDT_PLAY_READ_HANDLE *CreatReadHandle(stru_MEDT_PLAY_MGR *pstMgr, uint32_t uiOwnerKind,
                                                      uint32_t uiUserId, EN_START enMode) {
    if (pstMgr->ucInit.load(kAcq) == 0) {
        COS_LOG_ERR(kMod, "not init");
        return nullptr;
    }
    const bool bVideo = IsVideo(pstMgr);
    CosLockGuard cacheGuard(&pstMgr->stCacheLock);
    stru_MEDT_PLAY_CACHE *c = FindCache(pstMgr, uiOwnerKind, uiUserId);
    if (c == nullptr) {
        COS_LOG_ERR(kMod, "no play cache kind %u userid %u", uiOwnerKind, uiUserId);
        return nullptr;
    }
    CosLockGuard readerGuard(&pstMgr->stReaderLock);
    stru_MEDT_PLAY_READ_HANDLE *rd = bVideo ? GetReadNode(pstMgr) : Medt_APlay_GetReadNode();
    if (rd == nullptr) return nullptr;
    rd->pstCache.store(c, kSc);
    const bool bRecord = c->uiStreamType.load(kRlx) == MEDT_PLAY_STREAM_TYPE_RECORD;
    if (enMode != EN_START::EX && bRecord) enMode = EN_START::ZERO;
    StartReader(pstMgr, rd, c, enMode);
    ++pstMgr->uiReaderUsed;
    if (bVideo)
        COS_LOG_INFO(kMod, "creat video read handle %p usrid %u total num %u used num %u  %u", static_cast<void *>(rd),
                     uiUserId, pstMgr->uiReaderTotal, pstMgr->uiReaderUsed, rd->uiReadPos.load(kRlx));
    else
        COS_LOG_INFO(kMod, "creat audio read handle %p,UsrId %u read pos %u", static_cast<void *>(rd), uiUserId,
                     rd->uiReadPos.load(kRlx));
    return rd;
}

uint32_t DeleteReadHandle(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd) {
    COS_CHECK_PTR(kMod, rd);
    CosLockGuard guard(&pstMgr->stReaderLock);
    if (rd->ucMagic.load(kAcq) != pstMgr->ucMagic || rd->ucInUse.load(kAcq) == 0) return COS_ERR;
    rd->ucMagic.store(kMagicDeleted, kRlx);
    rd->pstRing.store(nullptr, kSc);  // lets its ring go back to use
    rd->ucInUse.store(0, kSc);
    --pstMgr->uiReaderUsed;
    if (IsVideo(pstMgr))
        COS_LOG_INFO(kMod, "delete video read handle %p total num %u used num %u", static_cast<void *>(rd),
                     pstMgr->uiReaderTotal, pstMgr->uiReaderUsed);
    else
        COS_LOG_INFO(kMod, "delete audio read handle %p read cnt %u", static_cast<void *>(rd), pstMgr->uiReaderUsed);
    return COS_OK;
}

// The reader's cache when both are usable; a closed reader lets go of its ring.
stru_MEDT_PLAY_CACHE *ReaderCache(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd) {
    if (rd == nullptr || rd->ucMagic.load(kAcq) != pstMgr->ucMagic || rd->ucInUse.load(kAcq) == 0) return nullptr;
    if (rd->ucClosed.load(kAcq) != 0) {
        rd->pstRing.store(nullptr, kSc);
        return nullptr;
    }
    stru_MEDT_PLAY_CACHE *c = rd->pstCache.load(kAcq);
    return CacheOk(c, pstMgr) ? c : nullptr;
}

// ------------------------------------------------------------ writer

// Room the readers of the cache in this ring leave a writer at uiW.
uint64_t MinRoom(stru_MEDT_PLAY_MGR *pstMgr, const stru_MEDT_PLAY_CACHE *c, const stru_MEDT_PLAY_RING *r,
                           uint32_t uiW, uint32_t *puiReaders, stru_MEDT_PLAY_READ_HANDLE **ppstSlow,
                           uint32_t *puiSlowPos) {
    const uint64_t ullSize = r->uiSize;
    uint64_t ullMin = ullSize;
    *puiReaders = 0;
    ForEachCacheReader(pstMgr, c, [&](stru_MEDT_PLAY_READ_HANDLE *rd) {
        if (rd->pstRing.load(kSc) != r) return;  // still in a replaced ring
        const uint64_t ullPos = std::min<uint64_t>(rd->uiReadPos.load(kSc), ullSize);
        const uint64_t ullRoom = ullSize - (ullSize + uiW - ullPos) % ullSize;
        ++*puiReaders;
        if (ullRoom < ullMin || *ppstSlow == nullptr) {
            ullMin = std::min(ullMin, ullRoom);
            *ppstSlow = rd;
            *puiSlowPos = static_cast<uint32_t>(ullPos);
        }
    });
    return ullMin;
}

// Room check of a write needing ullNeed bytes from uiW (the skipped rest of
// the ring included when it wraps). Audio first takes its start mark.
bool CheckBuffStatus(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, const stru_MEDT_PLAY_RING *r,
                               uint32_t uiW, uint64_t ullNeed, bool bWrap) {
    const bool bVideo = IsVideo(pstMgr);
    if (!bVideo && c->ucWrapPending != 0 && uiW > r->uiSize / 2) {
        c->ucWrapPending = 0;
        c->uiStartMarkCount.store(c->uiFrameCount.load(kRlx) - 1, kRlx);
        c->ullStartMark.store(MarkMake(MarkLap(r->ullWriteMark.load(kRlx)), uiW), kRel);
    }
    uint32_t uiReaders = 0, uiSlowPos = 0;
    stru_MEDT_PLAY_READ_HANDLE *pstSlow = nullptr;
    const uint64_t ullRoom = MinRoom(pstMgr, c, r, uiW, &uiReaders, &pstSlow, &uiSlowPos);
    if (uiReaders == 0) {
        // Nobody reads yet: a recording's ring keeps what it holds.
        if (!bWrap || c->uiStreamType.load(kRlx) != MEDT_PLAY_STREAM_TYPE_RECORD) return true;
        if (bVideo)
            COS_LOG_INFO(kMod, "write video too quck.");
        else
            COS_LOG_INFO(kMod, "write audio too quck.");
        return false;
    }
    if (ullNeed < ullRoom) return true;
    if (bVideo)
        COS_LOG_FILTER(kMod, EN_COS_LOG_LVL_INFFILTER, "pstReadNode %p read data too slow ",
                       static_cast<void *>(pstSlow));
    else
        COS_LOG_INFO(kMod, "%p write audio error. %d %d %d", static_cast<void *>(pstSlow), static_cast<int>(uiW),
                     static_cast<int>(uiSlowPos), static_cast<int>(ullNeed));
    return false;
}

// Finds room for a head and uiLen payload bytes at the write position. A
// frame that must wrap zeroes the rest of the ring (one head's worth at
// most) and publishes the new lap at offset 0 before its bytes are written.
// 0 with the head's mark, or 1002.
uint32_t Reserve(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, stru_MEDT_PLAY_RING *r,
                           uint32_t uiLen, uint64_t *pullHead, stru_MEDT_PLAY_WRAP *pstWrap) {
    const bool bVideo = IsVideo(pstMgr);
    const uint64_t ullMark = r->ullWriteMark.load(kRlx);
    const uint32_t uiW = MarkPos(ullMark);
    const uint64_t ullFrame = static_cast<uint64_t>(uiLen) + kHeadLen;
    const uint64_t ullToEnd = r->uiSize - uiW;
    // Video fills a frame up to the very end; audio wraps a frame of that size.
    const bool bWrap = bVideo ? ullFrame > ullToEnd : ullFrame >= ullToEnd;
    const uint64_t ullNeed = bWrap ? ullToEnd + ullFrame : ullFrame;
    const uint64_t ullAbs = MarkAbs(ullMark, r->uiSize);
    r->ullIntentEnd.store(ullAbs + ullNeed, kSc);
    if (!CheckBuffStatus(pstMgr, c, r, uiW, ullNeed, bWrap)) {
        r->ullIntentEnd.store(ullAbs, kSc);
        return EN_MEDT_PLAY_ERR_NOROOM;
    }
    pstWrap->bWrapped = bWrap;
    pstWrap->uiOldPos = uiW;
    if (!bWrap) {
        *pullHead = ullMark;
        return 0;
    }
    std::memset(r->pucBuf + uiW, 0, static_cast<size_t>(std::min<uint64_t>(ullToEnd, kHeadLen)));
    *pullHead = MarkMake(MarkLap(ullMark) + 1, 0);
    r->ullWriteMark.store(*pullHead, kRel);
    if (!bVideo) {
        c->ucWrapPending = 1;
        c->uiWrapCount.store(c->uiFrameCount.load(kRlx) - 1, kRel);
    }
    return 0;
}

void LogWrap(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, const stru_MEDT_PLAY_RING *r,
                       const stru_MEDT_PLAY_WRAP &w, bool bTwoPhase) {
    if (!w.bWrapped) return;
    const bool bAtEnd = w.uiOldPos == r->uiSize;
    if (!IsVideo(pstMgr)) {
        if (bAtEnd) COS_LOG_ERR(kMod, "data len is err %u %u", w.uiOldPos, r->uiSize);
        COS_LOG_INFO(kMod, "buff ring now write pos %u,%p", w.uiOldPos, static_cast<void *>(c));
        return;
    }
    if (bAtEnd && bTwoPhase) COS_LOG_ERR(kMod, " play cache %p write pos %u err ", static_cast<void *>(c), w.uiOldPos);
    if (bAtEnd && !bTwoPhase) COS_LOG_ERR(kMod, " play cache %p write pos err ", static_cast<void *>(c));
    COS_LOG_INFO(kMod, " play cache buf %p ring now write pos %u ", static_cast<const void *>(r->pucBuf), w.uiOldPos);
}

// Writes the head of a reserved frame whose payload is in place and
// publishes it; then the cache's counters follow.
void Commit(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, stru_MEDT_PLAY_RING *r, uint64_t ullHead,
                      const stru_MEDT_PLAY_FRAME_HEAD &h) {
    const uint32_t uiPos = MarkPos(ullHead);
    PutHead(r->pucBuf + uiPos, h);
    const uint64_t ullNext = MarkMake(MarkLap(ullHead), uiPos + kHeadLen + h.uiLen);
    r->ullWriteMark.store(ullNext, kRel);
    r->ullIntentEnd.store(MarkAbs(ullNext, r->uiSize), kSc);  // a shorter commit gives back the rest
    if (h.usMarker != 0) return;
    const bool bLast = !IsVideo(pstMgr) || h.ucFrameType == MEDT_PLAY_FRAME_I;
    const uint32_t uiWritten = c->uiFramesWritten.load(kRlx);
    if (bLast) {
        c->ullLastTime.store((static_cast<uint64_t>(h.uiTime1) << 32) | h.uiTime2, kRel);
        c->uiLastFramesWritten.store(uiWritten, kRel);
        c->uiFrameCount.fetch_add(1, kRel);
        c->ullLastMark.store(ullHead, kRel);  // after the mark: a reader starting here finds it written
        if (IsVideo(pstMgr)) c->ucNeedIFrame.store(0, kRel);
    }
    c->uiFramesWritten.store(uiWritten + 1, kRel);
}

// Audio: the ring is made on first use; a failure shrinks the next attempt.
stru_MEDT_PLAY_RING *EnsureAudioRing(stru_MEDT_PLAY_CACHE *c) {
    stru_MEDT_PLAY_RING *r = c->pstRing.load(kRlx);
    if (r != nullptr) return r;
    r = &c->stAudioRing;
    r->pucBuf = static_cast<uint8_t *>(COS_MALLOCCLR(c->uiAudioRingSize + kAudioRingSlack));
    COS_LOG_INFO(kMod, "audio cache %p allloc buff %p  len %u", static_cast<void *>(c), static_cast<void *>(r->pucBuf),
                 c->uiAudioRingSize);
    if (r->pucBuf == nullptr) {
        c->uiAudioRingSize = std::max(kAudioRingMin, c->uiAudioRingSize / 3 * 2);
        return nullptr;
    }
    r->uiSize = c->uiAudioRingSize;
    RingRestart(r);
    c->pstRing.store(r, kSc);
    // Readers made before the ring stand at its start.
    ForEachCacheReader(&g_stAPlayMgr, c, [&](stru_MEDT_PLAY_READ_HANDLE *rd) {
        stru_MEDT_PLAY_RING *pstNone = nullptr;
        rd->pstRing.compare_exchange_strong(pstNone, r, kSc);
    });
    return r;
}

// Video: a description record written in-band (stream type 1).
bool WriteVideoDesRecord(stru_MEDT_PLAY_CACHE *c, stru_MEDT_PLAY_RING *r) {
    uint64_t ullHead = 0;
    stru_MEDT_PLAY_WRAP w{};
    if (Reserve(&g_stVPlayMgr, c, r, kDesRecordLen, &ullHead, &w) != 0) return false;
    LogWrap(&g_stVPlayMgr, c, r, w, false);
    uint8_t *p = r->pucBuf + MarkPos(ullHead) + kHeadLen;
    for (int i = 0; i < 3; ++i) PutLe32(p + 4 * i, c->auiDes[i].load(kRlx));
    Commit(&g_stVPlayMgr, c, r, ullHead, {0, 1, kDesRecordLen, 0, 0});
    COS_LOG_INFO(kMod, "%p uiWritePos[%u][%u]", static_cast<void *>(c), MarkPos(ullHead),
                 MarkPos(r->ullWriteMark.load(kRlx)));
    return true;
}

// Video: a larger ring replaces the old one, which goes back to the pool (it
// is handed out again once no reader stands in it). A ring already as large
// stays, with its frames: a wide picture's ring must not shrink when the
// picture grows again after a smaller one. Under the cache lock.
void GrowVideo(stru_MEDT_PLAY_CACHE *c) {
    c->ucGrowPending = 0;
    if (c->pstMemBuf != nullptr && c->pstMemBuf->stRing.uiSize >= PoolKeySize(c->uiGrowKey)) return;
    stru_MEDT_PLAY_MEMBUF *pstNew = PoolTake(c->uiGrowKey);
    if (pstNew == nullptr) {
        COS_LOG_ERR(kMod, "%p keeps its ring, no memory", static_cast<void *>(c));
        return;
    }
    stru_MEDT_PLAY_MEMBUF *pstOld = c->pstMemBuf;
    c->pstMemBuf = pstNew;
    c->ullLastMark.store(kNoMark, kRel);
    c->uiFrameCount.store(1, kRel);
    c->uiFramesWritten.store(0, kRel);
    c->ucNeedIFrame.store(1, kRel);
    c->ucDesPending = 0;
    c->pstRing.store(&pstNew->stRing, kSc);
    ForEachCacheReader(&g_stVPlayMgr, c,
                                 [](stru_MEDT_PLAY_READ_HANDLE *rd) { rd->ucDesChanged.store(1, kSc); });
    if (pstOld != nullptr) PoolGive(pstOld);
}

// Before a write: deferred ring growth and a waiting description record.
// False when the record finds no room (the frame then waits too).
bool PrepareVideoWriter(stru_MEDT_PLAY_CACHE *c) {
    if (c->ucGrowPending != 0) {
        CosLockGuard guard(&g_stVPlayMgr.stCacheLock);
        GrowVideo(c);
    }
    stru_MEDT_PLAY_RING *r = c->pstRing.load(kRlx);
    if (c->ucDesPending == 0 || r == nullptr) return true;
    if (!WriteVideoDesRecord(c, r)) return false;
    c->ucDesPending = 0;
    return true;
}

// Every frame leaves room for its head and a wrap head.
uint32_t MaxFrameLen(uint32_t uiRingSize) { return uiRingSize > kMaxFrameSlack ? uiRingSize - kMaxFrameSlack : 0; }

// The ring a write of uiLen bytes goes into, or NULL with code 1002 and the
// whole-frame write's result: 0 (no room or memory for now) or -1 (no video
// ring, or a frame that can never fit, refused before any arithmetic on it).
stru_MEDT_PLAY_RING *WriterRing(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, uint32_t uiLen,
                                          uint32_t *puiErr, int32_t *piRet) {
    const bool bVideo = IsVideo(pstMgr);
    *puiErr = EN_MEDT_PLAY_ERR_NOROOM;
    *piRet = 0;
    if (bVideo && !PrepareVideoWriter(c)) return nullptr;
    stru_MEDT_PLAY_RING *r = bVideo ? c->pstRing.load(kRlx) : EnsureAudioRing(c);
    if (r == nullptr) {
        if (bVideo) COS_LOG_INFO(kMod, " play cache %p alloc mem failled ", static_cast<void *>(c));
        *piRet = bVideo ? -1 : 0;
        return nullptr;
    }
    if (uiLen > MaxFrameLen(r->uiSize)) {
        COS_LOG_ERR(kMod, "%p frame len %u too big for ring %u", static_cast<void *>(c), uiLen, r->uiSize);
        *piRet = -1;
        return nullptr;
    }
    return r;
}

void LogFirstWrite(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, uint32_t uiTime2, bool bTwoPhase) {
    if (c->ucFirstFrame == 0) return;
    c->ucFirstFrame = 0;
    if (IsVideo(pstMgr) && bTwoPhase)
        COS_LOG_INFO(kMod, "video handle %p recv first video frame ", static_cast<void *>(c));
    else if (IsVideo(pstMgr))
        COS_LOG_INFO(kMod, "recv first video frame time %u ", uiTime2);
    else if (bTwoPhase)
        COS_LOG_INFO(kMod, "write handle %p recv frist audio frame ", static_cast<void *>(c));
    else
        COS_LOG_INFO(kMod, "recv frist audio frame ");
}

int32_t WriteFrame(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, const uint8_t *pucData,
                             uint32_t uiLen, uint32_t uiFrameType, uint32_t uiTime1, uint32_t uiTime2, uint32_t uiSeq,
                             uint32_t *puiErr) {
    COS_CHECK_PTR_RET(kMod, puiErr, -1);
    *puiErr = EN_MEDT_PLAY_ERR_PARAM;
    COS_CHECK_PTR_RET(kMod, pucData, -1);
    if (!CacheOk(c, pstMgr) || uiLen == 0 || c->uiReserveLen != 0) return -1;
    const bool bVideo = IsVideo(pstMgr);
    const bool bIFrame = bVideo && uiFrameType == MEDT_PLAY_FRAME_I;
    if (bVideo && !bIFrame && c->ucNeedIFrame.load(kAcq) != 0) {
        *puiErr = EN_MEDT_PLAY_NEED_IFRAME;
        return 0;
    }
    int32_t iRet = 0;
    stru_MEDT_PLAY_RING *r = WriterRing(pstMgr, c, uiLen, puiErr, &iRet);
    if (r == nullptr) return iRet;
    uint64_t ullHead = 0;
    stru_MEDT_PLAY_WRAP w{};
    if (Reserve(pstMgr, c, r, uiLen, &ullHead, &w) != 0) return 0;
    LogWrap(pstMgr, c, r, w, false);
    if (bVideo) {
        const bool bGap = !bIFrame && static_cast<uint16_t>(uiSeq) != static_cast<uint16_t>(c->usLastSeq + 1);
        c->usLastSeq = static_cast<uint16_t>(uiSeq);
        if (bGap) {
            c->ucNeedIFrame.store(1, kRel);
            COS_LOG_INFO(kMod, " play cache %p need cache frame", static_cast<void *>(c));
            DropIntent(r);
            *puiErr = EN_MEDT_PLAY_NEED_IFRAME;
            return 0;
        }
    }
    std::memcpy(r->pucBuf + MarkPos(ullHead) + kHeadLen, pucData, uiLen);
    Commit(pstMgr, c, r, ullHead, {static_cast<uint8_t>(bIFrame ? 1 : 0), 0, uiLen, uiTime1, uiTime2});
    LogFirstWrite(pstMgr, c, uiTime2, false);
    *puiErr = EN_MEDT_PLAY_OK;
    return static_cast<int32_t>(uiLen);
}

uint8_t *GetFrameBuff(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, uint32_t uiLen,
                                uint32_t *puiErr) {
    COS_CHECK_PTR_NULL(kMod, puiErr);
    *puiErr = EN_MEDT_PLAY_ERR_PARAM;
    if (!CacheOk(c, pstMgr) || c->uiReserveLen != 0 || uiLen == 0) return nullptr;
    int32_t iRet = 0;
    stru_MEDT_PLAY_RING *r = WriterRing(pstMgr, c, uiLen, puiErr, &iRet);
    if (r == nullptr) return nullptr;
    uint64_t ullHead = 0;
    stru_MEDT_PLAY_WRAP w{};
    if (Reserve(pstMgr, c, r, uiLen, &ullHead, &w) != 0) return nullptr;
    LogWrap(pstMgr, c, r, w, true);
    c->uiReserveLen = uiLen;
    c->ullReserveMark = ullHead;
    *puiErr = EN_MEDT_PLAY_OK;
    return r->pucBuf + MarkPos(ullHead) + kHeadLen;
}

uint32_t SetFrameInfo(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, uint32_t uiFrameType,
                                uint32_t uiTime1, uint32_t uiTime2, uint32_t uiLen) {
    COS_CHECK_PTR(kMod, c);
    if (!CacheOk(c, pstMgr) || uiLen == 0 || c->uiReserveLen == 0) return COS_ERR;
    if (uiLen > c->uiReserveLen) {
        if (IsVideo(pstMgr))
            COS_LOG_ERR(kMod, "write data len bigger then alloc");
        else
            COS_LOG_ERR(kMod, "audio write data bigger then alloc");
        return COS_ERR;
    }
    const uint8_t ucType = IsVideo(pstMgr) && uiFrameType == MEDT_PLAY_FRAME_I ? 1 : 0;
    Commit(pstMgr, c, c->pstRing.load(kRlx), c->ullReserveMark, {ucType, 0, uiLen, uiTime1, uiTime2});
    c->uiReserveLen = 0;
    LogFirstWrite(pstMgr, c, uiTime2, true);
    return COS_OK;
}

void DropReservation(stru_MEDT_PLAY_CACHE *c) {
    if (c->uiReserveLen == 0) return;
    c->uiReserveLen = 0;
    if (stru_MEDT_PLAY_RING *r = c->pstRing.load(kRlx)) DropIntent(r);
}

uint32_t CancelFrameBuff(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, const char *pucName) {
    COS_CHECK_PTR(kMod, c);
    if (!CacheOk(c, pstMgr)) return COS_ERR;
    DropReservation(c);
    COS_LOG_INFO(kMod, "%s", pucName);
    return COS_OK;
}

uint32_t ResetWriteHandle(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c) {
    COS_CHECK_PTR(kMod, c);
    if (!CacheOk(c, pstMgr)) return COS_ERR;
    DropReservation(c);
    stru_MEDT_PLAY_RING *r = c->pstRing.load(kRlx);
    const uint32_t uiW = r != nullptr ? MarkPos(r->ullWriteMark.load(kRlx)) : 0;
    c->uiResetCount.store(c->uiFrameCount.load(kRlx), kRel);
    ForEachCacheReader(pstMgr, c, [&](stru_MEDT_PLAY_READ_HANDLE *rd) {
        rd->uiResetPos.store(uiW, kRlx);
        rd->ucReset.store(1, kRel);
    });
    if (IsVideo(pstMgr))
        COS_LOG_INFO(kMod, "reset video write buff %p ", static_cast<void *>(c));
    else
        COS_LOG_INFO(kMod, "reaset audio write buff ");
    return COS_OK;
}

// Fresh state of a cache record taken into use. Under the cache lock.
void CacheStart(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, uint32_t uiOwnerKind,
                          uint32_t uiUserId, uint32_t uiStreamType, const uint32_t auiDes[4]) {
    c->ucNeedIFrame.store(IsVideo(pstMgr) ? 1 : 0, kRlx);
    c->ucFirstFrame = 1;
    c->usLastSeq = 0;
    c->uiReserveLen = 0;
    c->uiOwnerKind = uiOwnerKind;
    c->uiUserId = uiUserId;
    c->uiStreamType.store(uiStreamType, kRlx);
    c->ucWrapPending = 1;
    c->ucDesPending = 0;
    c->ucGrowPending = 0;
    c->ullStartMark.store(kNoMark, kRlx);
    c->uiStartMarkCount.store(0, kRlx);
    c->uiWrapCount.store(0, kRlx);
    c->ullLastMark.store(kNoMark, kRlx);
    c->uiLastFramesWritten.store(0, kRlx);
    c->uiResetCount.store(0, kRlx);
    c->ullLastTime.store(0, kRlx);
    for (int i = 0; i < 4; ++i) c->auiDes[i].store(auiDes[i], kRlx);
    c->uiFramesWritten.store(0, kRlx);
    c->uiFrameCount.store(1, kRlx);
}

// A free record whose ring no reader still stands in, or a new one.
stru_MEDT_PLAY_CACHE *TakeCacheRecord(stru_MEDT_PLAY_MGR *pstMgr) {
    stru_COS_LIST_ITER it;
    for (auto *c = static_cast<stru_MEDT_PLAY_CACHE *>(Cos_ListLoopHead(&pstMgr->stFreeList, &it)); c != nullptr;
         c = static_cast<stru_MEDT_PLAY_CACHE *>(Cos_ListLoopNext(&pstMgr->stFreeList, &it))) {
        if (!IsVideo(pstMgr) && RingHeld(pstMgr, &c->stAudioRing)) continue;
        Cos_list_NodeRmv(&pstMgr->stFreeList, &c->stNode);
        return c;
    }
    auto *c = NewRecord<stru_MEDT_PLAY_CACHE>();
    if (c == nullptr) return nullptr;
    Cos_list_NodeInit(&c->stNode, c);
    ++pstMgr->uiCacheTotal;
    return c;
}

stru_MEDT_PLAY_CACHE *CreateWriteHandle(stru_MEDT_PLAY_MGR *pstMgr, uint32_t uiOwnerKind, uint32_t uiUserId,
                                                  uint32_t uiStreamType, const uint32_t auiDes[4]) {
    if (pstMgr->ucInit.load(kAcq) == 0) {
        COS_LOG_ERR(kMod, "not init");
        return nullptr;
    }
    const bool bVideo = IsVideo(pstMgr);
    CosLockGuard guard(&pstMgr->stCacheLock);
    if (stru_MEDT_PLAY_CACHE *c = FindCache(pstMgr, uiOwnerKind, uiUserId)) return c;
    stru_MEDT_PLAY_CACHE *c = TakeCacheRecord(pstMgr);
    if (c == nullptr) {
        COS_LOG_ERR(kMod, "no memory for a play cache");
        return nullptr;
    }
    CacheStart(pstMgr, c, uiOwnerKind, uiUserId, uiStreamType, auiDes);
    stru_MEDT_PLAY_RING *r = nullptr;
    if (bVideo) {
        const uint32_t uiKey = uiStreamType == MEDT_PLAY_STREAM_TYPE_RECORD ? 2 : (auiDes[1] > kWideWidth ? 1 : 0);
        c->pstMemBuf = PoolTake(uiKey);
        r = c->pstMemBuf != nullptr ? &c->pstMemBuf->stRing : nullptr;
    } else if (c->stAudioRing.pucBuf != nullptr) {
        r = &c->stAudioRing;
        RingRestart(r);
    } else {
        c->uiAudioRingSize = MEDT_PLAY_AUDIO_RING;
    }
    c->pstRing.store(r, kSc);
    c->ucMagic.store(pstMgr->ucMagic, kRel);
    c->ucInUse.store(1, kRel);
    Cos_List_NodeAddTail(&pstMgr->stUsedList, &c->stNode);
    if (bVideo)
        COS_LOG_INFO(kMod,
                     "creat play cache %p userid is %u uiStreamType = %u width = %u total cache is %u,POS %u, "
                     "buff %p buff len %u",
                     static_cast<void *>(c), uiUserId, uiStreamType, auiDes[1], pstMgr->uiCacheTotal, 0u,
                     r != nullptr ? static_cast<void *>(r->pucBuf) : nullptr, r != nullptr ? r->uiSize : 0u);
    else
        COS_LOG_INFO(kMod, "creat play cache %p userid is %u uiStreamType = %u  total cache is POS %u buff %p buff len %u",
                     static_cast<void *>(c), uiUserId, uiStreamType, 0u,
                     r != nullptr ? static_cast<void *>(r->pucBuf) : nullptr, r != nullptr ? r->uiSize : 0u);
    return c;
}

// The reader's next read reports 1001 and lets go of the ring.
void Medt_VPlay_CloseReadHandle(stru_MEDT_PLAY_READ_HANDLE *rd) {
    rd->ucClosed.store(1, kSc);
    COS_LOG_INFO(kMod, "close video read handle %p", static_cast<void *>(rd));
}

uint32_t DeleteWriteHandle(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c) {
    COS_CHECK_PTR(kMod, c);
    const bool bVideo = IsVideo(pstMgr);
    CosLockGuard guard(&pstMgr->stCacheLock);
    if (!CacheOk(c, pstMgr)) return COS_ERR;
    ForEachCacheReader(pstMgr, c, [&](stru_MEDT_PLAY_READ_HANDLE *rd) {
        if (bVideo)
            Medt_VPlay_CloseReadHandle(rd);
        else
            rd->ucClosed.store(1, kSc);
    });
    c->uiReserveLen = 0;
    c->pstRing.store(nullptr, kSc);
    if (bVideo && c->pstMemBuf != nullptr) {
        PoolGive(c->pstMemBuf);
        c->pstMemBuf = nullptr;
    }
    if (!bVideo) c->uiUserId = 0;
    c->ucMagic.store(kMagicDeleted, kRel);
    c->ucInUse.store(0, kRel);
    Cos_list_NodeRmv(&pstMgr->stUsedList, &c->stNode);
    Cos_List_NodeAddTail(&pstMgr->stFreeList, &c->stNode);
    if (bVideo)
        COS_LOG_INFO(kMod, "delete play cache %ptotal cache is %u inused cnt is %d ", static_cast<void *>(c),
                     pstMgr->uiCacheTotal, static_cast<int>(pstMgr->stUsedList.uiCount));
    else
        COS_LOG_INFO(kMod, "delect audio write handle %p", static_cast<void *>(c));
    return COS_OK;
}

// ------------------------------------------------------------ reader: read

// From the reader's position, the next head the writer completed. A head
// that is not valid, or fewer than 16 bytes left, sends the reader to 0.
enum class EN_NEXT { NONE, FRAME, BROKEN };
EN_NEXT NextHead(const stru_MEDT_PLAY_RING *r, uint32_t uiW, uint32_t *puiPos,
                           stru_MEDT_PLAY_FRAME_HEAD *h) {
    const uint32_t uiPos = *puiPos;
    if (uiPos == uiW) return EN_NEXT::NONE;
    const uint32_t uiLimit = uiPos < uiW ? uiW : r->uiSize;
    if (ParseHead(r, uiPos, uiLimit, h)) return EN_NEXT::FRAME;
    *puiPos = 0;
    if (uiW == 0) return EN_NEXT::NONE;
    return ParseHead(r, 0, uiW, h) ? EN_NEXT::FRAME : EN_NEXT::BROKEN;
}

// The reader's ring; a reader made before its audio ring existed joins it now.
stru_MEDT_PLAY_RING *ReaderRing(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd,
                                          stru_MEDT_PLAY_CACHE *c) {
    stru_MEDT_PLAY_RING *r = rd->pstRing.load(kAcq);
    if (r != nullptr || c->pstRing.load(kAcq) == nullptr) return r;
    StartReader(pstMgr, rd, c, EN_START::ZERO);
    return rd->pstRing.load(kAcq);
}

// Applies the advance past the frame handed out last and a writer's reset.
// An idle poll stores nothing: the writer reads this record on every write.
uint32_t ReaderAdvance(stru_MEDT_PLAY_READ_HANDLE *rd, stru_MEDT_PLAY_CACHE *c) {
    const uint32_t uiOld = rd->uiReadPos.load(kRlx);
    uint32_t uiPos = uiOld + rd->uiPendingAdvance;
    rd->uiPendingAdvance = 0;
    if (rd->ucReset.load(kRlx) != 0 && rd->ucReset.exchange(0, kAcq) != 0) {
        uiPos = rd->uiResetPos.load(kRlx);
        rd->uiFrameCount.store(c->uiResetCount.load(kAcq), kRlx);
    }
    if (uiPos != uiOld) rd->uiReadPos.store(uiPos, kSc);
    return uiPos;
}

void Medt_Play_LogDesChange(uint32_t uiWidth) { COS_LOG_INFO(kMod, "des change [%u]", uiWidth); }

int32_t ReadFrame(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd,
                            const stru_MEDT_PLAY_READ_OUT &o) {
    const bool bVideo = IsVideo(pstMgr);
    COS_CHECK_PTR_RET(kMod, o.puiErr, -1);
    *o.puiErr = EN_MEDT_PLAY_ERR_PARAM;
    COS_CHECK_PTR_RET(kMod, o.ppucData, -1);
    COS_CHECK_PTR_RET(kMod, o.puiLen, -1);
    COS_CHECK_PTR_RET(kMod, o.puiTime1, -1);
    COS_CHECK_PTR_RET(kMod, o.puiTime2, -1);
    COS_CHECK_PTR_RET(kMod, o.puiFill, -1);
    if (bVideo) COS_CHECK_PTR_RET(kMod, o.puiFrameType, -1);
    *o.ppucData = nullptr;
    *o.puiLen = *o.puiTime1 = *o.puiTime2 = *o.puiFill = 0;
    if (o.puiFrameType != nullptr) *o.puiFrameType = 0;
    stru_MEDT_PLAY_CACHE *c = ReaderCache(pstMgr, rd);
    if (c == nullptr) return -1;
    if (rd->ucDesChanged.load(kRlx) != 0 && rd->ucDesChanged.exchange(0, kAcq) != 0) {
        // Video: the ring was replaced, start over in the new one at its next
        // I-frame. Audio: new parameters, go on from the writer's position.
        if (bVideo) Medt_Play_LogDesChange(c->auiDes[1].load(kRlx));
        StartReader(pstMgr, rd, c, bVideo ? EN_START::ZERO : EN_START::WRITE);
        if (bVideo) rd->ucNeedIFrame.store(1, kRlx);
        *o.puiErr = EN_MEDT_PLAY_DES_CHANGED;
        return -1;
    }
    stru_MEDT_PLAY_RING *r = ReaderRing(pstMgr, rd, c);
    if (r == nullptr) {
        *o.puiErr = EN_MEDT_PLAY_OK;
        return 0;
    }
    uint32_t uiPos = ReaderAdvance(rd, c);
    stru_MEDT_PLAY_FRAME_HEAD h{};
    for (;;) {
        const uint32_t uiW = MarkPos(r->ullWriteMark.load(kAcq));
        const uint32_t uiOldPos = uiPos;
        const EN_NEXT enNext = NextHead(r, uiW, &uiPos, &h);
        if (uiPos != uiOldPos) rd->uiReadPos.store(uiPos, kSc);
        if (enNext == EN_NEXT::NONE) {
            const uint32_t uiWritten = c->uiFramesWritten.load(kAcq);
            if (rd->uiFramesRead.load(kRlx) != uiWritten) rd->uiFramesRead.store(uiWritten, kRlx);
            *o.puiErr = EN_MEDT_PLAY_OK;
            return 0;
        }
        if (enNext == EN_NEXT::BROKEN) {
            if (!bVideo) COS_LOG_INFO(kMod, "audio read handle %p read data err", static_cast<void *>(rd));
            *o.puiErr = EN_MEDT_PLAY_ERR_NOROOM;
            return -1;
        }
        if (h.usMarker != 0) {
            Medt_Play_LogDesChange(GetLe32(r->pucBuf + uiPos + kHeadLen + 4));
            rd->uiFrameCount.store(1, kRlx);
            rd->ucNeedIFrame.store(1, kRlx);
            rd->uiPendingAdvance = kHeadLen + h.uiLen;
            *o.puiErr = EN_MEDT_PLAY_DES_CHANGED;
            return -1;
        }
        const bool bKey = !bVideo || h.ucFrameType == MEDT_PLAY_FRAME_I;
        if (bKey) {
            rd->ucNeedIFrame.store(0, kRlx);
            rd->uiFrameCount.fetch_add(1, kRlx);
        }
        rd->uiFramesRead.fetch_add(1, kRlx);
        if (!bKey && rd->ucNeedIFrame.load(kRlx) != 0) {
            uiPos += kHeadLen + h.uiLen;  // passed over until an I-frame
            rd->uiReadPos.store(uiPos, kSc);
            continue;
        }
        break;
    }
    *o.ppucData = r->pucBuf + uiPos + kHeadLen;
    *o.puiLen = h.uiLen;
    *o.puiTime1 = h.uiTime1;
    *o.puiTime2 = h.uiTime2;
    if (o.puiFrameType != nullptr) *o.puiFrameType = h.ucFrameType;
    const uint64_t ullSize = r->uiSize;
    const uint32_t uiW = MarkPos(r->ullWriteMark.load(kAcq));
    *o.puiFill = static_cast<uint32_t>((ullSize + uiW - uiPos) % ullSize / std::max<uint64_t>(ullSize / 100, 1));
    rd->uiPendingAdvance = kHeadLen + h.uiLen;
    if (rd->ucFirstFrame != 0) {
        rd->ucFirstFrame = 0;
        if (bVideo)
            COS_LOG_INFO(kMod, "read %p first video frame ok time %u ", static_cast<void *>(rd), h.uiTime2);
        else
            COS_LOG_INFO(kMod, "audio handle %p read fitst data %u", static_cast<void *>(rd), h.uiLen);
    }
    *o.puiErr = EN_MEDT_PLAY_OK;
    const int32_t iBehind = static_cast<int32_t>(c->uiFrameCount.load(kAcq) - rd->uiFrameCount.load(kRlx));
    return std::max(iBehind, 0);
}

uint32_t GetLastIFrameTS(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd, uint32_t *puiTime1,
                                   uint32_t *puiTime2) {
    COS_CHECK_PTR(kMod, rd);
    COS_CHECK_PTR(kMod, puiTime1);
    COS_CHECK_PTR(kMod, puiTime2);
    stru_MEDT_PLAY_CACHE *c = ReaderCache(pstMgr, rd);
    if (c == nullptr) return COS_ERR;
    const uint64_t ullLast = c->ullLastMark.load(kAcq);
    const stru_MEDT_PLAY_RING *r = c->pstRing.load(kAcq);
    if (ullLast == kNoMark || r == nullptr) return COS_ERR;
    // Overwritten since: the writer went a whole ring past it.
    if (r->ullIntentEnd.load(kAcq) >= MarkAbs(ullLast, r->uiSize) + r->uiSize) return COS_ERR;
    const uint64_t ullTime = c->ullLastTime.load(kAcq);
    *puiTime1 = static_cast<uint32_t>(ullTime >> 32);
    *puiTime2 = static_cast<uint32_t>(ullTime);
    return COS_OK;
}

uint32_t ResetReadHandle(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd) {
    COS_CHECK_PTR(kMod, rd);
    stru_MEDT_PLAY_CACHE *c = ReaderCache(pstMgr, rd);
    if (c == nullptr) return COS_ERR;
    StartReader(pstMgr, rd, c, EN_START::WRITE);
    if (!IsVideo(pstMgr)) COS_LOG_INFO(kMod, "reset audio read hadnler");
    return COS_OK;
}

uint32_t GetDataPCT(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd, uint32_t *puiPct) {
    COS_CHECK_PTR(kMod, rd);
    COS_CHECK_PTR(kMod, puiPct);
    stru_MEDT_PLAY_CACHE *c = ReaderCache(pstMgr, rd);
    if (c == nullptr) return COS_ERR;
    const stru_MEDT_PLAY_RING *r = rd->pstRing.load(kAcq);
    *puiPct = 0;
    if (r == nullptr) return COS_OK;
    const uint64_t ullSize = r->uiSize;
    const uint64_t ullPos = std::min<uint64_t>(rd->uiReadPos.load(kRlx), ullSize);
    const uint32_t uiW = MarkPos(r->ullWriteMark.load(kAcq));
    *puiPct = static_cast<uint32_t>((ullSize + uiW - ullPos) % ullSize / std::max<uint64_t>(ullSize / 100, 1));
    return COS_OK;
}

uint32_t GetDes(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_READ_HANDLE *rd, uint32_t *puiOut,
                          uint32_t uiCount) {
    COS_CHECK_PTR(kMod, rd);
    stru_MEDT_PLAY_CACHE *c = ReaderCache(pstMgr, rd);
    if (c == nullptr) return COS_ERR;
    for (uint32_t i = 0; i < uiCount; ++i) puiOut[i] = c->auiDes[i].load(kRlx);
    return COS_OK;
}

uint32_t PlayInit(stru_MEDT_PLAY_MGR *pstMgr, uint8_t ucMagic) {
    if (pstMgr->ucInit.load(kAcq) != 0) {
        COS_LOG_INFO(kMod, "have init");
        return COS_OK;
    }
    if (!Medt_CreateMutexes(kMod, {&pstMgr->stCacheLock, &pstMgr->stReaderLock})) return COS_ERR;
    pstMgr->ucMagic = ucMagic;
    pstMgr->stUsedList = {};
    pstMgr->stFreeList = {};
    pstMgr->uiCacheTotal = 0;
    pstMgr->pstReaderHead.store(nullptr, kRlx);
    pstMgr->uiReaderTotal = 0;
    pstMgr->uiReaderUsed = 0;
    pstMgr->ucInit.store(1, kRel);
    return COS_OK;
}

void Medt_VideoPlayCache_FreeList(stru_MEDT_PLAY_MGR *pstMgr, stru_COS_LIST *pstList) {
    if (IsVideo(pstMgr))
        COS_LOG_INFO(kMod, "video play cache %p free list cnt is %u", static_cast<void *>(pstList), pstList->uiCount);
    while (auto *c = static_cast<stru_MEDT_PLAY_CACHE *>(Cos_list_NodeTakeHead(pstList))) {
        if (!IsVideo(pstMgr)) COS_FREE(c->stAudioRing.pucBuf);
        COS_FREE(c);
    }
}

uint32_t PlayDestroy(stru_MEDT_PLAY_MGR *pstMgr) {
    if (pstMgr->ucInit.load(kAcq) == 0) {
        COS_LOG_ERR(kMod, "not init");
        return COS_ERR;
    }
    pstMgr->ucInit.store(0, kRel);
    {
        CosLockGuard cacheGuard(&pstMgr->stCacheLock);
        CosLockGuard readerGuard(&pstMgr->stReaderLock);
        stru_MEDT_PLAY_READ_HANDLE *rd = pstMgr->pstReaderHead.exchange(nullptr, kAcq);
        while (rd != nullptr) {
            stru_MEDT_PLAY_READ_HANDLE *pstNext = rd->pstNextAll.load(kRlx);
            COS_FREE(rd);
            rd = pstNext;
        }
        Medt_VideoPlayCache_FreeList(pstMgr, &pstMgr->stUsedList);
        Medt_VideoPlayCache_FreeList(pstMgr, &pstMgr->stFreeList);
    }
    Cos_MutexDelete(&pstMgr->stReaderLock);
    Cos_MutexDelete(&pstMgr->stCacheLock);
    return COS_OK;
}

}  // namespace

// ---------------------------------------------------------------- module

uint32_t Medt_VideoPlayCache_Init() {
    if (g_stVPlayMgr.ucInit.load(kAcq) != 0) {
        COS_LOG_INFO(kMod, "have init");
        return COS_OK;
    }
    const bool bPoolMade = g_stPlayMemPool.ucInit.load(kAcq) == 0;
    if (Medt_playMemPool_Init() != COS_OK) return COS_ERR;
    if (PlayInit(&g_stVPlayMgr, kMagicVideo) != COS_OK) {
        if (bPoolMade) Medt_playMemPool_Destroy();
        return COS_ERR;
    }
    COS_LOG_INFO(kMod, "video play cache init ok");
    return COS_OK;
}

uint32_t Medt_VideoPlayCache_Destroyed() {
    if (PlayDestroy(&g_stVPlayMgr) != COS_OK) return COS_ERR;
    Medt_playMemPool_Destroy();
    COS_LOG_INFO(kMod, "video play cache destroy ok");
    return COS_OK;
}

uint32_t Medt_AudioPlayCache_Init() { return PlayInit(&g_stAPlayMgr, kMagicAudio); }

uint32_t Medt_AudioPlayCache_Destroyed() { return PlayDestroy(&g_stAPlayMgr); }

// ---------------------------------------------------------------- writers

stru_MEDT_PLAY_CACHE *Medt_VPlay_CreateWriteHandle(uint32_t uiOwnerKind, uint32_t uiUserId, uint32_t uiStreamType,
                                                   uint32_t uiVideoType, uint32_t uiHeight, uint32_t uiWidth) {
    const uint32_t auiDes[4] = {uiVideoType, uiWidth, uiHeight, 0};
    return CreateWriteHandle(&g_stVPlayMgr, uiOwnerKind, uiUserId, uiStreamType, auiDes);
}

stru_MEDT_PLAY_CACHE *Medt_APlay_CreateWriteHandle(uint32_t uiOwnerKind, uint32_t uiUserId, uint32_t uiStreamType,
                                                   uint32_t uiAudioType, uint32_t uiSampleRate, uint32_t uiChannel,
                                                   uint32_t uiDepth) {
    const uint32_t auiDes[4] = {uiAudioType, uiSampleRate, uiChannel, uiDepth};
    return CreateWriteHandle(&g_stAPlayMgr, uiOwnerKind, uiUserId, uiStreamType, auiDes);
}

uint32_t Medt_VPlay_ResetParameter(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiVideoType, uint32_t uiHeight,
                                   uint32_t uiWidth) {
    COS_CHECK_PTR(kMod, hCache);
    stru_MEDT_PLAY_CACHE *c = hCache;
    if (!CacheOk(c, &g_stVPlayMgr)) {
        COS_LOG_ERR(kMod, "%p", static_cast<void *>(c));
        return COS_ERR;
    }
    const uint32_t uiOldW = c->auiDes[1].load(kRlx);
    const uint32_t uiOldH = c->auiDes[2].load(kRlx);
    c->auiDes[0].store(uiVideoType, kRlx);
    c->auiDes[1].store(uiWidth, kRlx);
    c->auiDes[2].store(uiHeight, kRlx);
    if (uiWidth != uiOldW || uiHeight != uiOldH) {
        if (c->uiStreamType.load(kRlx) == MEDT_PLAY_STREAM_TYPE_RECORD) {
            c->ucDesPending = 1;  // written now, or before the next frame when there is no room or a frame is open
            if (c->uiReserveLen == 0) PrepareVideoWriter(c);
        } else if (uiWidth > uiOldW && uiHeight > uiOldH) {
            c->ucGrowPending = 1;
            c->uiGrowKey = uiWidth > kWideWidth ? 1 : 0;
            if (c->uiReserveLen == 0) {  // a frame being filled keeps its ring until it ends
                CosLockGuard guard(&g_stVPlayMgr.stCacheLock);
                GrowVideo(c);
            }
        }
    }
    COS_LOG_INFO(kMod, "%p w[%u][%u],h[%u][%u]", static_cast<void *>(c), uiOldW, uiWidth, uiOldH, uiHeight);
    return COS_OK;
}

uint32_t Medt_APlay_ResetReadParMeter(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiAudioType, uint32_t uiSampleRate,
                                      uint32_t uiChannel, uint32_t uiDepth) {
    COS_CHECK_PTR(kMod, hCache);
    stru_MEDT_PLAY_CACHE *c = hCache;
    if (!CacheOk(c, &g_stAPlayMgr)) return COS_ERR;
    const uint32_t auiNew[4] = {uiAudioType, uiSampleRate, uiChannel, uiDepth};
    bool bSame = true;
    for (int i = 0; i < 4; ++i) bSame = bSame && c->auiDes[i].load(kRlx) == auiNew[i];
    if (bSame) return COS_OK;
    for (int i = 0; i < 4; ++i) c->auiDes[i].store(auiNew[i], kRlx);
    ForEachCacheReader(&g_stAPlayMgr, c,
                                 [](stru_MEDT_PLAY_READ_HANDLE *rd) { rd->ucDesChanged.store(1, kRel); });
    COS_LOG_INFO(kMod, "Medt_APlay_ResetReadParMeter");
    return COS_OK;
}

// Committed frames are told to the play-frame hook (its readers look at once).
int32_t Medt_VPlay_WriteFrame(stru_MEDT_PLAY_CACHE *hCache, const uint8_t *pucData, uint32_t uiLen,
                              uint32_t uiFrameType, uint32_t uiTime1, uint32_t uiTime2, uint32_t uiSeq,
                              uint32_t *puiErr) {
    const int32_t iRet = WriteFrame(&g_stVPlayMgr, hCache, pucData, uiLen, uiFrameType, uiTime1, uiTime2, uiSeq, puiErr);
    if (iRet > 0) Medt_Hook_PlayFrame();
    return iRet;
}

int32_t Medt_APlay_WriteFrame(stru_MEDT_PLAY_CACHE *hCache, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTime1,
                              uint32_t uiTime2, uint32_t uiSeq, uint32_t *puiErr) {
    const int32_t iRet = WriteFrame(&g_stAPlayMgr, hCache, pucData, uiLen, 0, uiTime1, uiTime2, uiSeq, puiErr);
    if (iRet > 0) Medt_Hook_PlayFrame();
    return iRet;
}

uint8_t *Medt_VPlay_GetFrameBuff(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiLen, uint32_t *puiErr) {
    return GetFrameBuff(&g_stVPlayMgr, hCache, uiLen, puiErr);
}

uint32_t Medt_Vplay_SetFrameInfo(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiFrameType, uint32_t uiTime1,
                                 uint32_t uiTime2, uint32_t uiLen) {
    const uint32_t uiRet = SetFrameInfo(&g_stVPlayMgr, hCache, uiFrameType, uiTime1, uiTime2, uiLen);
    if (uiRet == COS_OK) Medt_Hook_PlayFrame();
    return uiRet;
}

uint32_t Medt_VPlay_CancelFrameBuff(stru_MEDT_PLAY_CACHE *hCache) {
    return CancelFrameBuff(&g_stVPlayMgr, hCache, "Medt_VPlay_CancelFrameBuff");
}

uint8_t *Medt_APlay_GetFrameBuff(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiLen, uint32_t *puiErr) {
    return GetFrameBuff(&g_stAPlayMgr, hCache, uiLen, puiErr);
}

uint32_t Medt_Aplay_SetFrameInfo(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiTime1, uint32_t uiTime2, uint32_t uiLen) {
    const uint32_t uiRet = SetFrameInfo(&g_stAPlayMgr, hCache, 0, uiTime1, uiTime2, uiLen);
    if (uiRet == COS_OK) Medt_Hook_PlayFrame();
    return uiRet;
}

uint32_t Medt_Aplay_CancelFrameBuff(stru_MEDT_PLAY_CACHE *hCache) {
    return CancelFrameBuff(&g_stAPlayMgr, hCache, "Medt_Aplay_CancelFrameBuff");
}

uint32_t Medt_VPlay_ResetWriteHandle(stru_MEDT_PLAY_CACHE *hCache) {
    return ResetWriteHandle(&g_stVPlayMgr, hCache);
}

uint32_t Medt_APlay_ResetWriteHandle(stru_MEDT_PLAY_CACHE *hCache) {
    return ResetWriteHandle(&g_stAPlayMgr, hCache);
}

uint32_t Medt_VPlay_deleteWriteHandle(stru_MEDT_PLAY_CACHE *hCache) {
    return DeleteWriteHandle(&g_stVPlayMgr, hCache);
}

uint32_t Medt_APlay_deleteWriteHandle(stru_MEDT_PLAY_CACHE *hCache) {
    return DeleteWriteHandle(&g_stAPlayMgr, hCache);
}

static uint32_t GetMaxFrameLen(stru_MEDT_PLAY_MGR *pstMgr, stru_MEDT_PLAY_CACHE *c, uint32_t *puiMaxLen) {
    COS_CHECK_PTR(kMod, c);
    COS_CHECK_PTR(kMod, puiMaxLen);
    if (!CacheOk(c, pstMgr)) return COS_ERR;
    const stru_MEDT_PLAY_RING *r = c->pstRing.load(kAcq);
    const uint32_t uiSize = r != nullptr ? r->uiSize : IsVideo(pstMgr) ? 0 : c->uiAudioRingSize;
    *puiMaxLen = MaxFrameLen(uiSize);
    return COS_OK;
}

uint32_t Medt_VPlay_GetMaxFrameLen(stru_MEDT_PLAY_CACHE *hCache, uint32_t *puiMaxLen) {
    return GetMaxFrameLen(&g_stVPlayMgr, hCache, puiMaxLen);
}

uint32_t Medt_APlay_GetMaxFrameLen(stru_MEDT_PLAY_CACHE *hCache, uint32_t *puiMaxLen) {
    return GetMaxFrameLen(&g_stAPlayMgr, hCache, puiMaxLen);
}

uint32_t Medt_VPlay_GetBuffSpace(stru_MEDT_PLAY_CACHE *hCache, uint32_t *puiSize, uint32_t *puiFree) {
    COS_CHECK_PTR(kMod, hCache);
    COS_CHECK_PTR(kMod, puiSize);
    COS_CHECK_PTR(kMod, puiFree);
    if (!CacheOk(hCache, &g_stVPlayMgr)) return COS_ERR;
    const stru_MEDT_PLAY_RING *r = hCache->pstRing.load(kAcq);
    *puiSize = *puiFree = 0;
    if (r == nullptr) return COS_OK;
    uint32_t uiReaders = 0, uiSlowPos = 0;
    stru_MEDT_PLAY_READ_HANDLE *pstSlow = nullptr;
    *puiSize = r->uiSize;
    *puiFree = static_cast<uint32_t>(MinRoom(&g_stVPlayMgr, hCache, r, MarkPos(r->ullWriteMark.load(kAcq)),
                                                       &uiReaders, &pstSlow, &uiSlowPos));
    return COS_OK;
}

// ---------------------------------------------------------------- readers

stru_MEDT_PLAY_READ_HANDLE *Medt_VPlay_CreatReadHandle(uint32_t uiOwnerKind, uint32_t uiUserId) {
    return CreatReadHandle(&g_stVPlayMgr, uiOwnerKind, uiUserId, EN_START::LAST);
}

stru_MEDT_PLAY_READ_HANDLE *Medt_APlay_CreatReadHandle(uint32_t uiOwnerKind, uint32_t uiUserId) {
    return CreatReadHandle(&g_stAPlayMgr, uiOwnerKind, uiUserId, EN_START::LAST);
}

stru_MEDT_PLAY_READ_HANDLE *Medt_APlay_CreatReadHandleEx(uint32_t uiOwnerKind, uint32_t uiUserId) {
    return CreatReadHandle(&g_stAPlayMgr, uiOwnerKind, uiUserId, EN_START::EX);
}

uint32_t Medt_VPlay_DeleteReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader) {
    return DeleteReadHandle(&g_stVPlayMgr, hReader);
}

uint32_t Medt_APlay_DeleteReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader) {
    return DeleteReadHandle(&g_stAPlayMgr, hReader);
}

int32_t Medt_VPlay_ReadFrame(stru_MEDT_PLAY_READ_HANDLE *hReader, uint8_t **ppucData, uint32_t *puiLen,
                             uint32_t *puiTime1, uint32_t *puiTime2, uint32_t *puiFrameType, uint32_t *puiFill,
                             uint32_t *puiErr) {
    return ReadFrame(&g_stVPlayMgr, hReader,
                               {ppucData, puiLen, puiTime1, puiTime2, puiFrameType, puiFill, puiErr});
}

int32_t Medt_APlay_ReadFrame(stru_MEDT_PLAY_READ_HANDLE *hReader, uint8_t **ppucData, uint32_t *puiLen,
                             uint32_t *puiTime1, uint32_t *puiTime2, uint32_t *puiFill, uint32_t *puiErr) {
    return ReadFrame(&g_stAPlayMgr, hReader, {ppucData, puiLen, puiTime1, puiTime2, nullptr, puiFill, puiErr});
}

uint32_t Medt_VPlay_GetLastIFrameTS(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiTime1, uint32_t *puiTime2) {
    return GetLastIFrameTS(&g_stVPlayMgr, hReader, puiTime1, puiTime2);
}

uint32_t Medt_APlay_GetLastIFrameTS(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiTime1, uint32_t *puiTime2) {
    return GetLastIFrameTS(&g_stAPlayMgr, hReader, puiTime1, puiTime2);
}

uint32_t Medt_VPlay_ResetReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader) {
    return ResetReadHandle(&g_stVPlayMgr, hReader);
}

uint32_t Medt_APlay_ResetReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader) {
    return ResetReadHandle(&g_stAPlayMgr, hReader);
}

uint32_t Medt_VPlay_GetDataPCT(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiPct) {
    return GetDataPCT(&g_stVPlayMgr, hReader, puiPct);
}

uint32_t Medt_APlay_GetDataPCT(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiPct) {
    return GetDataPCT(&g_stAPlayMgr, hReader, puiPct);
}

uint32_t Medt_VPlay_GetVideoDes(stru_MEDT_PLAY_READ_HANDLE *hReader, struct_MEDT_AV_DES *pstDes) {
    COS_CHECK_PTR(kMod, pstDes);
    uint32_t auiDes[3] = {};
    const uint32_t uiRet = GetDes(&g_stVPlayMgr, hReader, auiDes, 3);
    if (uiRet == COS_OK) pstDes->stVideoDes = {auiDes[0], auiDes[1], auiDes[2]};
    return uiRet;
}

uint32_t Medt_APlay_GetAudioDes(stru_MEDT_PLAY_READ_HANDLE *hReader, struct_MEDT_AV_DES *pstDes) {
    COS_CHECK_PTR(kMod, pstDes);
    uint32_t auiDes[4] = {};
    const uint32_t uiRet = GetDes(&g_stAPlayMgr, hReader, auiDes, 4);
    if (uiRet == COS_OK) pstDes->stAudioDes = {auiDes[0], auiDes[1], auiDes[2], auiDes[3]};
    return uiRet;
}

uint32_t Medt_VPlay_GetUnreadCnt(stru_MEDT_PLAY_READ_HANDLE *hReader) {
    stru_MEDT_PLAY_CACHE *c = ReaderCache(&g_stVPlayMgr, hReader);
    if (c == nullptr) return 0;
    const int32_t iUnread =
        static_cast<int32_t>(c->uiFramesWritten.load(kAcq) - hReader->uiFramesRead.load(kRlx));
    return static_cast<uint32_t>(std::max(iUnread, 0));
}

// ---------------------------------------------------------------- memory pool

uint32_t Medt_playMemPool_Init() {
    if (g_stPlayMemPool.ucInit.load(kAcq) != 0) return COS_OK;
    if (!Medt_CreateMutexes(kMod, {&g_stPlayMemPool.stLock})) return COS_ERR;
    g_stPlayMemPool.stList = {};
    g_stPlayMemPool.uiMade = 0;
    g_stPlayMemPool.ucInit.store(1, kRel);
    return COS_OK;
}

uint8_t *Medt_playMemPool_Alloc(uint32_t uiSizeKey, uint32_t *puiSize) {
    COS_CHECK_PTR_NULL(kMod, puiSize);
    stru_MEDT_PLAY_MEMBUF *b = PoolTake(uiSizeKey);
    if (b == nullptr) return nullptr;
    *puiSize = b->stRing.uiSize;
    return b->stRing.pucBuf;
}

uint32_t Medt_playMemPool_Free(uint8_t *pucBuf) {
    COS_CHECK_PTR(kMod, pucBuf);
    if (g_stPlayMemPool.ucInit.load(kAcq) == 0) return COS_ERR;
    CosLockGuard guard(&g_stPlayMemPool.stLock);
    stru_COS_LIST_ITER it;
    for (auto *b = static_cast<stru_MEDT_PLAY_MEMBUF *>(Cos_ListLoopHead(&g_stPlayMemPool.stList, &it)); b != nullptr;
         b = static_cast<stru_MEDT_PLAY_MEMBUF *>(Cos_ListLoopNext(&g_stPlayMemPool.stList, &it))) {
        if (b->stRing.pucBuf != pucBuf) continue;
        if (b->ucState == kBufUsed) b->ucState = kBufReturned;
        return COS_OK;
    }
    return COS_ERR;
}

uint32_t Medt_playMemPool_Destroy() {
    if (g_stPlayMemPool.ucInit.load(kAcq) == 0) return COS_ERR;
    g_stPlayMemPool.ucInit.store(0, kRel);
    uint32_t uiFreed = 0;
    {
        CosLockGuard guard(&g_stPlayMemPool.stLock);
        while (auto *b = static_cast<stru_MEDT_PLAY_MEMBUF *>(Cos_list_NodeTakeHead(&g_stPlayMemPool.stList))) {
            COS_FREE(b->stRing.pucBuf);
            COS_FREE(b);
            ++uiFreed;
        }
        if (uiFreed < g_stPlayMemPool.uiMade) COS_LOG_ERR(kMod, "release is less then malloc");
        g_stPlayMemPool.uiMade = 0;
    }
    Cos_MutexDelete(&g_stPlayMemPool.stLock);
    return COS_OK;
}
