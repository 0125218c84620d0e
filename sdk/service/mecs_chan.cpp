// Cloud-storage channel: the thread "MecsChan" that streams upload tasks to
// cloud storage slice by slice (one PUT of exactly the slice size per slice
// on a fresh URI, then the slice information), posts the event-information
// queue and uploads event pictures, newest first.
//
// Threads and locks: producers (any thread) open tasks and queue buffers;
// only "MecsChan" sends, removes and frees. The task-list mutex guards the
// task list (the thread walks a snapshot taken under it); a task's mutex
// guards its buffer list, cursor reads, pending buffer and added size; the
// event mutex guards the event-information and picture lists and is not
// held while posting, nor while a post's end is told to its poster (on
// "MecsChan" when the post is accepted or given up, on the stopping thread
// for posts still queued). Flags shared with producers are atomics. The
// stop shuts every connection down before it joins the thread.
//
// Ownership: a task owns its buffers, its pending buffer and its
// connection; a slice end owns its JSON object until its text is made.
// Picture entries own a copy of the data, not the event.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecs_chan.h"
#include "mecs_conn.h"
#include "tras_http.h"

namespace {

constexpr uint32_t kTaskMagic = 0x6373746b;
constexpr uint32_t kPackBytes = 1440;        // small pieces are packed into buffers of this size
constexpr uint32_t kPackMax = kPackBytes - 1; // a piece up to this size is packed
constexpr uint32_t kTaskIdBase1 = 10000;
constexpr uint32_t kTaskIdBase2 = 20000;
constexpr int64_t kNetRetryS = 20;           // slice information after an unreachable server
constexpr int64_t kBackoffMaxS = 20;         // other post failures: 1, 2, 4 … 20 s
constexpr uint32_t kEventTriesMax = 10;      // an event entry is posted at most 11 times
constexpr uint32_t kExtTriesMax = 10;        // a picture is tried at most 10 times
constexpr int32_t kEventDoneCodes[] = {0, 100, 102, 9999};
constexpr uint32_t kPassBudgetBytes = 1024 * 1024;  // body bytes of one task per pass, so others get turns
constexpr uint32_t kWriteBytes = 16000;             // body bytes gathered into one TLS write

enum EN_MECS_BUF_TYPE : uint32_t { kBufData = 1, kBufSliceEnd = 2, kBufFill = 3, kBufIgnored = 5 };
enum EN_MECS_EVENT_INFO_TYPE : uint32_t { kEvUpload = 0, kEvUpdate = 1, kEvDelete = 2 };

struct stru_MECS_CHAN_BUF {
    uint32_t uiKind;
    stru_MECS_CHAN_TASK *pstTask;
    uint32_t uiLen;
    uint8_t *pucData;     // kind 2: the slice-information text once made
    ITRD_JSON *pstInfo;   // kind 2 until its text is made
    int64_t tNotBefore;   // monotonic seconds; 0 at once
    uint32_t uiTries;
    stru_COS_LIST_NODE stNode;
};

struct stru_MECS_EVENT_INFO {
    uint32_t uiKind;
    uint32_t uiLen;
    uint32_t uiTries;
    char *pucText;
    int64_t tNext;
    PFUN_MECS_POST_DONE pfunDone;  // told once how the post ended, when given
    void *pvArg;
    stru_COS_LIST_NODE stNode;
};

struct stru_MECS_EXT_TASK {
    uint8_t *pucData;
    uint32_t uiLen;
    uint32_t uiTries;
    PFUN_MECS_EXT_DONE pfunDone;
    void *pvArg;
    stru_MECS_EVENT *pstEvent;
    stru_COS_LIST_NODE stNode;
};

}  // namespace

struct stru_MECS_CHAN_TASK {
    uint32_t uiMagic;
    uint32_t uiCam;
    uint32_t uiType;
    uint32_t uiSliceSize;
    uint32_t uiConnStarted;
    bool bStartHeld;  // the last start found the host in its back-off
    std::atomic<uint32_t> uiSliceCount{0};
    uint32_t uiSliceId;
    stru_MECS_CONN *pstConn;
    uint32_t uiTaskId;
    uint32_t uiSentLen;
    int64_t tStart;
    uint32_t uiPendingFill;
    uint8_t *pucPending;
    std::atomic<uint32_t> uiCloseReq{0};
    PFUN_MECS_GET_EVENTLIST pfunGetEventList;
    void *pvArg;
    stru_COS_MUTEX hMutex;
    uint32_t uiAddedSize;
    stru_MECS_CHAN_BUF *pstCursor;
    stru_COS_LIST stBufs;
    stru_COS_LIST_NODE stNode;
};

