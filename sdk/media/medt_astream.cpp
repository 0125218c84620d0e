// Audio stream cache (contract and locks: medt_astream.h; node hand-off:
// medt_int.h). Writes run under the channel's writer mutex, which readers
// never take while walking.
#include "medt_astream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_astream_int.h"

namespace {

// Passed as the grow count to each channel's Medf_APool_Create, so a dry pool grows by 100 nodes
// at a time.
constexpr uint32_t kPoolGrow = 100;            // nodes added when the pool runs dry
// Copied into every channel's uiBudget when it opens. Trimming in Medt_ACache_RlsTwoCacheList does
// nothing until the data list holds at least this many nodes.
constexpr uint32_t kBudget = 300;               // nodes per channel
// Trimming keeps taking unheld head nodes while stRun.NodeCnt() is above 300 - 40 = 260. It also
// stops earlier when the next head falls inside the pre-record window.
constexpr uint32_t kBudgetSlack = 40;           // trimming goes down to budget - 40
// Append marks a frame when the node count before it is a multiple of 50. Counts 0, 50 and 100
// each mark the frame appended at that point.
constexpr uint32_t kMarkEvery = 50;             // nodes between two periodic marks
// usWriteCnt is 16-bit and goes back to 0 on reaching 4002. So one progress line is logged per
// 4002 writes that pass the locked open check.
constexpr uint32_t kWriteLogEvery = 4002;       // frames between two progress lines
// Re-base once the timestamp state's frame count is above 5999. A pending global time reset forces
// one sooner.
constexpr uint32_t kRebaseFrames = 5999;        // frames between two re-bases on the wall clock
// A step gap above 1000 ms is only logged as a warning. The stamp is still taken.
constexpr uint32_t kJumpMs = 1000;
// Passed to Medt_Ts_Step as its third argument on every write after the first.
constexpr uint32_t kBackGapMs = 20;
// The countdown goes back to 10 at every held node and loses one at every frame end (usNodeLeft <=
// 1).
constexpr uint32_t kCutCountdown = 10;          // frame ends past the last held node
constexpr uint32_t kCutMaxWalk = 41;            // nodes walked before the cut takes the next frame end
constexpr uint32_t kTwoForceAbove = 100;        // passes before a side list's holds are forced off
constexpr uint32_t kTwoMaxReturns = 62;         // nodes a side list returns per pass
// Stored in uiSrcType when the first reader attaches. WriteBit drops writes while uiSrcType is 0
// and the microphone has no pre-record.
constexpr uint16_t kSrcApp = 11;           // the application writes while read
// The one configuration for every side-list pass in this file. Its callback,
// Medt_Aread_ResetUsedFlag, checks each hold against the live reader records.
const stru_MEDT_TWOCFG kTwoCfg{kTwoForceAbove, kTwoMaxReturns, Medt_Aread_ResetUsedFlag, false};

// Audio cache state shared by the whole process. Lock A guards the info list and each info's
// channel list. Lock B guards the reader records and counts. Where both are needed they are taken
// in the order A, B, then a channel's write mutex, as in opening, closing and reader creation.
struct stru_MEDT_AMNG {
    // Medt_AudioCache_GetMng needs both the magic and a non-zero ucInit. Destroy clears ucInit
    // first, so public calls are refused from the start of teardown.
    std::atomic<uint8_t> ucMagic{0};
    std::atomic<uint8_t> ucInit{0};
    // Set by Medt_AStream_SetTimeReset and consumed with exchange by the next write on any
    // channel. Only that one channel re-bases for each reset.
    std::atomic<uint8_t> ucTimeReset{0};
    stru_COS_MUTEX stLockA{};
    // Holds one stru_MEDT_ACACHE_INFO per microphone id, each with its own list of write channels.
    stru_COS_LIST stInfoList{};
    // Cap on the reader records in use at once. It is checked against usReadCnt only when a handle
    // is created.
    std::atomic<uint16_t> usMaxRead{MEDT_AREAD_MAX};
    uint16_t usReadCnt = 0;                      // lock B
    uint32_t uiNextIdx = 0;                      // lock B
    // Guards the reader records and uiClosedHandles. Reader walks never take it.
    stru_COS_MUTEX stLockB{};
    stru_COS_LIST stHandleList{};                // lock B
    // Maps a reader index to its record. It is read without a lock by Medt_Aread_ResetUsedFlag
    // during side-list passes.
    std::array<std::atomic<stru_MEDT_AREAD_HANDLE *>, MEDT_MAX_READERS> apstHandles{};
};

stru_MEDT_AMNG g_stMng;

// The gate for public calls. It logs and returns null before Init has finished and once Destroy
// has started.
stru_MEDT_AMNG *Medt_AudioCache_GetMng() {
    if (g_stMng.ucMagic.load() != MEDT_AMNG_MAGIC || g_stMng.ucInit.load() == 0) {
        COS_LOG_ERR(MEDT_LOGSTR, "get audio cache mng err ");
        return nullptr;
    }
    return &g_stMng;
}

// pstSelf points at the channel itself from open until FreeChannel clears it.
inline bool ChannelValid(const stru_MEDT_AWRITE_CHANNEL *pstChannel) {
    return pstChannel != nullptr && pstChannel->pstSelf == pstChannel;
}

// Delete clears ucUsed but leaves the record in the list for reuse. A deleted handle fails this
// check until TakeRecord hands its record out again.
inline bool HandleValid(const stru_MEDT_AREAD_HANDLE *pstHandle) {
    return pstHandle != nullptr && pstHandle->pstSelf == pstHandle && pstHandle->ucUsed.load() != 0;
}

// Relaxed load: a node whose magic no longer reads as an audio node is treated as gone. Readers
// then restart rather than follow it.
inline bool NodeAlive(const stru_MEDT_NODE *pstNode) {
    return pstNode->ucMagic.load(std::memory_order_relaxed) == MEDT_ANODE_MAGIC;
}

// After the writer closed the channel, each reader call first drops both of the handle's holds
// through here. It then reports failure or no data.
bool ClosedHandle(stru_MEDT_AREAD_HANDLE *pstHandle) {
    if (pstHandle->ucClosed.load() == 0) return false;
    Medt_Pos_LetAll(pstHandle->pstCurPos, pstHandle->pstLastPos, pstHandle->uiReadIdx);
    return true;
}

// Lock A held.
stru_MEDT_ACACHE_INFO *FindInfo(int32_t iMicId) {
    // Linear search that returns the first info with this microphone id. The caller holds lock A.
    stru_COS_LIST_ITER stIter{};
    for (auto *pstInfo = static_cast<stru_MEDT_ACACHE_INFO *>(Cos_ListLoopHead(&g_stMng.stInfoList, &stIter));
         pstInfo != nullptr; pstInfo = static_cast<stru_MEDT_ACACHE_INFO *>(Cos_ListLoopNext(&g_stMng.stInfoList, &stIter))) {
        if (pstInfo->iMicId == iMicId) return pstInfo;
    }
    return nullptr;
}

// The memory is zeroed, then constructed in place, then added at the tail. The caller holds lock
// A. On allocation failure it returns null and the list is unchanged.
stru_MEDT_ACACHE_INFO *Medt_Audio_AllocCacheInfo(int32_t iMicId) {
    void *pvMem = COS_MALLOCCLR(sizeof(stru_MEDT_ACACHE_INFO));
    if (pvMem == nullptr) return nullptr;
    auto *pstInfo = new (pvMem) stru_MEDT_ACACHE_INFO{};
    pstInfo->iMicId = iMicId;
    pstInfo->pstSelf = pstInfo;
    Cos_list_NodeInit(&pstInfo->stNode, pstInfo);
    Cos_List_NodeAddTail(&g_stMng.stInfoList, &pstInfo->stNode);
    return pstInfo;
}

// Find-or-create. This lets SetPreRecord take effect for a microphone before any channel is opened
// on it.
stru_MEDT_ACACHE_INFO *GetInfo(int32_t iMicId) {
    stru_MEDT_ACACHE_INFO *pstInfo = FindInfo(iMicId);
    if (pstInfo != nullptr) return pstInfo;
    return Medt_Audio_AllocCacheInfo(iMicId);
}

// Releases the data list, the side list and the pool under the write mutex, and clears pstSelf so
// later validity checks fail. The mutex is deleted only after the guard's scope has released it.
// Then the channel is destroyed and freed.
void FreeChannel(stru_MEDT_AWRITE_CHANNEL *pstChannel) {
    {
        CosLockGuard stGuard(&pstChannel->stWriteMutex);
        Medt_List_ReleaseAll(&pstChannel->stList);
        Medt_List_FreeSide(&pstChannel->stList);
        Medf_APool_Destroy(pstChannel->stList.pstPool);
        pstChannel->pstSelf = nullptr;
    }
    Cos_MutexDelete(&pstChannel->stWriteMutex);
    pstChannel->~stru_MEDT_AWRITE_CHANNEL();
    COS_FREE(pstChannel);
}

void Medt_ACache_FreeDataList(stru_MEDT_AWRITE_CHANNEL *pstChannel) {
    // The count is read before the release so the log line can report how many nodes the list
    // held.
    uint32_t uiCnt = pstChannel->stList.uiNodeCnt;
    Medt_List_ReleaseAll(&pstChannel->stList);
    COS_LOG_INFO(MEDT_LOGSTR, "audio cache list free ok %p size %u", static_cast<void *>(pstChannel), uiCnt);
}

// Every channel's stTs is reset to empty at open and when the first reader attaches. A day base of
// 0 therefore makes the next write restart the clock from its stamp instead of stepping.
void Medt_AWrite_AjustTimeStamp(stru_MEDT_AWRITE_CHANNEL *pstChannel, uint32_t uiStamp) {
    stru_MEDT_TSTATE *pstTs = &pstChannel->stTs;
    if (pstTs->uiDayBase == 0) {
        Medt_Ts_Start(pstTs, uiStamp);
        COS_LOG_INFO(MEDT_LOGSTR, "data get start timestamp %u days %u ", pstTs->uiCurStamp, pstTs->uiDayBase);
        return;
    }
    uint32_t uiGap = Medt_Ts_Step(pstTs, uiStamp, kBackGapMs);
    if (uiGap > kJumpMs) COS_LOG_WARN(MEDT_LOGSTR, "audio write may err %u", uiGap);
    // exchange both tests and clears the global flag. Another channel writing afterwards sees 0
    // and keeps its base.
    if (pstTs->uiFrameCnt > kRebaseFrames || g_stMng.ucTimeReset.exchange(0) != 0) {
        Medt_Ts_Rebase(pstTs, uiStamp);
    }
    // Stored after any re-base, so the next step measures from this write's raw stamp.
    pstTs->uiLastStamp = uiStamp;
}

// True while head and tail share a day base and the tail is at most uiPre + 1 seconds past the
// head. With uiPre 5, a head at 10000 ms and a tail at 15500 ms gives 5500 <= 6000, so the head is
// still inside the window. The int64 cast makes a tail earlier than the head come out negative,
// which counts as inside.
bool InPreWindow(const stru_MEDT_NODE *pstHead, const stru_MEDT_NODE *pstTail, uint32_t uiPre) {
    if (pstHead->uiDayBase != pstTail->uiDayBase) return false;
    return static_cast<int64_t>(pstTail->uiTimeStamp) - pstHead->uiTimeStamp <= uiPre * 1000 + 1000;
}

// A held head over budget: frames from the head move to a side list, cut
// after the tenth frame end past the last held node, or after the first
// frame end once more than 41 nodes were walked.
void CutHeldHead(stru_MEDT_NODELIST *pstList) {
    // Example with single-node frames where only the first node is held: the countdown is reset to
    // 10 and drops to 9 there. It reaches 0 at the tenth node, so nodes 1 to 10 move. When no
    // frame end qualifies before the tail, nothing moves.
    uint32_t uiCountdown = kCutCountdown;
    uint32_t uiWalked = 0;
    stru_MEDT_NODE *pstCut = nullptr;
    uint32_t uiCutCnt = 0;
    for (stru_MEDT_NODE *pstNode = pstList->pstHead.load(); pstNode != nullptr; pstNode = pstNode->pstNext.load()) {
        uiWalked++;
        if (Medf_Node_GetUsedFlag(pstNode) != 0) uiCountdown = kCutCountdown;
        // Cuts happen only on a frame's last node, so a frame is never split between the side list
        // and the data list.
        if (pstNode->usNodeLeft > 1) continue;
        // The walk cap applies only at a frame end. With long frames the cut lands on the first
        // frame end at or after node 42.
        if (--uiCountdown == 0 || uiWalked > kCutMaxWalk) {
            pstCut = pstNode;
            uiCutCnt = uiWalked;
            break;
        }
    }
    if (pstCut != nullptr) Medt_List_MoveToSide(pstList, pstCut, uiCutCnt);
}

// Runs under the write mutex before every append. The steps are: nothing below budget; one
// side-list pass; then unheld head nodes go into a run. While trimming, the run grows until it is
// no longer above budget - 40 or the next head is inside the pre-record window. After that it
// keeps growing until the next candidate is a frame's last node (usNodeLeft 1) or the tail. The
// run is then flushed and that node becomes pstStart. A held head ends the walk.
void Medt_ACache_RlsTwoCacheList(stru_MEDT_AWRITE_CHANNEL *pstChannel) {
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    if (pstList->uiNodeCnt < pstChannel->uiBudget) return;
    Medt_List_TwoCachePass(pstList, kTwoCfg);
    const uint32_t uiPre = pstChannel->pstInfo->ucPreRecord.load();
    stru_MEDT_NODE *pstTail = pstList->pstTail.load(std::memory_order_relaxed);
    stru_MEDT_HEADRUN stRun(pstList);
    bool bTrimming = true;
    for (;;) {
        // The list's tail is read once at the start. Frames appended later are not part of this
        // pass.
        stru_MEDT_NODE *pstHead = stRun.pstNext;
        if (pstHead == nullptr) return;
        if (!bTrimming && (pstHead->usNodeLeft <= 1 || pstHead == pstTail)) {
            stRun.Flush();
            // (A hold that appeared in the flush may have taken the head
            // along to a side list: then it is no start.)
            if (stRun.pstNext == pstHead) pstList->pstStart.store(pstHead, std::memory_order_release);
            return;
        }
        if (Medf_Node_GetUsedFlag(pstHead) != 0) {
            // A held head with the list still above budget cannot be trimmed past. Frames behind
            // the hold go to a side list instead, so the data list shrinks without touching the
            // held node.
            if (stRun.NodeCnt() > pstChannel->uiBudget) {
                stRun.Flush();
                CutHeldHead(pstList);
            }
            return;
        }
        stRun.Add();
        if (!bTrimming) continue;
        stru_MEDT_NODE *pstNext = stRun.pstNext;
        if (pstNext == nullptr) return;
        // uiBudget is always kBudget here, so the subtraction gives 260. With pre-record 0 the
        // window test is skipped and only the count decides.
        bool bMore = stRun.NodeCnt() > pstChannel->uiBudget - kBudgetSlack &&
                     (uiPre == 0 || !InPreWindow(pstNext, pstTail, uiPre));
        if (!bMore) bTrimming = false;
    }
}

// bMark is computed from the count before the append. The mark lands on the first node of the
// appended frame, so a reader started from the mark begins at a frame start. pstStart is set only
// while it is empty; trimming moves it later.
void Append(stru_MEDT_AWRITE_CHANNEL *pstChannel, stru_MEDT_NODE *pstFirst, stru_MEDT_NODE *pstLast, uint32_t uiCnt) {
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    bool bMark = pstList->uiNodeCnt % kMarkEvery == 0;
    Medt_List_Append(pstList, pstFirst, pstLast, uiCnt);
    if (bMark) pstList->pstMark.store(pstFirst, std::memory_order_release);
    if (pstList->pstStart.load(std::memory_order_relaxed) == nullptr) pstList->pstStart.store(pstFirst, std::memory_order_release);
}

// Fills a chain with one frame of uiLen bytes.
void FillFrame(stru_MEDT_AWRITE_CHANNEL *pstChannel, stru_MEDT_NODE *pstFirst, const uint8_t *pucData, uint32_t uiLen) {
    // Ceiling division. With payload P, a frame of 2.5P bytes takes 3 nodes with pieces P, P and
    // 0.5P. uiFrameLen goes 2.5P, 1.5P, 0.5P and usNodeLeft goes 3, 2, 1. The chain from
    // Medf_Pool_TakeChain must hold at least uiNodes nodes.
    uint32_t uiNodes = (uiLen + MEDT_ANODE_PAYLOAD - 1) / MEDT_ANODE_PAYLOAD;
    stru_MEDT_NODE *pstNode = pstFirst;
    for (uint32_t i = 0; i < uiNodes; i++) {
        uint32_t uiOff = i * MEDT_ANODE_PAYLOAD;
        uint32_t uiPiece = std::min(uiLen - uiOff, MEDT_ANODE_PAYLOAD);
        const bool bFirst = i == 0;
        const bool bLast = i + 1 == uiNodes;
        memcpy(pstNode->stFrame.pucData, pucData + uiOff, uiPiece);
        pstNode->stFrame.usLen = static_cast<uint16_t>(uiPiece);
        pstNode->uiFrameLen = uiLen - uiOff;
        pstNode->uiTimeStamp = pstChannel->stTs.uiCurStamp;
        pstNode->uiDayBase = pstChannel->stTs.uiDayBase;
        // usSeq is 16-bit and wraps from 65535 to 0. Readers accept 0 as a continuation, so the
        // wrap does not break a read.
        pstNode->usSeq = pstChannel->usSeq++;
        pstNode->usNodeLeft = static_cast<uint16_t>(uiNodes - i);
        pstNode->ucFrameFlag = (bFirst ? MEDT_FRAME_FIRST : 0) | (bLast ? MEDT_FRAME_LAST : 0);
        pstNode->stFrame.ucPacketFlag = static_cast<uint8_t>((bFirst ? 0 : MEDT_PKT_FOLLOW) | (bLast ? MEDT_PKT_LAST : 0));
        pstNode->pstFirst = pstFirst;
        stru_MEDT_NODE *pstNext = pstNode->pstNext.load(std::memory_order_relaxed);
        // stFrame.pstNext links the pieces for the reader's stru_MEDT_AVFRAME walk. The last piece
        // ends it with null, even when the node chain goes on.
        pstNode->stFrame.pstNext = bLast ? nullptr : &pstNext->stFrame;
        pstNode = pstNext;
    }
}

// ucFirstWrite is set to 1 at every open, so this logs once per open. The caller's function name
// goes in the file slot of the log line.
void FirstWriteLog(stru_MEDT_AWRITE_CHANNEL *pstChannel, const char *pucPacker) {
    if (pstChannel->ucFirstWrite == 0) return;
    pstChannel->ucFirstWrite = 0;
    Cos_LogPrintf(pucPacker, __LINE__, MEDT_LOGSTR, EN_COS_LOG_LVL_INFO, "audio first write data ");
}

// The whole frame takes one chain. If the pool cannot grow to give every node, the frame is
// dropped and nothing is appended. WriteBit still reports success.
void Medt_Audio_PackectStream(stru_MEDT_AWRITE_CHANNEL *pstChannel, const uint8_t *pucData, uint32_t uiLen) {
    uint32_t uiNodes = (uiLen + MEDT_ANODE_PAYLOAD - 1) / MEDT_ANODE_PAYLOAD;
    stru_MEDT_NODE *pstLast = nullptr;
    stru_MEDT_NODE *pstFirst = Medf_Pool_TakeChain(pstChannel->stList.pstPool, uiNodes, &pstLast);
    if (pstFirst == nullptr) return;
    FillFrame(pstChannel, pstFirst, pucData, uiLen);
    Append(pstChannel, pstFirst, pstLast, uiNodes);
    FirstWriteLog(pstChannel, __FUNCTION__);
}

// Each payload-sized piece becomes its own single-node frame with the same timestamp. A 2.5P write
// gives three frames of P, P and 0.5P. A pool failure drops the remaining pieces, and the ones
// already appended stay in the list.
void Medt_Audio_PackectG711Stream(stru_MEDT_AWRITE_CHANNEL *pstChannel, const uint8_t *pucData, uint32_t uiLen) {
    for (uint32_t uiOff = 0; uiOff < uiLen; uiOff += MEDT_ANODE_PAYLOAD) {
        uint32_t uiPiece = std::min(uiLen - uiOff, MEDT_ANODE_PAYLOAD);
        stru_MEDT_NODE *pstLast = nullptr;
        stru_MEDT_NODE *pstNode = Medf_Pool_TakeChain(pstChannel->stList.pstPool, 1, &pstLast);
        if (pstNode == nullptr) return;
        FillFrame(pstChannel, pstNode, pucData + uiOff, uiPiece);
        Append(pstChannel, pstNode, pstNode, 1);
    }
    FirstWriteLog(pstChannel, __FUNCTION__);
}

// Lock B held: an unused record (reused with its index), or a new one at the
// front with the next reader index.
stru_MEDT_AREAD_HANDLE *TakeRecord() {
    return Medt_TakeReaderRecord<stru_MEDT_AREAD_HANDLE>(&g_stMng.stHandleList, &g_stMng.uiNextIdx, MEDT_MAX_READERS,
                                                         g_stMng.apstHandles,
                                                         [](stru_MEDT_AREAD_HANDLE *pstNew) { pstNew->ucFirstFrame = 1; });
}

// When the current node's magic is gone, both holds are dropped and null is returned. The reader's
// next call looks for data again from scratch.
stru_MEDT_NODE *Medt_Aread_GetCurData(stru_MEDT_AREAD_HANDLE *pstHandle) {
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    if (NodeAlive(pstCur)) return pstCur;
    Medt_Pos_LetAll(pstHandle->pstCurPos, pstHandle->pstLastPos, pstHandle->uiReadIdx);
    COS_LOG_INFO(MEDT_LOGSTR, "Audio [%p] data buff  err so send data from New frame ", static_cast<void *>(pstHandle));
    return nullptr;
}

// Steps the current position through Medt_Pos_Step. Only when it reports EN_MEDT_STEP_CUT does the
// reader move: a hold is taken on the data list's tail before the old current node is let go. If
// no tail hold can be had, the current position is cleared. If the hold does not stand in
// pstCurPos, it is dropped again.
void ConsumeNode(stru_MEDT_AREAD_HANDLE *pstHandle) {
    stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
    if (pstCur == nullptr) return;
    if (pstHandle->ucFirstFrame != 0) {
        COS_LOG_INFO(MEDT_LOGSTR, "ptReadNode [%p] recv first audio frame ", static_cast<void *>(pstHandle));
        pstHandle->ucFirstFrame = 0;
    }
    stru_MEDT_NODELIST *pstList = &pstHandle->pstChannel.load()->stList;
    if (Medt_Pos_Step(pstHandle->pstCurPos, pstHandle->pstLastPos, pstList, pstHandle->uiReadIdx) != EN_MEDT_STEP_CUT) {
        return;
    }
    stru_MEDT_NODE *pstTail = Medt_HoldRef(pstList->pstTail, pstHandle->uiReadIdx);
    if (pstTail == nullptr) {
        pstHandle->pstCurPos.store(nullptr);
    } else if (!Medt_HoldStands(pstHandle->pstCurPos, pstTail, pstHandle->uiReadIdx)) {
        Medt_Let(pstTail, pstHandle->uiReadIdx);
    }
    Medt_Let(pstCur, pstHandle->uiReadIdx);
    COS_LOG_INFO(MEDT_LOGSTR, "audio [%p] from two cache shift %p cur list tail ", static_cast<void *>(pstHandle),
                 static_cast<void *>(pstTail));
}

}  // namespace

