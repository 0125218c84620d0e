// Video stream cache, read side: read handles walking the writer's nodes
// without locks. Contract and locks: medt_vstream.h; hand-off: medt_int.h.
// A handle is used by one thread at a time (its owner); lock B guards
// creation, deletion and the handle counts.
#include <cstring>
#include <new>

#include "cos_log.h"
#include "cos_mem.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_vencode.h"
#include "medt_vstream_int.h"

// The callback given to Medt_ResetHolds is asked about one reader index and one node that index
// holds. It answers true, and logs the case, only when that index's handle slot is filled and in
// use, and the handle either stands on that node (current position) or waits on it (last
// position).
void Medt_Vstream_ResetUsedFlag(stru_MEDT_NODE *pstNode) {
    Medt_ResetHolds(pstNode, [](uint32_t uiIdx, stru_MEDT_NODE *pstHeld) {
        stru_MEDT_VREAD_HANDLE *pstHandle = Medt_VMng()->apstHandles[uiIdx].load();
        if (pstHandle == nullptr || pstHandle->ucUsed.load() == 0 ||
            (pstHandle->pstCurPos.load() != pstHeld && pstHandle->pstLastPos.load() != pstHeld)) {
            return false;
        }
        COS_LOG_INFO(MEDT_LOGSTR, "read hanale [%p] read data may err now %p last %p, data len %u",
                     static_cast<void *>(pstHandle), static_cast<void *>(pstHandle->pstCurPos.load()),
                     static_cast<void *>(pstHandle->pstLastPos.load()), pstHeld->stFrame.usLen);
        return true;
    });
}