namespace {

struct MecsChan {
    std::mutex lifeMutex;
    std::atomic<uint8_t> ucStarted{0};
    std::atomic<uint8_t> ucRunning{0};
    uint32_t uiHandle = 0;
    COS_THREAD hThread = nullptr;
    std::once_flag mutexOnce;
    stru_COS_MUTEX hTaskMutex{};
    stru_COS_MUTEX hEventMutex{};
    stru_COS_LIST stTasks{};
    stru_COS_LIST stEvents{};  // oldest first
    stru_COS_LIST stExt{};     // newest first
    std::atomic<uint32_t> uiTaskCounter{0};
    uint8_t aucStage[kWriteBytes] = {};  // "MecsChan" only: gathered body bytes
};
MecsChan g_chan;

int64_t Backoff(uint32_t tries) {
    return tries >= 6 ? kBackoffMaxS : std::min<int64_t>(int64_t{1} << (tries - 1), kBackoffMaxS);
}
bool NetErr(uint8_t err) { return err >= EN_TRAS_HTTP_TIMEOUT && err <= EN_TRAS_HTTP_CONNECT_TIMEOUT; }

bool TaskOk(stru_MECS_CHAN_TASK *t) { return t != nullptr && t->uiMagic == kTaskMagic; }

void FreeBuf(stru_MECS_CHAN_BUF *b) {
    if (b == nullptr) return;
    iTrd_Json_Delete(b->pstInfo);
    free(b->pucData);
    free(b);
}

// Appends a buffer (data copied when given); the caller holds the task mutex.
uint32_t Queue(stru_MECS_CHAN_TASK *t, uint32_t kind, const uint8_t *data, uint32_t len, ITRD_JSON *info) {
    auto *b = static_cast<stru_MECS_CHAN_BUF *>(COS_MALLOCCLR(sizeof(stru_MECS_CHAN_BUF)));
    if (b == nullptr) {
        COS_LOG_CALLERR(MECS_LOGSTR, "Cos_MemAlloc", 1);
        return COS_ERR;
    }
    if (data != nullptr) {
        b->pucData = static_cast<uint8_t *>(COS_MALLOC(len + 1));
        if (b->pucData == nullptr) {
            COS_LOG_CALLERR(MECS_LOGSTR, "Cos_MemAlloc", 1);
            free(b);
            return COS_ERR;
        }
        memcpy(b->pucData, data, len);
    }
    b->uiKind = kind;
    b->pstTask = t;
    b->uiLen = len;
    b->pstInfo = info;
    Cos_list_NodeInit(&b->stNode, b);
    Cos_List_NodeAddTail(&t->stBufs, &b->stNode);
    return COS_OK;
}

// The packed small pieces as one data buffer; the caller holds the task mutex.
uint32_t FlushPending(stru_MECS_CHAN_TASK *t) {
    if (t->uiPendingFill == 0) return COS_OK;
    if (Queue(t, kBufData, t->pucPending, t->uiPendingFill, nullptr) != COS_OK) return COS_ERR;
    t->uiPendingFill = 0;
    return COS_OK;
}

// Filler: buffers of 1440 zero bytes and one for the rest, without memory
// for the bytes; the caller holds the task mutex.
uint32_t QueueFill(stru_MECS_CHAN_TASK *t, uint32_t len) {
    while (len > 0) {
        const uint32_t piece = std::min(len, kPackBytes);
        if (Queue(t, kBufFill, nullptr, piece, nullptr) != COS_OK) return COS_ERR;
        len -= piece;
    }
    return COS_OK;
}

// Refusals shared by the producer operations: 2 for a bad task, 1 when
// closed; 0 when the task takes work.
uint32_t Admit(stru_MECS_CHAN_TASK *t) {
    if (!TaskOk(t)) {
        COS_LOG_ERR(MECS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hCSTask)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    if (t->uiCloseReq.load() != 0) {
        COS_LOG_WARN(MECS_LOGSTR, "Mecs task is send over, taskid:%u", t->uiTaskId);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t ExtendSlice(stru_MECS_CHAN_TASK *t, uint32_t len) {
    if (static_cast<uint64_t>(t->uiAddedSize) + len > t->uiSliceSize) {
        COS_LOG_ERR(MECS_LOGSTR, "Mecs task add buf too long, taskid:%u, addsize:%u", t->uiTaskId,
                    t->uiAddedSize + len);
        return COS_ERR;
    }
    t->uiAddedSize += len;
    return COS_OK;
}

// ---- the thread ----

// Mecs_ChanTaskGenSliceInfo: the slice end's object completed with the
// URI's keys and the event list, printed into the buffer.
uint32_t GenSliceInfo(stru_MECS_CHAN_TASK *t, stru_MECS_CHAN_BUF *b) {
    ITRD_JSON *o = b->pstInfo;
    const ITRD_JSON *ext = iTrd_Json_GetObjectItem(o, "extension");
    stru_MECS_SLICE_TIME times{};
    const struct {
        const char *name;
        uint32_t *out;
    } keys[] = {{"starttime", &times.uiStartTime}, {"startstamp", &times.uiStartStamp},
                {"endtime", &times.uiEndTime}, {"endstamp", &times.uiEndStamp}};
    for (const auto &k : keys) {
        int32_t v = 0;
        if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(ext, k.name), &v) != COS_OK) {
            COS_LOG_ERR(MECS_LOGSTR, "failed to get item: %s", k.name);
        }
        *k.out = static_cast<uint32_t>(v);
    }
    const char *fid = Mecs_ConnGetFid(t->pstConn);
    const char *name = Mecs_ConnGetFName(t->pstConn);
    iTrd_Json_DeleteItemFromObject(o, "fid");
    iTrd_Json_DeleteItemFromObject(o, "name");
    iTrd_Json_DeleteItemFromObject(o, "store_type");
    if (iTrd_Json_AddItemToObject(o, "fid", iTrd_Json_CreateString(fid != nullptr ? fid : "")) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to add item: fid");
    }
    if (iTrd_Json_AddItemToObject(o, "name", iTrd_Json_CreateString(name != nullptr ? name : "")) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to add item: name");
    }
    if (iTrd_Json_AddItemToObject(o, "store_type", iTrd_Json_CreateNumber(Mecs_ConnGetStoreType(t->pstConn))) !=
        COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to add item: store_type");
    }
    ITRD_JSON *list = nullptr;
    if (t->pfunGetEventList != nullptr && t->pfunGetEventList(t->pvArg, &times, &list) == COS_OK) {
        iTrd_Json_DeleteItemFromObject(o, "event_list");
        if (iTrd_Json_AddItemToObject(o, "event_list", list) != COS_OK) {
            COS_LOG_ERR(MECS_LOGSTR, "failed to add item: eventlist");
            iTrd_Json_Delete(list);
        }
    }
    char *text = iTrd_Json_Print(o);
    if (text == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to print");
        return COS_ERR;
    }
    const uint32_t len = static_cast<uint32_t>(strlen(text));
    b->pucData = static_cast<uint8_t *>(COS_MALLOC(len + 1));
    if (b->pucData == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "mem alloc fail");
        iTrd_Json_Free(text);
        return COS_ERR;
    }
    memcpy(b->pucData, text, len + 1);
    b->uiLen = len;
    iTrd_Json_Free(text);
    iTrd_Json_Delete(b->pstInfo);
    b->pstInfo = nullptr;
    COS_LOG_INFO(MECS_LOGSTR, "engine[CloudService] TaskId:%u,sliceinfo %s", t->uiTaskId,
                 reinterpret_cast<const char *>(b->pucData));
    return COS_OK;
}

// Body bytes of the current slice; the connection starts with the slice's
// first bytes.
uint32_t SendBody(stru_MECS_CHAN_TASK *t, const uint8_t *data, uint32_t len) {
    if (t->uiConnStarted == 0) {
        if (!t->bStartHeld)
            COS_LOG_INFO(MECS_LOGSTR, "engine[CloudService] start slice for TaskId:%u,cam:%d,SliceId:%u", t->uiTaskId,
                         static_cast<int>(t->uiCam), t->uiSliceId);
        const uint32_t ret = Mecs_ConnStart(t->pstConn);
        t->bStartHeld = ret == MECS_CONN_HELD;
        if (ret != COS_OK) {
            // A host in its back-off was not tried: nothing new to tell.
            if (ret != MECS_CONN_HELD)
                COS_LOG_ERR(MECS_LOGSTR, "engine[CloudService]  connnect error start for TaskId: %u", t->uiTaskId);
            return COS_ERR;
        }
        t->uiConnStarted = 1;
    }
    if (Mecs_ConnSend(t->pstConn, data, len, 1) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "engine[CloudService]   senddata error for TaskId: %u,cam:%d ,uiLen :%u, sentlen :%u",
                    t->uiTaskId, static_cast<int>(t->uiCam), len, t->uiSentLen);
        return COS_ERR;
    }
    t->uiSentLen += len;
    return COS_OK;
}