// Calling it again after a successful Init does nothing. If a mutex cannot be made, it returns an
// error and sets nothing else. ucInit is stored last, so GetMng refuses until every field has been
// reset.
uint32_t Medt_AStreamCache_Init() {
    if (g_stMng.ucInit.load() != 0) return COS_OK;
    if (!Medt_CreateMutexes(MEDT_LOGSTR, {&g_stMng.stLockA, &g_stMng.stLockB})) return COS_ERR;
    g_stMng.ucMagic.store(MEDT_AMNG_MAGIC);
    g_stMng.stInfoList = stru_COS_LIST{};
    g_stMng.stHandleList = stru_COS_LIST{};
    g_stMng.usMaxRead.store(MEDT_AREAD_MAX);
    g_stMng.usReadCnt = 0;
    g_stMng.uiNextIdx = 0;
    g_stMng.ucTimeReset.store(0);
    for (auto &pstHandle : g_stMng.apstHandles) pstHandle.store(nullptr);
    g_stMng.ucInit.store(1);
    COS_LOG_INFO(MEDT_LOGSTR, "audio cache init ok");
    return COS_OK;
}

// exchange makes a second call return at once. The order is: reader records freed, lock B deleted,
// magic cleared, channels and infos freed, lock A deleted. The header requires that no cache call
// overlaps this.
uint32_t Medt_AStreamCache_Destroy() {
    if (g_stMng.ucInit.exchange(0) == 0) return COS_OK;
    while (auto *pstHandle = static_cast<stru_MEDT_AREAD_HANDLE *>(Cos_list_NodeTakeHead(&g_stMng.stHandleList))) {
        pstHandle->pstSelf = nullptr;
        pstHandle->~stru_MEDT_AREAD_HANDLE();
        COS_FREE(pstHandle);
    }
    for (auto &pstHandle : g_stMng.apstHandles) pstHandle.store(nullptr);
    Cos_MutexDelete(&g_stMng.stLockB);
    g_stMng.ucMagic.store(0);
    while (auto *pstInfo = static_cast<stru_MEDT_ACACHE_INFO *>(Cos_list_NodeTakeHead(&g_stMng.stInfoList))) {
        while (auto *pstChannel = static_cast<stru_MEDT_AWRITE_CHANNEL *>(Cos_list_NodeTakeHead(&pstInfo->stChanList))) {
            FreeChannel(pstChannel);
        }
        pstInfo->pstSelf = nullptr;
        pstInfo->~stru_MEDT_ACACHE_INFO();
        COS_FREE(pstInfo);
    }
    Cos_MutexDelete(&g_stMng.stLockA);
    g_stMng.ucTimeReset.store(0);
    COS_LOG_INFO(MEDT_LOGSTR, "audio stream cache free ok");
    return COS_OK;
}