namespace {

// Worked example: uiCallCnt starts at kCallCntStart, 61000. The first read call raises it to
// 61001, which is above 50001, so that call logs and resets the count to 0. After that, a line is
// logged on every 50002nd call.
constexpr uint32_t kCallLogEvery = 50002;      // read calls between two progress lines
constexpr uint32_t kCallCntStart = 61000;      // so that the first call logs
// Counted in Medt_Vread_GetFirstData. The 301st consecutive call that finds no published head asks
// for an I-frame and restarts the count.
constexpr uint32_t kEmptyRounds = 300;         // read calls on an empty list before an I-frame is asked for
// Counted in FromLastPos. With no next node, the first four calls return nothing. The fifth call
// (count 5 > 4) drops the waiting position and resynchronises.
constexpr uint32_t kStallCalls = 4;            // read calls a cut-off position waits before it resynchronises
constexpr uint16_t kCopyMinOffers = 40;        // frames offered before a key-copy reader may start alone

// A record passes only if it points at itself and is marked used. Medt_VStream_DeleteReadHandle
// clears ucUsed, so a deleted record fails here until it is handed out again.
inline bool HandleValid(const stru_MEDT_VREAD_HANDLE *pstHandle) {
    return pstHandle != nullptr && pstHandle->pstSelf == pstHandle && pstHandle->ucUsed.load() != 0;
}

// True only for the first piece of an I-frame. Readers that need a key frame skip every node until
// this holds.
inline bool IsIFrameStart(const stru_MEDT_NODE *pstNode) {
    return Medt_FrameType(pstNode->ucFrameFlag) == MEDT_FRAME_TYPE_I && (pstNode->ucFrameFlag & MEDT_FRAME_FIRST);
}

// Any value other than MEDT_VNODE_MAGIC means the node no longer carries frame data that the
// reader may use.
inline bool NodeAlive(const stru_MEDT_NODE *pstNode) {
    return pstNode->ucMagic.load(std::memory_order_relaxed) == MEDT_VNODE_MAGIC;
}

// Stands on a node already held; lets go of the one stood on before.
void StandOn(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_NODE *pstNode) {
    // The precondition is that pstNode is already held by this reader index. The exchange swaps
    // the position in one step. The old node's hold is dropped only when it differs from the new
    // one, because dropping it when both are the same node would release the hold the handle now
    // stands on.
    stru_MEDT_NODE *pstOld = pstHandle->pstCurPos.exchange(pstNode);
    if (pstOld != nullptr && pstOld != pstNode) Medt_Let(pstOld, pstHandle->uiReadIdx);
}

void LetAll(stru_MEDT_VREAD_HANDLE *pstHandle) {
    // Drops the holds of both the current and the waiting position of this handle.
    Medt_Pos_LetAll(pstHandle->pstCurPos, pstHandle->pstLastPos, pstHandle->uiReadIdx);
}

// A handle of a closed channel gives nothing and keeps nothing held.
bool ClosedHandle(stru_MEDT_VREAD_HANDLE *pstHandle) {
    // Called at the start of almost every read-side call. A handle whose channel was closed lets
    // go of its holds here, so the writer's nodes are not pinned by a reader that will read no
    // more.
    if (pstHandle->ucClosed.load() == 0) return false;
    LetAll(pstHandle);
    return true;
}

// Returns the node the handle stands on, or nullptr. A dead node clears the position and sets
// need-I-frame, so the next call restarts at the head. While a key frame is needed, it walks
// forward one held node at a time. It stops at the published tail, where it keeps standing on the
// current node so the next call resumes there.
stru_MEDT_NODE *Medt_Vread_GetCurData(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    // The dead node is still held by this index, so it is let go here. Once the position is
    // cleared, Medt_Vread_GetOneNode goes to Medt_Vread_GetFirstData on the next call.
    if (!NodeAlive(pstCur)) {
        pstHandle->pstCurPos.store(nullptr);
        Medt_Let(pstCur, uiIdx);
        pstHandle->ucNeedIframe = 1;
        COS_LOG_INFO(MEDT_LOGSTR, "read [%p] video data buff  err so send data from I frame ",
                     static_cast<void *>(pstHandle));
        return nullptr;
    }
    while (pstHandle->ucNeedIframe != 0) {
        if (IsIFrameStart(pstCur)) {
            pstHandle->ucNeedIframe = 0;
            break;
        }
        if (pstChannel->stList.pstTail.load() == pstCur) return nullptr;  // never past the published tail
        // The next node is held before the handle moves onto it. Only then does StandOn drop the
        // node it leaves.
        stru_MEDT_NODE *pstNext = Medt_HoldRef(pstCur->pstNext, uiIdx);
        if (pstNext == nullptr) {  // cut off into a side list: start again at the head
            pstHandle->pstCurPos.store(nullptr);
            Medt_Let(pstCur, uiIdx);
            return nullptr;
        }
        StandOn(pstHandle, pstNext);
        pstCur = pstNext;
    }
    return pstCur;
}

// Used when the handle has no current node but waits on pstLast, the node it consumed while at the
// tail. When the writer has appended after it, the handle moves onto the successor. A successor
// that cannot be held, or a sequence gap, sets need-I-frame.
stru_MEDT_NODE *FromLastPos(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_VWRITE_CHANNEL *pstChannel,
                                       stru_MEDT_NODE *pstLast) {
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    stru_MEDT_NODE *pstTail = pstList->pstTail.load();
    // While the waited-on node is still the tail, nothing new has been published, and the handle
    // keeps waiting.
    if (pstTail == pstLast) return nullptr;  // never past the published tail
    stru_MEDT_NODE *pstNext = Medt_HoldRef(pstLast->pstNext, uiIdx);
    if (pstNext == nullptr) {
        if (++pstHandle->uiStallCnt <= kStallCalls) return nullptr;
        pstHandle->uiStallCnt = 0;
        stru_MEDT_NODE *pstNewTail = Medt_HoldRef(pstList->pstTail, uiIdx);
        // The tail is accepted as the continuation only if its sequence is exactly one more in 16
        // bits. For example, last 65535 and tail 0 matches, because the sum wraps to 0. Last 7 and
        // tail 9 does not match and forces an I-frame.
        if (pstNewTail != nullptr && pstNewTail->usSeq == static_cast<uint16_t>(pstLast->usSeq + 1)) {
            if (!Medt_HoldStands(pstHandle->pstCurPos, pstNewTail, uiIdx)) {
                Medt_Let(pstNewTail, uiIdx);
                pstHandle->ucNeedIframe = 1;
            }
        } else {
            if (pstNewTail != nullptr) Medt_Let(pstNewTail, uiIdx);
            pstHandle->ucNeedIframe = 1;
        }
        COS_LOG_INFO(MEDT_LOGSTR,
                     " video send data err so send data from head pstLastPos = %p seq[%u] [%u] next [%p] pstTailNode %p "
                     "seq[%u]  pstReadNode->pstCurPos =%p",
                     static_cast<void *>(pstLast), pstLast->usSeq, pstLast->usNodeLeft, static_cast<void *>(pstNext),
                     static_cast<void *>(pstNewTail), pstNewTail != nullptr ? pstNewTail->usSeq : 0u,
                     static_cast<void *>(pstHandle->pstCurPos.load()));
        // Every resynchronisation ends the wait. If no new current node was placed, the next call
        // starts again at the head through Medt_Vread_GetFirstData.
        pstHandle->pstLastPos.store(nullptr);
        Medt_Let(pstLast, uiIdx);
        return nullptr;
    }
    pstHandle->uiStallCnt = 0;
    // A successor numbered 0 is taken as a restart of numbering. Any other value must be last+1.
    // For example, last 41 and next 43 drops both holds and sets need-I-frame.
    if (!NodeAlive(pstLast) || (pstNext->usSeq != 0 && pstNext->usSeq != static_cast<uint16_t>(pstLast->usSeq + 1))) {
        COS_LOG_INFO(MEDT_LOGSTR, "[%p] video send data [%u] err seq %u nest seq %u so send data from I frame ",
                     static_cast<void *>(pstHandle), pstLast->stFrame.usLen, pstLast->usSeq, pstNext->usSeq);
        Medt_Let(pstNext, uiIdx);
        pstHandle->pstLastPos.store(nullptr);
        Medt_Let(pstLast, uiIdx);
        pstHandle->ucNeedIframe = 1;
        return nullptr;
    }
    // The current position is null whenever this function runs, so a plain store puts the
    // already-held successor in place. The waited-on node is released after that.
    // Medt_Vread_GetCurData then applies the key-frame walk.
    pstHandle->pstCurPos.store(pstNext);
    pstHandle->pstLastPos.store(nullptr);
    Medt_Let(pstLast, uiIdx);
    return Medt_Vread_GetCurData(pstHandle, pstChannel);
}

// Restarts a handle that has neither position. The handle stands on the head and returns it only
// when the head starts an I-frame. Otherwise the handle stays on the head with need-I-frame set,
// and the next call walks forward from it.
stru_MEDT_NODE *Medt_Vread_GetFirstData(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    pstHandle->ucNeedIframe = 1;
    // A first frame is taken once the tail is published too (the head is
    // stored before it).
    stru_MEDT_NODE *pstHead = pstChannel->stList.pstTail.load() != nullptr
                                  ? Medt_HoldRef(pstChannel->stList.pstHead, pstHandle->uiReadIdx)
                                  : nullptr;
    // An empty or unpublished list counts an empty round. After kEmptyRounds of them, the producer
    // is asked for an I-frame.
    if (pstHead == nullptr) {
        if (++pstHandle->usEmptyCnt > kEmptyRounds) {
            Medt_Hook_NeedIFrame(pstChannel);
            pstHandle->usEmptyCnt = 0;
            pstHandle->uiCallCnt = 0;
        }
        return nullptr;
    }
    // If the held head cannot be placed as the current position, its hold is dropped and nothing
    // is returned this call.
    if (!Medt_HoldStands(pstHandle->pstCurPos, pstHead, pstHandle->uiReadIdx)) {
        Medt_Let(pstHead, pstHandle->uiReadIdx);
        return nullptr;
    }
    if (!IsIFrameStart(pstHead)) return nullptr;
    pstHandle->ucNeedIframe = 0;
    COS_LOG_INFO(MEDT_LOGSTR, "%p video send data restart", static_cast<void *>(pstHandle));
    return pstHead;
}

// Later in the stream: by day base, then by stamp.
bool NodeLater(const stru_MEDT_NODE *pstA, const stru_MEDT_NODE *pstB) {
    // The day base decides first, whatever the stamps are. For example, day 3 stamp 10 is later
    // than day 2 stamp 900. With equal day bases, stamp 500 is later than 400. Equal values are
    // not later.
    if (pstA->uiDayBase != pstB->uiDayBase) return pstA->uiDayBase > pstB->uiDayBase;
    return pstA->uiTimeStamp > pstB->uiTimeStamp;
}

// Steps the handle past its current node (held), holding the next first.
void ConsumeNode(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    // Only the cut result of Medt_Pos_Step needs work here. Every other step result leaves the
    // position that Medt_Pos_Step set.
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    if (pstCur == nullptr) return;
    if (pstHandle->ucFirstPacket != 0) {
        COS_LOG_INFO(MEDT_LOGSTR, "read [%p] first video packect", static_cast<void *>(pstHandle));
        pstHandle->ucFirstPacket = 0;
    }
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    if (Medt_Pos_Step(pstHandle->pstCurPos, pstHandle->pstLastPos, pstList, uiIdx) != EN_MEDT_STEP_CUT) return;
    // A cut goes on at the newest key frame when that lies after what was
    // sent, else at the tail, waiting for the next key frame: never again
    // over frames the peer has.
    stru_MEDT_NODE *pstJump = Medt_HoldRef(pstList->pstMark, uiIdx);
    // A newest key frame that is not after the node just sent would replay frames, so its hold is
    // dropped.
    if (pstJump != nullptr && !NodeLater(pstJump, pstCur)) {
        Medt_Let(pstJump, uiIdx);
        pstJump = nullptr;
    }
    if (pstJump == nullptr) {
        // The tail is used as a fallback. Need-I-frame makes Medt_Vread_GetCurData skip forward to
        // the next key frame.
        pstJump = Medt_HoldRef(pstList->pstTail, uiIdx);
        pstHandle->ucNeedIframe = 1;
    }
    if (pstJump == nullptr) {
        pstHandle->pstCurPos.store(nullptr);
    } else if (!Medt_HoldStands(pstHandle->pstCurPos, pstJump, uiIdx)) {
        Medt_Let(pstJump, uiIdx);
        pstHandle->ucNeedIframe = 1;
    }
    // The node stood on before the cut is released only after the new position is in place.
    Medt_Let(pstCur, uiIdx);
    COS_LOG_INFO(MEDT_LOGSTR, "video %p send data from two cache need I frame Flag %d ", static_cast<void *>(pstHandle),
                 pstHandle->ucNeedIframe);
}

// Returns the first channel in list order whose open flag is set, or nullptr when none is open.
stru_MEDT_VWRITE_CHANNEL *FirstOpenChannel(stru_MEDT_VCACHE *pstCache) {
    stru_COS_LIST_ITER stIter{};
    for (auto *pstChannel = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_ListLoopHead(&pstCache->stChanList, &stIter));
         pstChannel != nullptr;
         pstChannel = static_cast<stru_MEDT_VWRITE_CHANNEL *>(Cos_ListLoopNext(&pstCache->stChanList, &stIter))) {
        if (pstChannel->ucOpen.load() != 0) return pstChannel;
    }
    return nullptr;
}