bool IsBody(const stru_MECS_CHAN_BUF *b) { return b->uiKind == kBufData || b->uiKind == kBufFill; }

uint32_t SendSliceEnd(stru_MECS_CHAN_TASK *t, stru_MECS_CHAN_BUF *b, int64_t now) {
    if (b->pucData == nullptr && GenSliceInfo(t, b) != COS_OK) return COS_ERR;
    uint8_t err = 0;
    if (Mecs_ConnSendSliceInfo(g_chan.uiHandle, reinterpret_cast<const char *>(b->pucData), &err) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "engine[CloudService] send sliceinfo error  for TaskId: %u, cam:%d,uiLen :%u",
                    t->uiTaskId, static_cast<int>(t->uiCam), b->uiLen);
        ++b->uiTries;
        b->tNotBefore = now + (NetErr(err) ? kNetRetryS : Backoff(b->uiTries));
        return COS_ERR;
    }
    Mecs_ConnStop(t->pstConn);
    t->uiConnStarted = 0;
    ++t->uiSliceId;
    COS_LOG(MECS_LOGSTR, EN_COS_LOG_LVL_INFO, "engine[CloudService] stop slice for TaskId:%u,cam:%d,SliceId:%u,sentlen:%u",
            t->uiTaskId, static_cast<int>(t->uiCam), t->uiSliceId, t->uiSentLen);
    return COS_OK;
}

uint32_t SendBuf(stru_MECS_CHAN_TASK *t, stru_MECS_CHAN_BUF *b, int64_t now) {
    if (b->pstTask != t) {
        COS_LOG_WARN(MECS_LOGSTR, "engine[CloudService]  TaskId: %u is not normal", t->uiTaskId);
        return COS_OK;
    }
    switch (b->uiKind) {
    case kBufSliceEnd:
        return SendSliceEnd(t, b, now);
    default:
        COS_LOG_ERR(MECS_LOGSTR, "engine[CloudService]   invalid param from TaskId: %u, enType:%d ", t->uiTaskId,
                    static_cast<int>(b->uiKind));
        return COS_ERR;
    }
}