void Medt_AStream_SetTimeReset() { g_stMng.ucTimeReset.store(1); }
uint32_t Medt_AStream_GetTimeReset() { return g_stMng.ucTimeReset.load(); }

// Under lock A, a microphone's info is found or created, and its open count goes up before the
// search. An open channel of the same audio type is shared and returned without any reset.
// Otherwise the first closed channel is reused together with its pool and mutex, or a new one is
// built. Each failure path gives the open count back.
stru_MEDT_AWRITE_CHANNEL *Medt_AStream_OpenWriteChannel(int32_t iMicId, uint32_t uiAudioType) {
    if (Medt_AudioCache_GetMng() == nullptr) return nullptr;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_ACACHE_INFO *pstInfo = FindInfo(iMicId);
    if (pstInfo != nullptr) {
        COS_LOG_INFO(MEDT_LOGSTR, "find the mic id cache info");
    } else if ((pstInfo = Medt_Audio_AllocCacheInfo(iMicId)) == nullptr) {
        return nullptr;
    }
    pstInfo->ucOpenCnt.fetch_add(1);
    stru_MEDT_AWRITE_CHANNEL *pstChannel = nullptr;
    stru_MEDT_AWRITE_CHANNEL *pstClosed = nullptr;
    stru_COS_LIST_ITER stIter{};
    for (auto *pstCur = static_cast<stru_MEDT_AWRITE_CHANNEL *>(Cos_ListLoopHead(&pstInfo->stChanList, &stIter));
         pstCur != nullptr; pstCur = static_cast<stru_MEDT_AWRITE_CHANNEL *>(Cos_ListLoopNext(&pstInfo->stChanList, &stIter))) {
        if (pstCur->ucOpen.load() != 0 && pstCur->uiAudioType.load() == uiAudioType) return pstCur;
        if (pstCur->ucOpen.load() == 0 && pstClosed == nullptr) pstClosed = pstCur;
    }
    pstChannel = pstClosed;
    if (pstChannel == nullptr) {
        stru_MEDF_POOL *pstPool = Medf_APool_Create(kPoolGrow);
        void *pvMem = pstPool != nullptr ? COS_MALLOCCLR(sizeof(stru_MEDT_AWRITE_CHANNEL)) : nullptr;
        if (pvMem == nullptr) {
            Medf_APool_Destroy(pstPool);
            pstInfo->ucOpenCnt.fetch_sub(1);
            return nullptr;
        }
        pstChannel = new (pvMem) stru_MEDT_AWRITE_CHANNEL{};
        // If the mutex cannot be made, the channel memory and the new pool are given back. The
        // channel was never listed.
        if (!Medt_CreateMutexes(MEDT_LOGSTR, {&pstChannel->stWriteMutex})) {
            pstChannel->~stru_MEDT_AWRITE_CHANNEL();
            COS_FREE(pvMem);
            Medf_APool_Destroy(pstPool);
            pstInfo->ucOpenCnt.fetch_sub(1);
            return nullptr;
        }
        Medt_List_Init(&pstChannel->stList, pstPool);
        pstChannel->pstInfo = pstInfo;
        pstChannel->pstSelf = pstChannel;
        Cos_list_NodeInit(&pstChannel->stNode, pstChannel);
        Cos_List_NodeAddTail(&pstInfo->stChanList, &pstChannel->stNode);
    }
    {
        // The fields are reset under the write mutex. ucOpen is stored last, so a writer that sees
        // the channel open under the mutex sees the fresh sequence, budget and timestamp state.
        CosLockGuard stGuardW(&pstChannel->stWriteMutex);
        pstChannel->uiAudioType.store(uiAudioType);
        pstChannel->ucFirstWrite = 1;
        pstChannel->usWriteCnt = 0;
        pstChannel->usSeq = 0;
        pstChannel->usReadCnt.store(0);
        pstChannel->uiSrcType.store(0);
        pstChannel->uiBudget = kBudget;
        pstChannel->stTs = stru_MEDT_TSTATE{};
        pstChannel->ucOpen.store(1);
    }
    COS_LOG_INFO(MEDT_LOGSTR, "audio cache creat alive write channel [%p] ok ", static_cast<void *>(pstChannel));
    return pstChannel;
}