// Lock B held: an unused record, or a new one with the next reader index.
stru_MEDT_VREAD_HANDLE *TakeRecord(stru_MEDT_VMNG *pstMng) {
    // Bounded by MEDT_MAX_READERS. The empty lambda means a reused record gets no extra setup
    // here; the caller sets every field.
    return Medt_TakeReaderRecord<stru_MEDT_VREAD_HANDLE>(&pstMng->stHandleList, &pstMng->uiNextIdx, MEDT_MAX_READERS,
                                                         pstMng->apstHandles, [](stru_MEDT_VREAD_HANDLE *) {});
}

// First ordinary reader (lock A held): a pre-record reader of an entry with
// a raw cache is served by the entry's encode task from the buffered raw
// pictures; otherwise the application's producer is started.
void StartProducer(stru_MEDT_VCACHE *pstCache, stru_MEDT_VWRITE_CHANNEL *pstChannel, uint32_t uiReadType) {
    // All four conditions must hold for the encode task to serve the reader. Any other case falls
    // through to the application producer.
    if (uiReadType == MEDT_VREAD_TYPE_PRERECORD && pstCache->ucPreRecord.load() != 0 &&
        pstCache->pvRawCache.load() != nullptr &&
        Medt_Hook_EncoderReady()) {
        auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pstCache->pvEncodeTask.load());
        // One encode task per cache entry. It is created on first need and kept in pvEncodeTask
        // for later readers.
        if (pstTask == nullptr) {
            pstTask = Medt_VEncode_CreatTask(pstCache->iCamera, pstCache->iStream, pstChannel);
            pstCache->pvEncodeTask.store(pstTask);
        }
        if (pstTask != nullptr) {
            // The source is set before the task may write; a task that
            // refuses (it feeds another channel) leaves the application's
            // producer to serve this reader.
            pstChannel->uiSrcType.store(MEDT_SRC_ENCODE_TASK);
            if (Medt_VEncode_Start(pstTask, pstChannel) == COS_OK) return;
        }
    }
    // The application producer is named as the source first, then told through the read-state hook
    // with the values 1 and 1.
    pstChannel->uiSrcType.store(MEDT_SRC_APP);
    Medt_Hook_ReadState(pstChannel, 1, 1);
}

}  // namespace