void TaskClose(stru_MECS_CHAN_TASK *t, int64_t now) {
    if (t->uiSliceCount.load() != 0) {
        COS_LOG_ERR(MECS_LOGSTR, "engine[CloudService]TaskId: %u  slicenum:%u", t->uiTaskId, t->uiSliceCount.load());
    }
    COS_LOG_INFO(MECS_LOGSTR, "engine[CloudService]TaskId: %u  close, duration is :%u,SentLen :%u", t->uiTaskId,
                 static_cast<uint32_t>(now - t->tStart), t->uiSentLen);
    while (auto *b = static_cast<stru_MECS_CHAN_BUF *>(Cos_list_NodeTakeHead(&t->stBufs))) FreeBuf(b);
    free(t->pucPending);
    Mecs_ConnClose(t->pstConn);
    Cos_MutexDelete(&t->hMutex);
    t->uiMagic = 0;
    delete t;
}

// Mecs_ChanTaskProc: the task's next buffers; consecutive body buffers are
// sent in one pass up to a budget (one buffer per pass would pace a slice
// by the thread's pause), a slice end or a failure ends the pass. 0 idle,
// 1 worked, 2 stopped at the budget or a confirmed slice end with more ready.
uint32_t TaskProc(stru_MECS_CHAN_TASK *t, int64_t now) {
    uint32_t budget = kPassBudgetBytes;
    for (;;) {
        stru_MECS_CHAN_BUF *next = nullptr;
        bool closeNow = false;
        {
            CosLockGuard lock(&t->hMutex);
            next = static_cast<stru_MECS_CHAN_BUF *>(
                t->pstCursor != nullptr ? Cos_list_GetNext(&t->stBufs, &t->pstCursor->stNode)
                                        : (t->stBufs.pstHead != nullptr ? t->stBufs.pstHead->pvData : nullptr));
            closeNow = next == nullptr && t->stBufs.uiCount == 0 && t->uiCloseReq.load() != 0;
        }
        if (closeNow) {
            {
                CosLockGuard lock(&g_chan.hTaskMutex);
                Cos_list_NodeRmv(&g_chan.stTasks, &t->stNode);
            }
            TaskClose(t, now);
            return 1;
        }
        if (next == nullptr || next->tNotBefore > now) return budget != kPassBudgetBytes ? 1 : 0;
        if (IsBody(next)) {
            // consecutive body buffers go out in one write of up to 16000 bytes
            stru_MECS_CHAN_BUF *last = nullptr;
            uint32_t len = 0;
            const uint8_t *out = g_chan.aucStage;
            if (next->uiLen > kWriteBytes && next->pucData != nullptr) {  // a large piece goes as it is
                last = next;
                len = next->uiLen;
                out = next->pucData;
            } else {
                CosLockGuard lock(&t->hMutex);
                for (auto *b = next; b != nullptr && IsBody(b) && len + b->uiLen <= kWriteBytes;
                     b = static_cast<stru_MECS_CHAN_BUF *>(Cos_list_GetNext(&t->stBufs, &b->stNode))) {
                    if (b->pucData == nullptr) {  // filler, or a length queued without bytes
                        memset(g_chan.aucStage + len, 0, b->uiLen);
                    } else {
                        memcpy(g_chan.aucStage + len, b->pucData, b->uiLen);
                    }
                    len += b->uiLen;
                    last = b;
                }
            }
            if (last == nullptr || SendBody(t, out, len) != COS_OK) {
                Mecs_ConnSocketClose(t->pstConn);  // the slice goes again, to the same URI when it is still held
                t->uiConnStarted = 0;
                CosLockGuard lock(&t->hMutex);
                t->pstCursor = nullptr;
                return 1;
            }
            {
                CosLockGuard lock(&t->hMutex);
                t->pstCursor = last;
            }
            if (len >= budget || g_chan.ucRunning.load() == 0) return 2;
            budget -= len;
            continue;
        }
        const bool sent = SendBuf(t, next, now) == COS_OK;
        if (next->uiKind == kBufSliceEnd) {
            CosLockGuard lock(&t->hMutex);
            while (t->stBufs.pstHead != nullptr && t->stBufs.pstHead->pvData != next) {
                FreeBuf(static_cast<stru_MECS_CHAN_BUF *>(Cos_list_NodeRmvHead(&t->stBufs)));
            }
            if (sent) {
                Cos_list_NodeRmv(&t->stBufs, &next->stNode);
                if (t->uiSliceCount.load() == 0) {
                    COS_LOG_ERR(MECS_LOGSTR, "mecs task has no slice,taskid:%u", t->uiTaskId);
                } else {
                    t->uiSliceCount.fetch_sub(1);
                }
                FreeBuf(next);
            }
            t->pstCursor = nullptr;
            // the next slice's bytes already queued: no pause before them
            return sent && t->stBufs.pstHead != nullptr ? 2 : 1;
        }
        CosLockGuard lock(&t->hMutex);  // another kind, dropped by SendBuf's log: step over it
        t->pstCursor = next;
        return 1;
    }
}