// Closing a closed channel returns success. Under lock B, every live handle on this channel is
// marked closed and counted into uiClosedHandles. That count includes handles from an earlier
// close that are not yet deleted. The side list and pool are cleared now only if no handle is
// still pending; otherwise the last DeleteReadHandle of a closed handle finishes the job.
uint32_t Medt_AStream_CloseWriteChannel(stru_MEDT_AWRITE_CHANNEL *pstChannel) {
    if (Medt_AudioCache_GetMng() == nullptr || !ChannelValid(pstChannel)) return COS_ERR;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    if (pstChannel->ucOpen.load() == 0) return COS_OK;
    // Guarded so the open count never goes below 0 when closes outnumber opens.
    if (pstChannel->pstInfo->ucOpenCnt.load() > 0) pstChannel->pstInfo->ucOpenCnt.fetch_sub(1);
    uint32_t uiClosed = 0;
    {
        CosLockGuard stGuardB(&g_stMng.stLockB);
        pstChannel->ucOpen.store(0);
        stru_COS_LIST_ITER stIter{};
        for (auto *pstHandle = static_cast<stru_MEDT_AREAD_HANDLE *>(Cos_ListLoopHead(&g_stMng.stHandleList, &stIter));
             pstHandle != nullptr;
             pstHandle = static_cast<stru_MEDT_AREAD_HANDLE *>(Cos_ListLoopNext(&g_stMng.stHandleList, &stIter))) {
            if (pstHandle->ucUsed.load() != 0 && pstHandle->ucClosed.load() == 0 &&
                pstHandle->pstChannel.load() == pstChannel) {
                pstHandle->ucClosed.store(1);
                pstChannel->uiClosedHandles++;
            }
        }
        uiClosed = pstChannel->uiClosedHandles;
        pstChannel->usReadCnt.store(0);
    }
    {
        CosLockGuard stGuardW(&pstChannel->stWriteMutex);
        Medt_ACache_FreeDataList(pstChannel);
        Medt_List_TwoCachePass(&pstChannel->stList, kTwoCfg);
        if (uiClosed == 0) {
            Medt_List_FreeSide(&pstChannel->stList);
            Medf_APool_Clear(pstChannel->stList.pstPool);
        }
        pstChannel->uiSrcType.store(0);
    }
    COS_LOG_INFO(MEDT_LOGSTR, "audio Close Write channid  %p ok ", static_cast<void *>(pstChannel));
    return COS_OK;
}