// Runs under the channel's writer mutex when the first ordinary reader arrives. If nothing was
// offered since the last reader left (offered count 0), the two-cache list and the node list are
// released. If frames were offered and the encoder hook reports not ready, the node list is kept
// so buffered frames stay readable.
void Medt_VStream_Reset_WriteChannel(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    pstChannel->ucRlsPending.store(0);
    pstChannel->usWriteCnt = 0;
    uint32_t uiOffered = pstChannel->usOfferCnt.load();
    if (uiOffered == 0) Medt_VCache_RlsTwoCacheList(pstChannel);
    if (uiOffered == 0 || Medt_Hook_EncoderReady()) {
        Medt_List_ReleaseAll(&pstChannel->stList);
        pstChannel->ucNeedIFrame.store(1);
    }
    pstChannel->stTs = stru_MEDT_TSTATE{};
    COS_LOG_INFO(MEDT_LOGSTR, "get inf is %u need Ifram %u ", uiOffered,
                 static_cast<uint32_t>(pstChannel->ucNeedIFrame.load()));
}

stru_MEDT_VREAD_HANDLE *Medt_VStream_CreateReadHandle(int32_t iCamera, int32_t iStream, uint32_t uiReadType) {
    stru_MEDT_VMNG *pstMng = Medt_VMng();
    // Read types above MEDT_VREAD_TYPE_KEYCOPY and negative camera or stream numbers are refused
    // before any lock is taken.
    if (iCamera < 0 || iStream < 0 || uiReadType > MEDT_VREAD_TYPE_KEYCOPY || pstMng->ucInit.load() == 0) return nullptr;
    CosLockGuard stGuardA(&pstMng->stLockA);
    stru_MEDT_VCACHE *pstCache = nullptr;
    {
        stru_COS_LIST_ITER stIter{};
        for (auto *pstCur = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopHead(&pstMng->stCacheList, &stIter));
             pstCur != nullptr; pstCur = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopNext(&pstMng->stCacheList, &stIter))) {
            // The scan does not stop at a match, so the last matching cache in the list is used.
            if (pstCur->iCamera == iCamera && pstCur->iStream == iStream) pstCache = pstCur;
        }
    }
    if (pstCache == nullptr) return nullptr;
    stru_MEDT_VWRITE_CHANNEL *pstChannel = FirstOpenChannel(pstCache);
    if (pstChannel == nullptr) {
        COS_LOG_ERR(MEDT_LOGSTR, "video can not find the read type ");
        return nullptr;
    }
    // A key-copy reader cannot start alone until the channel has offered at least kCopyMinOffers
    // frames.
    if (uiReadType == MEDT_VREAD_TYPE_KEYCOPY && pstChannel->usReadCnt.load() == 0 &&
        pstChannel->usOfferCnt.load() < kCopyMinOffers) {
        return nullptr;
    }
    stru_MEDT_VREAD_HANDLE *pstHandle = nullptr;
    {
        CosLockGuard stGuardB(&pstMng->stLockB);
        // Refused when either the manager's reader limit is reached or no record can be taken.
        if (pstMng->usReadCnt >= pstMng->usMaxRead.load() || (pstHandle = TakeRecord(pstMng)) == nullptr) {
            COS_LOG_ERR(MEDT_LOGSTR, "video read cnt more then set ");
            return nullptr;
        }
        // The lock order is A, then B, then the writer mutex. The channel is reset and its
        // producer started only for the first ordinary reader; key-copy readers never start a
        // producer.
        if (uiReadType != MEDT_VREAD_TYPE_KEYCOPY && pstChannel->usReadCnt.load() == 0) {
            {
                CosLockGuard stGuardW(&pstChannel->stWriteMutex);
                Medt_VStream_Reset_WriteChannel(pstChannel);
            }
            StartProducer(pstCache, pstChannel, uiReadType);
        }
        if (uiReadType == MEDT_VREAD_TYPE_KEYCOPY) {
            // Only the first copy reader raises ucCopyWanted. Later ones just add to the count.
            if (pstChannel->usCopyReadCnt.fetch_add(1) == 0) pstChannel->ucCopyWanted.store(1);
        } else {
            pstChannel->usReadCnt.fetch_add(1);
        }
        // The handle starts at the channel's current parameter set. A later node with another
        // index is then reported as a parameter change.
        pstHandle->ucParamIdx = pstChannel->ucParamIdx.load();
        pstMng->usReadCnt++;
        pstHandle->usEmptyCnt = 0;
        pstHandle->ucFirstPacket = 1;
        pstHandle->uiCallCnt = kCallCntStart;
        pstHandle->uiStallCnt = 0;
        pstHandle->ucNeedIframe = 1;
        pstHandle->uiReadType = uiReadType;
        pstHandle->usFrameNodes = 0;
        pstHandle->pstCurPos.store(nullptr);
        pstHandle->pstLastPos.store(nullptr);
        pstHandle->pstChannel.store(pstChannel);
        pstHandle->ucClosed.store(0);
        pstHandle->ucUsed.store(1);
    }
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    stru_MEDT_NODE *pstStart = nullptr;
    // Live readers start at the newest key frame, or else at the tail. Pre-record readers start at
    // pstStart, or else at the newest key frame. Key-copy readers get no start node.
    if (uiReadType == MEDT_VREAD_TYPE_LIVE) {
        pstStart = Medt_HoldRef(pstList->pstMark, pstHandle->uiReadIdx);
        if (pstStart == nullptr) pstStart = Medt_HoldRef(pstList->pstTail, pstHandle->uiReadIdx);
    } else if (uiReadType == MEDT_VREAD_TYPE_PRERECORD) {
        pstStart = Medt_HoldRef(pstList->pstStart, pstHandle->uiReadIdx);
        if (pstStart == nullptr) pstStart = Medt_HoldRef(pstList->pstMark, pstHandle->uiReadIdx);
    }
    bool bIFrame = false;
    if (pstStart != nullptr) {
        // A start that is dead, or cannot be placed, is released. The first read then begins at
        // the head.
        if (!NodeAlive(pstStart) || !Medt_HoldStands(pstHandle->pstCurPos, pstStart, pstHandle->uiReadIdx)) {
            Medt_Let(pstStart, pstHandle->uiReadIdx);
        } else {
            // Starting on an I-frame start clears need-I-frame and takes that node's parameter
            // index, so the first frame read is not flagged as a change.
            if (IsIFrameStart(pstStart)) {
                bIFrame = true;
                pstHandle->ucNeedIframe = 0;
                pstHandle->ucParamIdx = pstStart->ucParamIdx;
            }
        }
    }
    // Ordinary readers that did not land on a key frame ask the producer for one, but only when
    // the I-frame hook is installed.
    if (!bIFrame && uiReadType != MEDT_VREAD_TYPE_KEYCOPY && Medt_Hook_HasNeedIFrame()) Medt_VStream_AskIFrame(pstChannel);
    COS_LOG_INFO(MEDT_LOGSTR, "video read creet handle is %p ptVCahceNode->usReadCnt %u ",
                 static_cast<void *>(pstHandle), static_cast<uint32_t>(pstChannel->usReadCnt.load()));
    return pstHandle;
}