// Frees a taken entry after telling its poster how it ended.
void FreeEventInfo(stru_MECS_EVENT_INFO *e, bool bAccepted) {
    if (e->pfunDone != nullptr) e->pfunDone(e->pvArg, bAccepted ? 1 : 0);
    free(e->pucText);
    free(e);
}

void ProcessEvent(int64_t now) {
    stru_MECS_EVENT_INFO *e = nullptr;
    {
        CosLockGuard lock(&g_chan.hEventMutex);
        if (g_chan.stEvents.pstHead != nullptr) e = static_cast<stru_MECS_EVENT_INFO *>(g_chan.stEvents.pstHead->pvData);
    }
    if (e == nullptr || g_chan.ucRunning.load() == 0 || e->tNext > now) return;
    uint8_t err = 0;
    int32_t ret = -1;
    bool drop = false;
    switch (e->uiKind) {
    case kEvUpload:
        ret = Mecs_ConnSendEventInfo(g_chan.uiHandle, e->pucText, &err);
        break;
    case kEvUpdate:
        ret = Mecs_ConnUpdateEventInfo(g_chan.uiHandle, e->pucText, &err);
        break;
    case kEvDelete:
        ret = Mecs_ConnDelEventInfo(g_chan.uiHandle, e->pucText, &err);
        break;
    default:
        COS_LOG_ERR(MECS_LOGSTR, "unknown event info type:%u", e->uiKind);
        drop = true;
    }
    bool accepted = false;
    if (!drop) {
        accepted = std::find(std::begin(kEventDoneCodes), std::end(kEventDoneCodes), ret) != std::end(kEventDoneCodes);
        drop = accepted || e->uiTries >= kEventTriesMax;
    }
    if (!drop) {
        ++e->uiTries;
        e->tNext = now + (NetErr(err) ? std::min<int64_t>(10 * e->uiTries, kNetRetryS) : Backoff(e->uiTries));
        return;
    }
    {
        CosLockGuard lock(&g_chan.hEventMutex);
        Cos_list_NodeRmv(&g_chan.stEvents, &e->stNode);
    }
    FreeEventInfo(e, accepted);
}

// Mecs_ChanSendExtErrStatus: the server learns the picture never came.
void SendExtErrStatus(stru_MECS_EVENT *ev) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    const bool ok = iTrd_Json_AddItemToObject(o, "eid", iTrd_Json_CreateString(Mecs_ResGetEid(ev))) == COS_OK &&
                    iTrd_Json_AddItemToObject(o, "status", iTrd_Json_CreateNumber(-1)) == COS_OK &&
                    iTrd_Json_AddItemToObject(o, "cid", iTrd_Json_CreateNumber(static_cast<double>(Mecs_OwnCid()))) ==
                        COS_OK &&
                    iTrd_Json_AddItemToObject(o, "store_type", iTrd_Json_CreateNumber(Mecs_ResGetStoreType(ev))) ==
                        COS_OK;
    char *text = ok ? iTrd_Json_Print(o) : nullptr;
    if (text == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to print");
    } else {
        uint8_t err = 0;
        Mecs_ConnUpdateEventInfo(g_chan.uiHandle, text, &err);
        iTrd_Json_Free(text);
    }
    iTrd_Json_Delete(o);
}

void FreeExt(stru_MECS_EXT_TASK *x) {
    if (x->pfunDone != nullptr) x->pfunDone(x->pvArg);
    free(x->pucData);
    free(x);
}

void ProcessTaskEx() {
    stru_MECS_EXT_TASK *x = nullptr;
    {
        CosLockGuard lock(&g_chan.hEventMutex);
        if (g_chan.stExt.pstHead != nullptr) x = static_cast<stru_MECS_EXT_TASK *>(g_chan.stExt.pstHead->pvData);
    }
    if (x == nullptr || g_chan.ucRunning.load() == 0) return;
    const uint32_t ret = Mecs_ConnSendExt(Mecs_GetEventExtUri(x->pstEvent), x->pucData, x->uiLen);
    // A host in its back-off was not tried: the picture waits for the host's
    // next try and keeps its own tries (one failed lookup on a busy machine
    // used them all up within the hold).
    if (ret == MECS_CONN_HELD) return;
    const bool ok = ret == COS_OK;
    const char *eid = Mecs_ResGetEid(x->pstEvent);
    if (ok) {
        COS_LOG(MECS_LOGSTR, EN_COS_LOG_LVL_INFO, "mecs ext task send ok,eid:%s", eid);
    } else {
        COS_LOG_ERR(MECS_LOGSTR, "mecs ext task send fail,eid:%s", eid);
    }
    if (!ok && ++x->uiTries < kExtTriesMax) return;
    {
        CosLockGuard lock(&g_chan.hEventMutex);
        Cos_list_NodeRmv(&g_chan.stExt, &x->stNode);
    }
    if (!ok) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs ext task send over max try times,eid:%s", eid);
        SendExtErrStatus(x->pstEvent);
    }
    FreeExt(x);
}