// No lock is taken; each field is stored on its own. The audio type decides G711 packing in
// WriteBit and channel matching in open and reader creation.
uint32_t Medt_AStream_SetParameter(stru_MEDT_AWRITE_CHANNEL *pstChannel, uint32_t uiSampleRate, uint32_t uiChannel,
                                   uint32_t uiDepth, uint32_t uiAudioType) {
    if (Medt_AudioCache_GetMng() == nullptr || !ChannelValid(pstChannel)) return COS_ERR;
    pstChannel->uiSampleRate.store(uiSampleRate);
    pstChannel->uiChannel.store(uiChannel);
    pstChannel->uiDepth.store(uiDepth);
    pstChannel->uiAudioType.store(uiAudioType);
    COS_LOG_INFO(MEDT_LOGSTR, "set audio parameter sample is %u channel is %u depth is %u ", uiSampleRate, uiChannel,
                 uiDepth);
    return COS_OK;
}

// Creates the microphone's info if needed. Values above 255 are clamped, so 300 becomes 255. A
// non-zero value lets writes be cached with no reader, keeps cached data when the first reader
// attaches, and keeps writes on when the last reader leaves.
uint32_t Medt_AStream_SetPreRecord(int32_t iMicId, uint32_t uiSeconds) {
    if (Medt_AudioCache_GetMng() == nullptr) return COS_ERR;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_ACACHE_INFO *pstInfo = GetInfo(iMicId);
    if (pstInfo == nullptr) return COS_ERR;
    pstInfo->ucPreRecord.store(static_cast<uint8_t>(std::min<uint32_t>(uiSeconds, UINT8_MAX)));
    return COS_OK;
}