// Holds are released before lock B is taken. The record then returns to the pool with ucUsed
// cleared.
uint32_t Medt_VStream_DeleteReadHandle(stru_MEDT_VREAD_HANDLE *pstHandle) {
    stru_MEDT_VMNG *pstMng = Medt_VMng();
    if (pstMng->ucInit.load() == 0 || !HandleValid(pstHandle)) return COS_ERR;
    LetAll(pstHandle);
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    bool bFinishClose = false;
    {
        CosLockGuard stGuardB(&pstMng->stLockB);
        // Each deleted handle of a closed channel counts down uiClosedHandles. The delete that
        // reaches 0 finishes the close after lock B is released.
        if (pstHandle->ucClosed.load() != 0) {
            if (pstChannel->uiClosedHandles > 0 && --pstChannel->uiClosedHandles == 0) bFinishClose = true;
        } else if (pstHandle->uiReadType == MEDT_VREAD_TYPE_KEYCOPY) {
            pstChannel->usCopyReadCnt.fetch_sub(1);
        } else if (pstChannel->usReadCnt.fetch_sub(1) == 1) {
            auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pstChannel->pstCache->pvEncodeTask.load());
            if (pstTask != nullptr && pstChannel->uiSrcType.load() == MEDT_SRC_ENCODE_TASK) {
                pstChannel->uiSrcType.store(0);
                Medt_VEncode_Stop(pstTask);
            } else if (Medt_Get_FunTable()->pfunReadStateNty.load() != nullptr) {
                pstChannel->uiSrcType.store(0);
                Medt_Hook_ReadState(pstChannel, 0, 1);
            }
            pstChannel->ucRlsPending.store(1);
            pstChannel->usOfferCnt.store(0);
        }
        pstMng->usReadCnt--;
        pstHandle->ucClosed.store(0);
        pstHandle->pstChannel.store(nullptr);
        pstHandle->ucUsed.store(0);
    }
    if (bFinishClose) Medt_VStream_FinishClose(pstChannel);
    COS_LOG_INFO(MEDT_LOGSTR, "video read rease handle is %p ", static_cast<void *>(pstHandle));
    return COS_OK;
}