uint32_t ChanProc(void *) {
    while (g_chan.ucRunning.load(std::memory_order_acquire) != 0) {
        const int64_t now = Mecs_MonoSec();
        std::vector<stru_MECS_CHAN_TASK *> tasks;
        {
            CosLockGuard lock(&g_chan.hTaskMutex);
            stru_COS_LIST_ITER it{};
            for (auto *t = static_cast<stru_MECS_CHAN_TASK *>(Cos_ListLoopHead(&g_chan.stTasks, &it)); t != nullptr;
                 t = static_cast<stru_MECS_CHAN_TASK *>(Cos_ListLoopNext(&g_chan.stTasks, &it))) {
                tasks.push_back(t);
            }
        }
        uint32_t worked = 0;
        bool more = false;
        for (stru_MECS_CHAN_TASK *t : tasks) {
            if (g_chan.ucRunning.load() == 0) break;
            const uint32_t r = TaskProc(t, now);
            worked += r != 0 ? 1 : 0;
            more = more || r == 2;
        }
        ProcessEvent(now);
        ProcessTaskEx();
        if (more) {
            continue;  // body bytes are ready: no pause
        } else if (tasks.empty()) {
            Cos_WorkModuleWait(1, 500, 100);
        } else if (worked == 0) {
            Cos_WorkModuleWait(1, 100, 30);
        } else {
            Cos_WorkModuleWait(1, 50, 10);
        }
    }
    return COS_OK;
}

uint32_t QueueEvent(uint32_t kind, const char *text, uint32_t len, PFUN_MECS_POST_DONE pfunDone = nullptr,
                    void *pvArg = nullptr) {
    if (g_chan.ucRunning.load() == 0) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs does not run");
        return COS_ERR;
    }
    auto *e = static_cast<stru_MECS_EVENT_INFO *>(COS_MALLOCCLR(sizeof(stru_MECS_EVENT_INFO)));
    char *copy = e != nullptr ? Cos_StrNDup(text, len) : nullptr;
    if (copy == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "cos mem alloc fail");
        free(e);
        return COS_ERR;
    }
    e->uiKind = kind;
    e->uiLen = static_cast<uint32_t>(strlen(copy));
    e->pucText = copy;
    e->pfunDone = pfunDone;
    e->pvArg = pvArg;
    Cos_list_NodeInit(&e->stNode, e);
    CosLockGuard lock(&g_chan.hEventMutex);
    Cos_List_NodeAddTail(&g_chan.stEvents, &e->stNode);
    return COS_OK;
}

}  // namespace

uint32_t Mecs_ChanStart() {
    std::lock_guard<std::mutex> life(g_chan.lifeMutex);
    if (g_chan.ucStarted.load() != 0) return COS_OK;
    std::call_once(g_chan.mutexOnce, [] {
        Cos_MutexCreate(&g_chan.hTaskMutex);
        Cos_MutexCreate(&g_chan.hEventMutex);
    });
    if (Mecs_ResStart() != COS_OK) return COS_ERR;  // the URIs come from it
    g_chan.uiHandle = Tras_HttpCreateSyncHandleID();
    g_chan.uiTaskCounter.store(0);
    Mecs_ConnAllowOpen();
    g_chan.ucRunning.store(1, std::memory_order_release);
    if (Cos_ThreadCreate("MecsChan", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, ChanProc, nullptr, nullptr,
                         &g_chan.hThread) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "call fun:(%s) err<%d>", "Cos_ThreadCreate", 1);
        g_chan.ucRunning.store(0);
        g_chan.hThread = nullptr;
        return COS_ERR;
    }
    g_chan.ucStarted.store(1, std::memory_order_release);
    return COS_OK;
}

uint32_t Mecs_ChanStop() {
    std::lock_guard<std::mutex> life(g_chan.lifeMutex);
    if (g_chan.ucStarted.load() == 0) {
        COS_LOG_WARN(MECS_LOGSTR, "has been stoped before");
        return COS_OK;
    }
    g_chan.ucStarted.store(0);
    g_chan.ucRunning.store(0, std::memory_order_release);
    Mecs_ConnShutDownAll();
    Tras_Httpclient_CancelSyncRequest(g_chan.uiHandle);
    if (g_chan.hThread != nullptr) {
        Cos_ThreadDelete(g_chan.hThread);
        g_chan.hThread = nullptr;
    }
    const int64_t now = Mecs_MonoSec();
    {
        CosLockGuard lock(&g_chan.hTaskMutex);
        while (auto *t = static_cast<stru_MECS_CHAN_TASK *>(Cos_list_NodeTakeHead(&g_chan.stTasks))) TaskClose(t, now);
    }
    // Posts given up are told so outside the mutex: their posters' ends
    // take locks of their own.
    std::vector<stru_MECS_EVENT_INFO *> dropped;
    {
        CosLockGuard lock(&g_chan.hEventMutex);
        while (auto *e = static_cast<stru_MECS_EVENT_INFO *>(Cos_list_NodeTakeHead(&g_chan.stEvents))) {
            dropped.push_back(e);
        }
        while (auto *x = static_cast<stru_MECS_EXT_TASK *>(Cos_list_NodeTakeHead(&g_chan.stExt))) FreeExt(x);
    }
    for (stru_MECS_EVENT_INFO *e : dropped) FreeEventInfo(e, false);
    return COS_OK;
}