// Any value outside 1..MEDT_AREAD_MAX, 0 for one, sets the cap back to MEDT_AREAD_MAX. Handles
// already made are not affected.
uint32_t Medt_AStream_SetMaxReadNum(uint32_t uiCount) {
    g_stMng.usMaxRead.store((uiCount >= 1 && uiCount <= MEDT_AREAD_MAX) ? static_cast<uint16_t>(uiCount)
                                                                         : MEDT_AREAD_MAX);
    return COS_OK;
}

namespace {

// The writes proper; the public ones tell the frame hook once the lock is left.
uint32_t WriteBit(stru_MEDT_AWRITE_CHANNEL *pstChannel, uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp) {
    // The open flag is checked once before the lock and again after it, because a close can land
    // between the two.
    if (!ChannelValid(pstChannel) || pstChannel->ucOpen.load() == 0) return COS_ERR;
    if (pucData == nullptr || uiLen == 0 || uiLen > MEDT_AFRAME_MAX) {
        COS_LOG_ERR(MEDT_LOGSTR, "write frame may err  uiFrameLen %u", uiLen);
        return COS_ERR;
    }
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    if (pstChannel->ucOpen.load() == 0) return COS_ERR;
    if (++pstChannel->usWriteCnt >= kWriteLogEvery) {
        pstChannel->usWriteCnt = 0;
        COS_LOG_INFO(MEDT_LOGSTR, "audio pstCacheNode [%p] write data", static_cast<void *>(pstChannel));
    }
    // With no reader attached and no pre-record, the frame is refused after the write counter has
    // already moved on.
    if (pstChannel->uiSrcType.load() == 0 && pstChannel->pstInfo->ucPreRecord.load() == 0) return COS_ERR;
    Medt_AWrite_AjustTimeStamp(pstChannel, uiTimeStamp);
    Medt_ACache_RlsTwoCacheList(pstChannel);
    if (Medt_IsG711Type(pstChannel->uiAudioType.load())) {
        Medt_Audio_PackectG711Stream(pstChannel, pucData, uiLen);
    } else {
        Medt_Audio_PackectStream(pstChannel, pucData, uiLen);
    }
    return COS_OK;
}

// Takes a node from Medt_AStream_GetNode. It neither stamps the node nor checks uiSrcType. If the
// channel has closed, the node goes back to the pool and the call fails; otherwise it is appended
// as a one-node frame.
uint32_t WriteNode(stru_MEDT_AWRITE_CHANNEL *pstChannel, stru_MEDT_ANODE *pstNode) {
    if (!ChannelValid(pstChannel) || pstNode == nullptr || pstNode->ucMagic.load() != MEDT_ANODE_MAGIC) return COS_ERR;
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    if (pstChannel->ucOpen.load() == 0) {
        Medf_APool_PushNode(pstChannel->stList.pstPool, pstNode);
        return COS_ERR;
    }
    Medt_ACache_RlsTwoCacheList(pstChannel);
    pstNode->usSeq = pstChannel->usSeq++;
    pstNode->usNodeLeft = 1;
    pstNode->ucFrameFlag = MEDT_FRAME_FIRST | MEDT_FRAME_LAST;
    pstNode->pstFirst = pstNode;
    pstNode->stFrame.pstNext = nullptr;
    pstNode->pstNext.store(nullptr, std::memory_order_relaxed);
    Append(pstChannel, pstNode, pstNode, 1);
    return COS_OK;
}

}  // namespace

uint32_t Medt_AStream_WriteBitStream(stru_MEDT_AWRITE_CHANNEL *pstChannel, uint8_t *pucData, uint32_t uiLen,
                                     uint32_t uiTimeStamp) {
    const uint32_t uiRet = WriteBit(pstChannel, pucData, uiLen, uiTimeStamp);
    // The frame hook is called only after WriteBit has returned, so the write mutex is no longer
    // held.
    if (uiRet == COS_OK) Medt_Hook_StreamFrame();
    return uiRet;
}

stru_MEDT_ANODE *Medt_AStream_GetNode(stru_MEDT_AWRITE_CHANNEL *pstChannel) {
    if (!ChannelValid(pstChannel) || pstChannel->ucOpen.load() == 0) return nullptr;
    CosLockGuard stGuard(&pstChannel->stWriteMutex);
    return Medf_APool_PopNode(pstChannel->stList.pstPool);
}

uint32_t Medt_AStream_WriteNode(stru_MEDT_AWRITE_CHANNEL *pstChannel, stru_MEDT_ANODE *pstNode) {
    const uint32_t uiRet = WriteNode(pstChannel, pstNode);
    if (uiRet == COS_OK) Medt_Hook_StreamFrame();
    return uiRet;
}