// The handle is in one of three states: standing on a node (current), waiting at the tail (last),
// or neither, which restarts from the head. The node returned stays held until it is consumed.
stru_MEDT_VNODE *Medt_Vread_GetOneNode(stru_MEDT_VREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return nullptr;
    if (++pstHandle->uiCallCnt > kCallLogEvery - 1) {
        COS_LOG_INFO(MEDT_LOGSTR, "%p read data ", static_cast<void *>(pstHandle));
        pstHandle->uiCallCnt = 0;
    }
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    stru_MEDT_NODE *pstNode = nullptr;
    if (pstHandle->pstCurPos.load() != nullptr) {
        pstNode = Medt_Vread_GetCurData(pstHandle, pstChannel);
    } else if (stru_MEDT_NODE *pstLast = pstHandle->pstLastPos.load(); pstLast != nullptr) {
        pstNode = FromLastPos(pstHandle, pstChannel, pstLast);
    } else {
        pstNode = Medt_Vread_GetFirstData(pstHandle, pstChannel);
    }
    if (pstNode == nullptr) return nullptr;
    // A node with another parameter index marks its frame's ucParamChg and moves the handle to
    // that index. The mark is set only once per change.
    if (pstNode->ucParamIdx != pstHandle->ucParamIdx) {
        pstHandle->ucParamIdx = pstNode->ucParamIdx;
        pstNode->stFrame.ucParamChg.store(1);
    }
    return static_cast<stru_MEDT_VNODE *>(pstNode);
}

void Medt_Vread_SetNodeUsedFlag(stru_MEDT_VREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return;
    ConsumeNode(pstHandle, pstHandle->pstChannel.load());
}

// Returns COS_OK with no frame when nothing is ready. The pieces stay held until
// Medt_VStream_SetFrameUsed.
uint32_t Medt_VStream_ReadFrame(stru_MEDT_VREAD_HANDLE *pstHandle, stru_MEDT_AVFRAME **ppstFrame,
                                uint32_t *puiPieceCnt, uint32_t *puiDayBase, uint32_t *puiStamp,
                                uint32_t *puiFrameType) {
    if (!HandleValid(pstHandle) || ppstFrame == nullptr || puiPieceCnt == nullptr) return COS_ERR;
    if (ClosedHandle(pstHandle)) return COS_ERR;
    *ppstFrame = nullptr;
    *puiPieceCnt = 0;
    stru_MEDT_NODE *pstNode = Medt_Vread_GetOneNode(pstHandle);
    if (pstNode == nullptr) return COS_OK;
    // A node that is not a frame's first piece is consumed, with need-I-frame set, and one more
    // node is tried. If that node is not a first piece either, nothing is returned.
    if ((pstNode->ucFrameFlag & MEDT_FRAME_FIRST) == 0) {
        Medt_Vread_SetNodeUsedFlag(pstHandle);
        pstHandle->ucNeedIframe = 1;
        COS_LOG_WARN(MEDT_LOGSTR, "%p READ ERR,data is not frist packect", static_cast<void *>(pstHandle));
        pstNode = Medt_Vread_GetOneNode(pstHandle);
        if (pstNode == nullptr || (pstNode->ucFrameFlag & MEDT_FRAME_FIRST) == 0) return COS_OK;
    }
    // A frame's nodes are linked before its first node is published, and the
    // hold on the first node keeps every later one in place.
    stru_MEDT_NODE *pstLast = nullptr;
    uint32_t uiCnt = 0;
    // Counts the frame's pieces and finds its last one. The day base and stamp reported are the
    // last piece's.
    if (!Medt_FrameWalk(pstNode, &uiCnt, &pstLast)) return COS_OK;
    *ppstFrame = &pstNode->stFrame;
    *puiPieceCnt = uiCnt;
    pstHandle->usFrameNodes = static_cast<uint16_t>(uiCnt);
    if (puiDayBase != nullptr && puiStamp != nullptr) {
        *puiDayBase = pstLast->uiDayBase;
        *puiStamp = pstLast->uiTimeStamp;
    }
    if (puiFrameType != nullptr) *puiFrameType = Medt_FrameType(pstNode->ucFrameFlag);
    return COS_OK;
}

// Consumes nodes until the next first piece or no current node. For example, a frame read as 3
// pieces consumes 3 nodes here; any other count is only logged.
uint32_t Medt_VStream_SetFrameUsed(stru_MEDT_VREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return COS_ERR;
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    uint32_t uiCnt = 0;
    while (pstHandle->pstCurPos.load() != nullptr) {
        ConsumeNode(pstHandle, pstChannel);
        uiCnt++;
        stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
        if (pstCur == nullptr || (pstCur->ucFrameFlag & MEDT_FRAME_FIRST) != 0) break;
    }
    if (uiCnt != pstHandle->usFrameNodes) {
        COS_LOG_WARN(MEDT_LOGSTR, "%p frame set used may err usPackectCnt = %u", static_cast<void *>(pstHandle),
                     static_cast<uint32_t>(pstHandle->usFrameNodes));
    }
    return COS_OK;
}