uint32_t Mecs_ChanGenTaskId(uint32_t uiType) {
    uint32_t base = 0;
    if (uiType == 1) {
        base = kTaskIdBase1;
    } else if (uiType == 2) {
        base = kTaskIdBase2;
    } else {
        COS_LOG_ERR(MECS_LOGSTR, "unkown task type :%d", static_cast<int>(uiType));
        return 0;
    }
    return base + g_chan.uiTaskCounter.fetch_add(1);
}

MECS_TASK Mecs_ChanTaskOpen(uint32_t uiCam, uint32_t uiType, uint32_t uiSliceSize,
                            PFUN_MECS_GET_EVENTLIST pfunGetEventList, void *pvArg) {
    if (g_chan.ucRunning.load() == 0) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs does not run");
        return nullptr;
    }
    auto *t = new (std::nothrow) stru_MECS_CHAN_TASK();
    if (t == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "call fun:(%s) err<%d>", "COS_MALLOCCLR", 1);
        return nullptr;
    }
    if (Cos_MutexCreate(&t->hMutex) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs task create mutex fail");
        delete t;
        return nullptr;
    }
    t->pucPending = static_cast<uint8_t *>(COS_MALLOC(kPackBytes));
    t->pstConn = Mecs_ConnOpen(uiCam, uiType, uiSliceSize);
    if (t->pstConn == nullptr || t->pucPending == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs chan open conn fail");
        Mecs_ConnClose(t->pstConn);
        free(t->pucPending);
        Cos_MutexDelete(&t->hMutex);
        delete t;
        return nullptr;
    }
    t->uiMagic = kTaskMagic;
    t->uiCam = uiCam;
    t->uiType = uiType;
    t->uiSliceSize = uiSliceSize;
    t->uiTaskId = Mecs_ChanGenTaskId(uiType);
    t->pfunGetEventList = pfunGetEventList;
    t->pvArg = pvArg;
    t->tStart = Mecs_MonoSec();
    Cos_list_NodeInit(&t->stNode, t);
    {
        CosLockGuard lock(&g_chan.hTaskMutex);
        Cos_List_NodeAddTail(&g_chan.stTasks, &t->stNode);
    }
    COS_LOG_INFO(MECS_LOGSTR, "engine[CloudService]TaskId: %u open, cam:%d,type:%u", t->uiTaskId,
                 static_cast<int>(uiCam), uiType);
    return t;
}

uint32_t Mecs_ChanTaskCloseAsync(MECS_TASK hCSTask) {
    if (!TaskOk(hCSTask)) return Admit(hCSTask);
    hCSTask->uiCloseReq.store(1, std::memory_order_release);
    return COS_OK;
}

uint32_t Mecs_ChanTaskAddBuf(MECS_TASK hCSTask, uint32_t uiKind, const uint8_t *pucBuf, uint32_t uiLen) {
    if (const uint32_t r = Admit(hCSTask)) return r;
    if (uiKind == kBufIgnored) return COS_ERR;
    stru_MECS_CHAN_TASK *t = hCSTask;
    CosLockGuard lock(&t->hMutex);
    if (ExtendSlice(t, uiLen) != COS_OK) return COS_ERR;
    uint32_t ret = COS_OK;
    if (uiKind == kBufData && pucBuf != nullptr && uiLen >= 1 && uiLen <= kPackMax) {
        if (t->uiPendingFill + uiLen > kPackMax) ret = FlushPending(t);
        if (ret == COS_OK) {
            memcpy(t->pucPending + t->uiPendingFill, pucBuf, uiLen);
            t->uiPendingFill += uiLen;
        }
    } else {
        ret = FlushPending(t);
        if (ret == COS_OK) ret = uiKind == kBufFill && pucBuf == nullptr ? QueueFill(t, uiLen)
                                                                          : Queue(t, uiKind, pucBuf, uiLen, nullptr);
    }
    if (ret != COS_OK) t->uiAddedSize -= uiLen;
    return ret;
}

uint32_t Mecs_ChanTaskFillData(MECS_TASK hCSTask, uint32_t uiLen) {
    if (const uint32_t r = Admit(hCSTask)) return r;
    if (uiLen == 0) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs filled len zero");
        return COS_ERR;
    }
    stru_MECS_CHAN_TASK *t = hCSTask;
    CosLockGuard lock(&t->hMutex);
    if (ExtendSlice(t, uiLen) != COS_OK) return COS_ERR;
    // the packed bytes go first, so the body keeps the order of the calls
    if (FlushPending(t) != COS_OK || QueueFill(t, uiLen) != COS_OK) return COS_ERR;
    return COS_OK;
}

uint32_t Mecs_ChanSendSliceInfo(MECS_TASK hCSTask, ITRD_JSON *pstSliceInfo) {
    if (const uint32_t r = Admit(hCSTask)) return r;
    stru_MECS_CHAN_TASK *t = hCSTask;
    CosLockGuard lock(&t->hMutex);
    if (FlushPending(t) != COS_OK) return COS_ERR;
    if (t->uiAddedSize != t->uiSliceSize) {
        COS_LOG_ERR(MECS_LOGSTR, "Mecs task slice err size, taskid:%u, addsize:%u", t->uiTaskId, t->uiAddedSize);
        // the PUT announced the slice size: the body is completed with zeros
        if (QueueFill(t, t->uiSliceSize - t->uiAddedSize) != COS_OK) return COS_ERR;
    }
    ITRD_JSON *info = pstSliceInfo != nullptr ? pstSliceInfo : iTrd_Json_CreateObject();
    if (Queue(t, kBufSliceEnd, nullptr, 0, info) != COS_OK) {
        if (pstSliceInfo == nullptr) iTrd_Json_Delete(info);
        return COS_ERR;
    }
    t->uiAddedSize = 0;
    t->uiSliceCount.fetch_add(1);
    return COS_OK;
}