// Attaches to the first open channel of the microphone whose type passes Medt_IsAudioType. The
// first reader on a channel turns writing on, resets the timestamp state and, without pre-record,
// drops the cached frames. It also calls the read-state hook. The start position is chosen outside
// lock B.
stru_MEDT_AREAD_HANDLE *Medt_AStream_CreateReadHandle(int32_t iMicId, uint32_t uiMode) {
    if (Medt_AudioCache_GetMng() == nullptr) return nullptr;
    CosLockGuard stGuardA(&g_stMng.stLockA);
    stru_MEDT_ACACHE_INFO *pstInfo = FindInfo(iMicId);
    if (pstInfo == nullptr) return nullptr;
    stru_MEDT_AWRITE_CHANNEL *pstChannel = nullptr;
    stru_COS_LIST_ITER stIter{};
    for (auto *pstCur = static_cast<stru_MEDT_AWRITE_CHANNEL *>(Cos_ListLoopHead(&pstInfo->stChanList, &stIter));
         pstCur != nullptr; pstCur = static_cast<stru_MEDT_AWRITE_CHANNEL *>(Cos_ListLoopNext(&pstInfo->stChanList, &stIter))) {
        if (pstCur->ucOpen.load() != 0 && Medt_IsAudioType(pstCur->uiAudioType.load())) {
            pstChannel = pstCur;
            break;
        }
    }
    if (pstChannel == nullptr) return nullptr;
    stru_MEDT_AREAD_HANDLE *pstHandle = nullptr;
    {
        CosLockGuard stGuardB(&g_stMng.stLockB);
        // A full cap or no free record ends the call with null before any count changes.
        if (g_stMng.usReadCnt >= g_stMng.usMaxRead.load() || (pstHandle = TakeRecord()) == nullptr) return nullptr;
        if (pstChannel->usReadCnt.load() == 0) {
            CosLockGuard stGuardW(&pstChannel->stWriteMutex);
            pstChannel->usWriteCnt = 0;
            if (pstInfo->ucPreRecord.load() == 0) Medt_List_ReleaseAll(&pstChannel->stList);
            // Closed handles still pending keep their side-list nodes. They get only a pass, not a
            // free.
            if (pstChannel->uiClosedHandles == 0) {
                Medt_List_FreeSide(&pstChannel->stList);
            } else {
                Medt_List_TwoCachePass(&pstChannel->stList, kTwoCfg);
            }
            pstChannel->uiSrcType.store(kSrcApp);
            pstChannel->stTs = stru_MEDT_TSTATE{};
        }
        if (pstChannel->usReadCnt.load() == 0) Medt_Hook_ReadState(pstChannel, 1, 2);
        pstChannel->usReadCnt.fetch_add(1);
        g_stMng.usReadCnt++;
        pstHandle->uiReadCnt = 0;
        pstHandle->pstCurPos.store(nullptr);
        pstHandle->pstLastPos.store(nullptr);
        pstHandle->pstChannel.store(pstChannel);
        pstHandle->ucClosed.store(0);
        pstHandle->ucUsed.store(1);
    }
    stru_MEDT_NODELIST *pstList = &pstChannel->stList;
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODE *pstStart = nullptr;
    // Newest mode tries the tail first. Every mode then falls back to start, mark and head, taking
    // the first that yields a hold. A hold that does not stand in pstCurPos is let go, and
    // GetNewData later starts from the head.
    if (uiMode == MEDT_AREAD_MODE_NEWEST) pstStart = Medt_HoldRef(pstList->pstTail, uiIdx);
    if (pstStart == nullptr) pstStart = Medt_HoldRef(pstList->pstStart, uiIdx);
    if (pstStart == nullptr) pstStart = Medt_HoldRef(pstList->pstMark, uiIdx);
    if (pstStart == nullptr) pstStart = Medt_HoldRef(pstList->pstHead, uiIdx);
    if (pstStart != nullptr && !Medt_HoldStands(pstHandle->pstCurPos, pstStart, uiIdx)) Medt_Let(pstStart, uiIdx);
    COS_LOG_INFO(MEDT_LOGSTR, "creat audio read handle %p ok user id = %u used cnt %u", static_cast<void *>(pstHandle),
                 uiIdx, static_cast<uint32_t>(pstChannel->usReadCnt.load()));
    return pstHandle;
}

// Holds are dropped before lock B is taken. A closed handle counts down uiClosedHandles, and the
// last one clears the side list and pool, but only if the channel is still closed. For an open
// channel, the last reader without pre-record turns writing off and calls the read-state hook with
// 0. The record stays listed for reuse.
uint32_t Medt_AStream_DeleteReadHandle(stru_MEDT_AREAD_HANDLE *pstHandle) {
    if (Medt_AudioCache_GetMng() == nullptr || !HandleValid(pstHandle)) return COS_ERR;
    Medt_Pos_LetAll(pstHandle->pstCurPos, pstHandle->pstLastPos, pstHandle->uiReadIdx);
    stru_MEDT_AWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    bool bFinishClose = false;
    {
        CosLockGuard stGuardB(&g_stMng.stLockB);
        if (pstHandle->ucClosed.load() != 0) {
            if (pstChannel->uiClosedHandles > 0 && --pstChannel->uiClosedHandles == 0) bFinishClose = true;
        } else if (pstChannel->usReadCnt.fetch_sub(1) == 1 && pstChannel->pstInfo->ucPreRecord.load() == 0) {
            pstChannel->uiSrcType.store(0);
            Medt_Hook_ReadState(pstChannel, 0, 2);
        }
        g_stMng.usReadCnt--;
        pstHandle->ucClosed.store(0);
        pstHandle->pstChannel.store(nullptr);
        pstHandle->ucUsed.store(0);
    }
    if (bFinishClose) {
        CosLockGuard stGuardW(&pstChannel->stWriteMutex);
        Medt_List_TwoCachePass(&pstChannel->stList, kTwoCfg);
        if (pstChannel->ucOpen.load() == 0) {
            Medt_List_FreeSide(&pstChannel->stList);
            Medf_APool_Clear(pstChannel->stList.pstPool);
        }
    }
    COS_LOG_INFO(MEDT_LOGSTR, "delete audio read handle %p ok ", static_cast<void *>(pstHandle));
    return COS_OK;
}