// Moves the handle to the newest key frame when that lies after where it stands or waits.
// Otherwise it asks for an I-frame and goes on from the tail, or from the head if it has no
// current node.
uint32_t Medt_VStream_SetReadHandle(stru_MEDT_VREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return COS_ERR;
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    // A handle without a current node jumps as well: one waiting at the tail
    // compares the newest I-frame with its waiting node; one that never
    // stood on a node (or lost its place) would otherwise restart at the
    // oldest I-frame of the cache.
    stru_MEDT_NODE *pstLast = pstCur == nullptr ? pstHandle->pstLastPos.load() : nullptr;
    const stru_MEDT_NODE *pstRef = pstCur != nullptr ? pstCur : pstLast;
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODE *pstNew = Medt_HoldRef(pstChannel->stList.pstMark, uiIdx);
    // The jump is refused when there is no key frame, or when it is not later than the reference
    // node.
    if (pstNew == nullptr || (pstRef != nullptr && !NodeLater(pstNew, pstRef))) {
        if (pstNew != nullptr) Medt_Let(pstNew, uiIdx);
        if (Medt_Hook_HasNeedIFrame()) pstHandle->ucNeedIframe = 1;
        Medt_VStream_AskIFrame(pstChannel);
        // Without a current node the handle goes on from where it is: the
        // tail it waits at, or the head.
        pstNew = pstCur != nullptr ? Medt_HoldRef(pstChannel->stList.pstTail, uiIdx) : nullptr;
        if (pstRef == nullptr) pstHandle->ucNeedIframe = 1;
    }
    // With no new node, the current position is cleared; any waiting position is kept.
    if (pstNew == nullptr) {
        pstHandle->pstCurPos.store(nullptr);
    } else if (!Medt_HoldStands(pstHandle->pstCurPos, pstNew, uiIdx)) {
        if (pstNew != pstCur) Medt_Let(pstNew, uiIdx);
        pstHandle->ucNeedIframe = 1;
    } else if (pstLast != nullptr) {
        pstHandle->pstLastPos.store(nullptr);
        Medt_Let(pstLast, uiIdx);
    }
    // The old current node is released after the move, unless the handle still stands on it.
    if (pstCur != nullptr && pstNew != pstCur) Medt_Let(pstCur, uiIdx);
    COS_LOG_INFO(MEDT_LOGSTR, "%p ask Iframe ptReadNode->ucNeedIframe %u ", static_cast<void *>(pstHandle),
                 static_cast<uint32_t>(pstHandle->ucNeedIframe));
    return COS_OK;
}

// The parameter set comes from the current node, or from the handle's last index when it has none.
// It is taken modulo MEDT_VPARAM_SETS. An H.264 type is reported as MEDT_VIDEO_H264_NALU.
uint32_t Medt_VStream_ReadStreamInfo(stru_MEDT_VREAD_HANDLE *pstHandle, struct_MEDT_VIDEO_DES *pstDes) {
    if (!HandleValid(pstHandle) || pstDes == nullptr || ClosedHandle(pstHandle)) return COS_ERR;
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    uint8_t ucIdx = pstCur != nullptr ? pstCur->ucParamIdx : pstHandle->ucParamIdx;
    stru_MEDT_VPARAM &stParam = pstChannel->astParam[ucIdx % MEDT_VPARAM_SETS];
    uint32_t uiType = stParam.uiVideoType.load();
    pstDes->uiVideoType = uiType == MEDT_VIDEO_H264 ? MEDT_VIDEO_H264_NALU : uiType;
    pstDes->uiWidth = stParam.uiWidth.load();
    pstDes->uiHeight = stParam.uiHeight.load();
    return COS_OK;
}

// Sets ucIFrameAsked after either request has been sent.
uint32_t Medt_VStream_AskIFrame(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    if (!Medt_VChannelValid(pstChannel)) return COS_ERR;
    // The encode task is asked only while it is the channel's producer; the
    // application's encoder otherwise.
    auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pstChannel->pstCache->pvEncodeTask.load());
    if (pstTask != nullptr && pstChannel->uiSrcType.load() == MEDT_SRC_ENCODE_TASK) {
        Medt_VEncode_ForceIFrame(pstTask);
    } else {
        Medt_Hook_NeedIFrame(pstChannel);
    }
    pstChannel->ucIFrameAsked.store(1);
    return COS_OK;
}

// Holds lock A and returns the first cache in list order that matches the camera and stream.
stru_MEDT_VCACHE *Medt_VStream_FindCache(int32_t iCamera, int32_t iStream) {
    stru_MEDT_VMNG *pstMng = Medt_VMng();
    if (pstMng->ucInit.load() == 0) return nullptr;
    CosLockGuard stGuardA(&pstMng->stLockA);
    stru_COS_LIST_ITER stIter{};
    for (auto *pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopHead(&pstMng->stCacheList, &stIter));
         pstCache != nullptr; pstCache = static_cast<stru_MEDT_VCACHE *>(Cos_ListLoopNext(&pstMng->stCacheList, &stIter))) {
        if (pstCache->iCamera == iCamera && pstCache->iStream == iStream) return pstCache;
    }
    return nullptr;
}