uint32_t Mecs_ChanTaskSliceCount(MECS_TASK hCSTask) { return TaskOk(hCSTask) ? hCSTask->uiSliceCount.load() : 0; }

uint32_t Mecs_ChanUploadEvent(const char *pucEventInfo, uint32_t uiLen) {
    COS_CHECK_PTR(MECS_LOGSTR, pucEventInfo);
    return QueueEvent(kEvUpload, pucEventInfo, uiLen);
}

uint32_t Mecs_ChanUpdateEvent(const char *pucEventInfo, uint32_t uiLen) {
    return Mecs_ChanUpdateEventEx(pucEventInfo, uiLen, nullptr, nullptr);
}

uint32_t Mecs_ChanUpdateEventEx(const char *pucEventInfo, uint32_t uiLen, PFUN_MECS_POST_DONE pfunDone, void *pvArg) {
    COS_CHECK_PTR(MECS_LOGSTR, pucEventInfo);
    return QueueEvent(kEvUpdate, pucEventInfo, uiLen, pfunDone, pvArg);
}

uint32_t Mecs_ChanDelEvent(const char *pucCloudEid) { return Mecs_ChanDelEventEx(pucCloudEid, nullptr, nullptr); }

uint32_t Mecs_ChanDelEventEx(const char *pucCloudEid, PFUN_MECS_POST_DONE pfunDone, void *pvArg) {
    COS_CHECK_PTR(MECS_LOGSTR, pucCloudEid);
    char hash[MECS_HASH_LEN] = {};
    if (Mecs_GenSecret(hash) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "call fun:(%s) err<%d>", "Mecs_GenSecret", 1);
        return COS_ERR;
    }
    ITRD_JSON *o = iTrd_Json_CreateObject();
    ITRD_JSON *list = iTrd_Json_CreateArray();
    ITRD_JSON *item = iTrd_Json_CreateObject();
    bool ok = iTrd_Json_AddItemToObject(o, "hash", iTrd_Json_CreateString(hash)) == COS_OK &&
              iTrd_Json_AddItemToObject(item, "eid", iTrd_Json_CreateString(pucCloudEid)) == COS_OK &&
              iTrd_Json_AddItemToObject(item, "version", iTrd_Json_CreateString("v3")) == COS_OK;
    if (ok && iTrd_Json_AddItemToArray(list, item) == COS_OK) {
        item = nullptr;
        if (iTrd_Json_AddItemToObject(o, "event_list", list) == COS_OK) list = nullptr;
    }
    ok = ok && item == nullptr && list == nullptr &&
         iTrd_Json_AddItemToObject(o, "cid", iTrd_Json_CreateNumber(static_cast<double>(Mecs_OwnCid()))) == COS_OK &&
         iTrd_Json_AddItemToObject(o, "service", iTrd_Json_CreateNumber(0)) == COS_OK;
    iTrd_Json_Delete(item);
    iTrd_Json_Delete(list);
    char *text = ok ? iTrd_Json_Print(o) : nullptr;
    iTrd_Json_Delete(o);
    if (text == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to print");
        return COS_ERR;
    }
    const uint32_t ret = QueueEvent(kEvDelete, text, static_cast<uint32_t>(strlen(text)), pfunDone, pvArg);
    iTrd_Json_Free(text);
    return ret;
}

uint32_t Mecs_ChanSendExtUri(MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen) {
    return Mecs_ChanSendEx(hEvent, pucBuf, uiLen, nullptr, nullptr);
}

uint32_t Mecs_ChanSendEx(MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen, PFUN_MECS_EXT_DONE pfunDone,
                         void *pvArg) {
    COS_CHECK_PTR(MECS_LOGSTR, hEvent);
    COS_CHECK_PTR(MECS_LOGSTR, pucBuf);
    if (g_chan.ucRunning.load() == 0) {
        COS_LOG_ERR(MECS_LOGSTR, "mecs does not run");
        return COS_ERR;
    }
    auto *x = static_cast<stru_MECS_EXT_TASK *>(COS_MALLOCCLR(sizeof(stru_MECS_EXT_TASK)));
    uint8_t *copy = x != nullptr ? static_cast<uint8_t *>(COS_MALLOC(uiLen + 1)) : nullptr;
    if (copy == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "cos mem alloc fail");
        free(x);
        return COS_ERR;
    }
    memcpy(copy, pucBuf, uiLen);
    x->pucData = copy;
    x->uiLen = uiLen;
    x->pfunDone = pfunDone;
    x->pvArg = pvArg;
    x->pstEvent = hEvent;
    Cos_list_NodeInit(&x->stNode, x);
    CosLockGuard lock(&g_chan.hEventMutex);
    Cos_List_NodeAddHead(&g_chan.stExt, &x->stNode);
    return COS_OK;
}