// Returns the current node if one is set. With no last position, it starts at the head, but only
// once a tail is published, the head begins a frame and the hold stands. Otherwise it steps from
// the last position to its successor.
stru_MEDT_ANODE *Medt_Aread_GetNewData(stru_MEDT_AREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return nullptr;
    const uint32_t uiIdx = pstHandle->uiReadIdx;
    stru_MEDT_NODELIST *pstList = &pstHandle->pstChannel.load()->stList;
    if (pstHandle->pstCurPos.load() != nullptr) {
        return static_cast<stru_MEDT_ANODE *>(Medt_Aread_GetCurData(pstHandle));
    }
    stru_MEDT_NODE *pstLast = pstHandle->pstLastPos.load();
    if (pstLast == nullptr) {
        // Taken once the tail is published too (the head is stored before it).
        if (pstList->pstTail.load() == nullptr) return nullptr;
        stru_MEDT_NODE *pstHead = Medt_HoldRef(pstList->pstHead, uiIdx);
        if (pstHead == nullptr) return nullptr;
        if ((pstHead->ucFrameFlag & MEDT_FRAME_FIRST) == 0) {
            Medt_Let(pstHead, uiIdx);
            return nullptr;
        }
        if (!Medt_HoldStands(pstHandle->pstCurPos, pstHead, uiIdx)) {
            Medt_Let(pstHead, uiIdx);
            return nullptr;
        }
        return static_cast<stru_MEDT_ANODE *>(pstHead);
    }
    // Never past the published tail: the writer links a frame before it
    // publishes the new tail (see Medt_Pos_Step).
    if (pstList->pstTail.load() == pstLast) return nullptr;
    stru_MEDT_NODE *pstNext = Medt_HoldRef(pstLast->pstNext, uiIdx);
    if (pstNext == nullptr) {  // cut off: restart at the head
        pstHandle->pstLastPos.store(nullptr);
        Medt_Let(pstLast, uiIdx);
        return nullptr;
    }
    // The successor counts as a continuation when its sequence is the last one + 1 in 16 bits
    // (65535 then 0) or is 0, as after a reopen. Any other gap drops both holds, and the next call
    // restarts at the head.
    if (NodeAlive(pstLast) && (pstNext->usSeq == 0 || pstNext->usSeq == static_cast<uint16_t>(pstLast->usSeq + 1))) {
        pstHandle->pstCurPos.store(pstNext);
        pstHandle->pstLastPos.store(nullptr);
        Medt_Let(pstLast, uiIdx);
        return static_cast<stru_MEDT_ANODE *>(pstNext);
    }
    Medt_Let(pstNext, uiIdx);
    pstHandle->pstLastPos.store(nullptr);
    Medt_Let(pstLast, uiIdx);
    COS_LOG_INFO(MEDT_LOGSTR, "audio [%p] Find Data Err ", static_cast<void *>(pstHandle));
    return nullptr;
}

void Medt_Aread_SetNodeUsedFlag(stru_MEDT_AREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return;
    ConsumeNode(pstHandle);
}

// The outputs are zeroed first; no frame is still a success. Leading nodes that do not begin a
// frame are consumed until one does. The frame stays held until Medt_AStream_SetFrameUsed. The
// stamp comes from the frame's last piece and is written only when both pointers are given.
uint32_t Medt_AStream_ReadFrame(stru_MEDT_AREAD_HANDLE *pstHandle, stru_MEDT_AVFRAME **ppstFrame,
                                uint32_t *puiPieceCnt, uint32_t *puiDayBase, uint32_t *puiStamp) {
    if (!HandleValid(pstHandle) || ppstFrame == nullptr || puiPieceCnt == nullptr) return COS_ERR;
    if (ClosedHandle(pstHandle)) return COS_ERR;
    *ppstFrame = nullptr;
    *puiPieceCnt = 0;
    // uiReadCnt is reset at creation and stops at 2, so the start line is logged at most twice per
    // handle.
    if (pstHandle->uiReadCnt < 2) {
        pstHandle->uiReadCnt++;
        COS_LOG_INFO(MEDT_LOGSTR, "pstReadHandle %p start get audio Data", static_cast<void *>(pstHandle));
    }
    stru_MEDT_NODE *pstNode = Medt_Aread_GetNewData(pstHandle);
    while (pstNode != nullptr && (pstNode->ucFrameFlag & MEDT_FRAME_FIRST) == 0) {
        ConsumeNode(pstHandle);
        COS_LOG_INFO(MEDT_LOGSTR, "pstReadHandle %p find First Data list", static_cast<void *>(pstHandle));
        pstNode = Medt_Aread_GetNewData(pstHandle);
    }
    if (pstNode == nullptr) return COS_OK;
    stru_MEDT_NODE *pstLast = nullptr;
    uint32_t uiCnt = 0;
    // When Medt_FrameWalk refuses the frame, the call succeeds with no frame, and the frame stays
    // at the current position.
    if (!Medt_FrameWalk(pstNode, &uiCnt, &pstLast)) return COS_OK;
    *ppstFrame = &pstNode->stFrame;
    *puiPieceCnt = uiCnt;
    if (puiDayBase != nullptr && puiStamp != nullptr) {
        *puiDayBase = pstLast->uiDayBase;
        *puiStamp = pstLast->uiTimeStamp;
    }
    return COS_OK;
}

// Repeats ConsumeNode while a current position is set and does not begin a frame. The loop ends at
// the next frame start or when the position clears.
uint32_t Medt_AStream_SetFrameUsed(stru_MEDT_AREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return COS_ERR;
    while (pstHandle->pstCurPos.load() != nullptr) {
        ConsumeNode(pstHandle);
        stru_MEDT_NODE *pstCur = pstHandle->pstCurPos.load();
        if (pstCur == nullptr || (pstCur->ucFrameFlag & MEDT_FRAME_FIRST) != 0) break;
    }
    return COS_OK;
}

uint32_t Medt_AStream_ReadStreamInfo(stru_MEDT_AREAD_HANDLE *pstHandle, struct_MEDT_AUDIO_DES *pstDes) {
    if (!HandleValid(pstHandle) || pstDes == nullptr || ClosedHandle(pstHandle)) return COS_ERR;
    stru_MEDT_AWRITE_CHANNEL *pstChannel = pstHandle->pstChannel.load();
    pstDes->uiAudioType = pstChannel->uiAudioType.load();
    pstDes->uiSampleRate = pstChannel->uiSampleRate.load();
    pstDes->uiChannel = pstChannel->uiChannel.load();
    pstDes->uiDepth = pstChannel->uiDepth.load();
    return COS_OK;
}

// Returns 0 for an invalid or closed handle. The day base is read alongside and dropped.
uint32_t Medt_AStream_GetTailStamp(stru_MEDT_AREAD_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle) || ClosedHandle(pstHandle)) return 0;
    uint32_t uiStamp = 0;
    uint32_t uiDay = 0;
    Medt_Pos_PeekTail(&pstHandle->pstChannel.load()->stList, pstHandle->pstCurPos, pstHandle->pstLastPos,
                      pstHandle->uiReadIdx, &uiStamp, &uiDay);
    return uiStamp;
}

// Callback of kTwoCfg. For a reader index holding the node, the predicate tells Medt_ResetHolds
// whether a live record's current or last position still is that node.
void Medt_Aread_ResetUsedFlag(stru_MEDT_NODE *pstNode) {
    Medt_ResetHolds(pstNode, [](uint32_t uiIdx, stru_MEDT_NODE *pstHeld) {
        stru_MEDT_AREAD_HANDLE *pstHandle = g_stMng.apstHandles[uiIdx].load();
        return pstHandle != nullptr && pstHandle->ucUsed.load() != 0 &&
               (pstHandle->pstCurPos.load() == pstHeld || pstHandle->pstLastPos.load() == pstHeld);
    });
}