// Runs under the channel's copy mutex. The shared copy is rebuilt from the newest key frame only
// when that frame's stamp differs from the copied one. An unchanged stamp returns COS_OK with no
// data.
uint32_t Medt_VStream_GetIFrameCopy(stru_MEDT_VREAD_HANDLE *pstHandle, uint8_t **ppucData, uint32_t *puiLen,
                                    uint32_t *puiStamp, uint32_t *puiFlag, uint32_t *puiChanged) {
    if (!HandleValid(pstHandle) || pstHandle->uiReadType != MEDT_VREAD_TYPE_KEYCOPY || ppucData == nullptr ||
        puiLen == nullptr) {
        return COS_ERR;
    }
    if (ClosedHandle(pstHandle)) return COS_ERR;
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    *ppucData = nullptr;
    *puiLen = 0;
    CosLockGuard stGuard(&pstChannel->stCopyMutex);
    // The copy is refreshed only while the channel has a source or the cache is in pre-record
    // mode.
    if (pstChannel->uiSrcType.load() != 0 || pstChannel->pstCache->ucPreRecord.load() != 0) {
        const uint32_t uiIdx = pstHandle->uiReadIdx;
        stru_MEDT_NODE *pstI = Medt_HoldRef(pstChannel->stList.pstMark, uiIdx);
        if (pstI == nullptr) return COS_ERR;
        if (pstChannel->stList.pstTail.load() == nullptr || !NodeAlive(pstI)) {
            Medt_Let(pstI, uiIdx);
            return COS_ERR;
        }
        if (pstI->uiTimeStamp == pstChannel->uiCopyStamp) {
            Medt_Let(pstI, uiIdx);
            return COS_OK;
        }
        pstChannel->uiCopyStamp = pstI->uiTimeStamp;
        if (!Medt_VStream_EnsureCopyBuf(pstChannel)) {
            Medt_Let(pstI, uiIdx);
            return COS_ERR;
        }
        // The hold on the first node keeps the whole frame in place.
        uint32_t uiLen = 0;
        stru_MEDT_NODE *pstNode = pstI;
        for (uint32_t i = 0; i < pstI->usNodeLeft && pstNode != nullptr; i++) {
            // A frame that would reach the capacity empties the copy. For example, with a capacity
            // of 1000, 600 bytes already copied and a 400-byte piece next, 1000 >= 1000 gives a
            // length of 0.
            if (uiLen + pstNode->stFrame.usLen >= pstChannel->uiCopyCap) {
                uiLen = 0;
                break;
            }
            memcpy(pstChannel->pucCopy + uiLen, pstNode->stFrame.pucData, pstNode->stFrame.usLen);
            uiLen += pstNode->stFrame.usLen;
            pstNode = pstNode->pstNext.load();
        }
        Medt_Let(pstI, uiIdx);
        pstChannel->uiCopyLen.store(uiLen);
    } else if (pstChannel->uiCopyLen.load() != 0) {
        pstChannel->ucCopyWanted.store(0);
    }
    *ppucData = pstChannel->pucCopy;
    *puiLen = pstChannel->uiCopyLen.load();
    if (puiStamp != nullptr) *puiStamp = pstChannel->uiCopyStamp;
    if (puiFlag != nullptr) *puiFlag = 1;
    // The change flag is set when the channel's parameter index differs from the handle's. The
    // handle then takes the channel's index.
    if (puiChanged != nullptr) {
        uint8_t ucCur = pstChannel->ucParamIdx.load();
        *puiChanged = pstHandle->ucParamIdx != ucCur ? 1 : 0;
        pstHandle->ucParamIdx = ucCur;
    }
    return COS_OK;
}

// Empties the shared copy and asks for a new one. This affects every copy reader of the channel.
uint32_t Medt_VStream_SetIFrameCopyUsed(stru_MEDT_VREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || pstHandle->uiReadType != MEDT_VREAD_TYPE_KEYCOPY || ClosedHandle(pstHandle)) {
        return COS_ERR;
    }
    stru_MEDT_VWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    CosLockGuard stGuard(&pstChannel->stCopyMutex);
    pstChannel->uiCopyLen.store(0);
    pstChannel->ucCopyWanted.store(1);
    return COS_OK;
}

// Returns the tail's day base through Medt_Pos_PeekTail, or 0 for a bad or closed handle.
uint32_t Medt_VStream_GetTailDayBase(stru_MEDT_VREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return 0;
    uint32_t uiStamp = 0;
    uint32_t uiDay = 0;
    Medt_Pos_PeekTail(&pstHandle->pstChannel.load()->stList, pstHandle->pstCurPos, pstHandle->pstLastPos,
                      pstHandle->uiReadIdx, &uiStamp, &uiDay);
    return uiDay;
}

// Lag is the tail stamp minus the current stamp on the same day base; on another day base it is
// the tail stamp alone. For example, current 1000 and tail 1600 on day 5 give 600. Behind is 1
// when the newest key frame is later than the current node.
uint32_t Medt_VStream_GetReadDelay(stru_MEDT_VREAD_HANDLE *pstHandle, uint32_t *puiLag, uint32_t *puiBehind) {
    if (!HandleValid(pstHandle) || puiLag == nullptr || puiBehind == nullptr || ClosedHandle(pstHandle)) return COS_ERR;
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    if (pstCur == nullptr) return COS_ERR;
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODELIST *pstList = &pstHandle->pstChannel.load()->stList;
    *puiLag = 0;
    *puiBehind = 0;
    // Nodes the handle stands or waits on stay held by it.
    auto letUnlessOwn = [&](stru_MEDT_NODE *pstNode) {
        // Releases a looked-at node unless it is the handle's own current or waiting position.
        Medt_Pos_LetLook(pstHandle->pstCurPos, pstHandle->pstLastPos, pstNode, uiIdx);
    };
    if (stru_MEDT_NODE *pstTail = Medt_HoldRef(pstList->pstTail, uiIdx); pstTail != nullptr) {
        *puiLag = pstTail->uiDayBase == pstCur->uiDayBase ? pstTail->uiTimeStamp - pstCur->uiTimeStamp
                                                          : pstTail->uiTimeStamp;
        letUnlessOwn(pstTail);
    }
    if (stru_MEDT_NODE *pstI = Medt_HoldRef(pstList->pstMark, uiIdx); pstI != nullptr) {
        *puiBehind = NodeLater(pstI, pstCur) ? 1 : 0;
        letUnlessOwn(pstI);
    }
    return COS_OK;
}
