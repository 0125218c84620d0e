// Encode tasks (contract: medt_vencode.h). The task loop: handle one queued
// message, else encode one raw picture while encoding, then pause through
// the work-mode wait (200 ms idle, 20 ms after an asynchronous encode, else
// 10 ms). Messages are 16-byte blocks owned by the queue until popped.
//
// Teardown: the task record carries two references, the deleter's and the
// thread's. The OS layer gives up on a thread after 3 s (an encoder stuck in
// its hook) and leaves it running, so whichever side lets go last closes the
// encoder, deletes the raw read handle and frees the record. Before letting
// go the deleter detaches the channel under the task's gate mutex; the
// thread and the encoder's output callbacks (whose context is the task, valid
// until the encoder is closed) write into the channel only under that mutex
// and only while attached (lock order: task gate -> channel writer mutex).
// A given-up thread still reads the raw cache until it ends; a count of live
// encode threads lets the teardown wait for it before the raw cache goes.
#include "medt_vencode.h"

#include <atomic>
#include <new>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "medt_int.h"
#include "medt_vraw.h"

namespace {

constexpr uint8_t kMagic = '$';
constexpr uint32_t kMsgStart = 1;
constexpr uint32_t kMsgStop = 2;
constexpr uint32_t kMsgEnd = 3;
constexpr uint32_t kIdleMs = 200;
constexpr uint32_t kAsyncMs = 20;
constexpr uint32_t kEncodeMs = 10;
constexpr uint8_t kAsyncForceAbove = 50;   // asynchronous encodes before a forced I-frame
// The application's encoder runs on this thread: a software H.264 encoder
// (x264 on one thread) needs far more than the SDK's usual 64 KiB stack.
constexpr uint32_t kEncodeStack = 256 * 1024;
constexpr uint32_t kEndPollMs = 20;        // step of the teardown's wait for encode threads

// Encode threads not yet ended: counted before a thread is made, let go as
// the very last step of its procedure, after it freed the task.
std::atomic<uint32_t> g_uiLiveThreads{0};

enum EN_TASK_STATE : uint32_t {
    EN_TASK_IDLE = 0,
    EN_TASK_ENCODING = 1,
    EN_TASK_STOPPED = 2,
    EN_TASK_ENDED = 3,
};

struct stru_MSG {
    uint32_t uiMsgId;
    uint32_t auiPad[3];
};
static_assert(sizeof(stru_MSG) == 16);

}  // namespace

struct stru_MEDT_VENCODE_TASK {
    uint8_t ucMagic = 0;
    std::atomic<uint8_t> ucRunning{0};
    std::atomic<uint8_t> ucForceIFrame{0};
    uint8_t ucAsyncCnt = 0;
    uint32_t uiState = EN_TASK_IDLE;
    int32_t iCamera = 0;
    int32_t iStream = 0;
    COS_QUEUE hQueue = nullptr;
    void *hEncoder = nullptr;
    stru_MEDT_VWRITE_CHANNEL *pstChannel = nullptr;
    stru_MEDT_VRAW_RHANDLE *pstRawHandle = nullptr;
    COS_THREAD hThread = nullptr;
    struct_MEDT_VIDEO_DES stDes{};
    std::atomic<uint32_t> uiRefs{1};
    stru_COS_MUTEX stGate{};
    bool bDetached = false;  // under stGate
};

namespace {

bool TaskValid(const stru_MEDT_VENCODE_TASK *pstTask) {
    return pstTask != nullptr && pstTask->ucMagic == kMagic && pstTask->ucRunning.load() != 0;
}

uint32_t PostMsg(stru_MEDT_VENCODE_TASK *pstTask, uint32_t uiMsgId) {
    auto *pstMsg = static_cast<stru_MSG *>(COS_MALLOCCLR(sizeof(stru_MSG)));
    if (pstMsg == nullptr) return COS_ERR;
    pstMsg->uiMsgId = uiMsgId;
    if (Cos_QueuePush(pstTask->hQueue, pstMsg) != COS_OK) {
        COS_FREE(pstMsg);
        return COS_ERR;
    }
    return COS_OK;
}

void DropRawHandle(stru_MEDT_VENCODE_TASK *pstTask) {
    if (pstTask->pstRawHandle == nullptr) return;
    Medt_VRaw_DeleteReadHandle(pstTask->pstRawHandle);
    pstTask->pstRawHandle = nullptr;
}

void *RemakeFor(stru_MEDT_VENCODE_TASK *pstTask, void *hOld) {
    return Medt_VEncode_Remake(hOld, pstTask->stDes, Medt_VEncode_AsycSendBitStream, Medt_VEncode_AsycSendNalu,
                               pstTask);
}

void StartEncoding(stru_MEDT_VENCODE_TASK *pstTask) {
    DropRawHandle(pstTask);
    pstTask->pstRawHandle = Medt_VRaw_CreatRHandle(pstTask->iCamera, pstTask->iStream, MEDT_VRAW_READ_WALK);
    if (pstTask->pstRawHandle == nullptr) {
        COS_LOG_ERR(MEDT_VENCODE_LOGSTR, "get yuv read hd err camera %u stream %u",
                    static_cast<uint32_t>(pstTask->iCamera), static_cast<uint32_t>(pstTask->iStream));
        return;
    }
    // The description after the handle: a picture change between the two
    // then reaches the handle as a change instead of going unnoticed.
    struct_MEDT_VIDEO_DES stDes{};
    if (Medt_Vraw_GetInfo(pstTask->iCamera, pstTask->iStream, &stDes) != COS_OK) {
        COS_LOG_ERR(MEDT_VENCODE_LOGSTR, "get yuv info err camera %u stream %u",
                    static_cast<uint32_t>(pstTask->iCamera), static_cast<uint32_t>(pstTask->iStream));
        DropRawHandle(pstTask);
        return;
    }
    const struct_MEDT_VIDEO_DES &stOld = pstTask->stDes;
    if (pstTask->hEncoder == nullptr || stOld.uiVideoType != stDes.uiVideoType || stOld.uiWidth != stDes.uiWidth ||
        stOld.uiHeight != stDes.uiHeight) {
        pstTask->stDes = stDes;
        pstTask->hEncoder = RemakeFor(pstTask, pstTask->hEncoder);
        if (pstTask->hEncoder == nullptr) COS_LOG_ERR(MEDT_VENCODE_LOGSTR, "creat encoder handle err ");
    }
    if (pstTask->hEncoder == nullptr) return;
    pstTask->ucForceIFrame.store(1);
    pstTask->ucAsyncCnt = 0;
    pstTask->uiState = EN_TASK_ENCODING;
}

void Medt_VEncode_ProcMsg(stru_MEDT_VENCODE_TASK *pstTask, const stru_MSG *pstMsg) {
    switch (pstMsg->uiMsgId) {
    case kMsgEnd:
        DropRawHandle(pstTask);
        Medt_VEncode_Close(pstTask->hEncoder);
        pstTask->hEncoder = nullptr;
        pstTask->uiState = EN_TASK_ENDED;
        pstTask->ucRunning.store(0);
        break;
    case kMsgStop:
        DropRawHandle(pstTask);
        pstTask->uiState = EN_TASK_STOPPED;
        break;
    case kMsgStart:
        StartEncoding(pstTask);
        break;
    default:
        break;
    }
    COS_LOG_INFO(MEDT_VENCODE_LOGSTR, "Medt vencode %p recv msg is %u ", static_cast<void *>(pstTask),
                 pstMsg->uiMsgId);
}

// One raw picture through the encoder; returns the pause before the next.
uint32_t EncodeOne(stru_MEDT_VENCODE_TASK *pstTask) {
    uint8_t *pucPicture = nullptr;
    uint32_t uiStamp = 0;
    uint32_t uiChanged = 0;
    Medt_VRaw_ReadOneData(pstTask->pstRawHandle, &pucPicture, &uiStamp, &uiChanged);
    if (pucPicture == nullptr) {
        if (uiChanged != 0 && Medt_Vraw_GetInfo(pstTask->iCamera, pstTask->iStream, &pstTask->stDes) == COS_OK) {
            pstTask->hEncoder = RemakeFor(pstTask, pstTask->hEncoder);
            if (pstTask->hEncoder == nullptr) COS_LOG_ERR(MEDT_VENCODE_LOGSTR, "creat encoder handle err ");
            CosLockGuard stGate(&pstTask->stGate);
            if (!pstTask->bDetached) {
                Medt_VStream_SetParameter(pstTask->pstChannel, pstTask->stDes.uiWidth, pstTask->stDes.uiHeight, 0);
            }
            pstTask->ucForceIFrame.store(1);
        }
        return kEncodeMs;
    }
    uint32_t uiWait = kEncodeMs;
    PFUN_MEDT_ENCODE_FRAME pfunEncode = Medt_Get_FunTable()->pfunEncodeFrame.load();
    if (pfunEncode != nullptr && pstTask->hEncoder != nullptr) {
        const uint8_t ucForce = pstTask->ucForceIFrame.load();
        uint32_t uiIFrame = ucForce;
        uint8_t *pucOut = nullptr;
        uint32_t uiOutLen = 0;
        int32_t iRet = pfunEncode(pstTask->hEncoder, &uiIFrame, pucPicture, uiStamp, &pucOut, &uiOutLen);
        if (iRet > 0) {
            // Only the request that was served is cleared; a newer one stays.
            uint8_t ucExpect = 1;
            if (ucForce != 0 && (uiIFrame & 0xFF) == 1) pstTask->ucForceIFrame.compare_exchange_strong(ucExpect, 0);
            if (iRet == MEDT_ENCODE_ASYNC) {
                if (++pstTask->ucAsyncCnt > kAsyncForceAbove) {
                    pstTask->ucForceIFrame.store(1);
                    pstTask->ucAsyncCnt = 0;
                }
                uiWait = kAsyncMs;
            } else if (pucOut != nullptr && uiOutLen != 0) {
                CosLockGuard stGate(&pstTask->stGate);
                if (!pstTask->bDetached)
                    Medt_VStream_WriteBitStream(pstTask->pstChannel, MEDT_SRC_ENCODE_TASK, pucOut, uiOutLen, uiStamp,
                                               (uiIFrame & 0xFF) == 1 ? MEDT_FRAME_TYPE_I : 0);
            }
        }
    }
    Medt_VRaw_SetFrameUsed(pstTask->pstRawHandle);
    return uiWait;
}

void FreeTask(stru_MEDT_VENCODE_TASK *pstTask) {
    if (pstTask->hQueue != nullptr) {
        while (void *pvMsg = Cos_QueuePop(pstTask->hQueue)) COS_FREE(pvMsg);
        Cos_QueueDelete(pstTask->hQueue);
    }
    Cos_MutexDelete(&pstTask->stGate);
    pstTask->ucMagic = 0;
    pstTask->~stru_MEDT_VENCODE_TASK();
    COS_FREE(pstTask);
}

// Lets go of one reference; the last one owns whatever the thread left.
void ReleaseTask(stru_MEDT_VENCODE_TASK *pstTask) {
    if (pstTask->uiRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    DropRawHandle(pstTask);
    Medt_VEncode_Close(pstTask->hEncoder);
    pstTask->hEncoder = nullptr;
    FreeTask(pstTask);
}

uint32_t Medt_VEncode_ProcRunMsg(void *pvArg) {
    auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pvArg);
    while (pstTask->ucRunning.load() != 0) {
        uint32_t uiWait = kIdleMs;
        if (auto *pstMsg = static_cast<stru_MSG *>(Cos_QueuePop(pstTask->hQueue)); pstMsg != nullptr) {
            Medt_VEncode_ProcMsg(pstTask, pstMsg);
            COS_FREE(pstMsg);
            if (pstTask->ucRunning.load() == 0) break;
            uiWait = pstTask->uiState == EN_TASK_ENCODING ? kEncodeMs : kIdleMs;
        } else if (pstTask->uiState == EN_TASK_ENCODING) {
            uiWait = EncodeOne(pstTask);
        }
        // Messages are looked at every pass: a queued one cuts the pause.
        if (Cos_QueueGetCount(pstTask->hQueue) == 0) Cos_WorkModuleWait(0, uiWait, uiWait);
    }
    ReleaseTask(pstTask);
    g_uiLiveThreads.fetch_sub(1, std::memory_order_acq_rel);
    return COS_OK;
}

}  // namespace

void *Medt_VEncode_Remake(void *hOld, const struct_MEDT_VIDEO_DES &stDes, PFUN_MEDT_ENC_BITOUT pfunBitOut,
                          PFUN_MEDT_ENC_NALOUT pfunNalOut, void *pvCtx) {
    Medt_VEncode_Close(hOld);
    PFUN_MEDT_ENCODER_CREATE pfunCreate = Medt_Get_FunTable()->pfunEncoderCreate.load();
    if (pfunCreate == nullptr) return nullptr;
    return pfunCreate(stDes.uiVideoType, stDes.uiWidth, stDes.uiHeight, pfunBitOut, pfunNalOut, pvCtx);
}

void Medt_VEncode_Close(void *hEncoder) {
    if (hEncoder == nullptr) return;
    if (PFUN_MEDT_ENCODER_CLOSE pfunClose = Medt_Get_FunTable()->pfunEncoderClose.load()) pfunClose(hEncoder);
}

stru_MEDT_VENCODE_TASK *Medt_VEncode_CreatTask(int32_t iCamera, int32_t iStream,
                                               stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    if (pstChannel == nullptr) return nullptr;
    void *pvMem = COS_MALLOCCLR(sizeof(stru_MEDT_VENCODE_TASK));
    if (pvMem == nullptr) return nullptr;
    auto *pstTask = new (pvMem) stru_MEDT_VENCODE_TASK{};
    if (!Medt_CreateMutexes(MEDT_VENCODE_LOGSTR, {&pstTask->stGate})) {
        pstTask->~stru_MEDT_VENCODE_TASK();
        COS_FREE(pvMem);
        return nullptr;
    }
    pstTask->ucMagic = kMagic;
    pstTask->ucRunning.store(1);
    pstTask->iCamera = iCamera;
    pstTask->iStream = iStream;
    pstTask->pstChannel = pstChannel;
    pstTask->hQueue = Cos_QueueCreate(0);
    pstTask->uiRefs.store(2);  // the thread's is dropped by its procedure
    g_uiLiveThreads.fetch_add(1, std::memory_order_acq_rel);
    if (pstTask->hQueue == nullptr ||
        Cos_ThreadCreate("Encode", EN_COS_THREAD_PRIO_NORMAL, kEncodeStack, Medt_VEncode_ProcRunMsg,
                         pstTask, nullptr, &pstTask->hThread) != COS_OK) {
        g_uiLiveThreads.fetch_sub(1, std::memory_order_acq_rel);
        FreeTask(pstTask);  // no thread ever held it
        return nullptr;
    }
    COS_LOG_INFO(MEDT_VENCODE_LOGSTR, "Medt vencode [%p]creat ok cameraid %d streamid %d ",
                 static_cast<void *>(pstTask), iCamera, iStream);
    return pstTask;
}

uint32_t Medt_VEncode_Start(stru_MEDT_VENCODE_TASK *pstTask, stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    if (!TaskValid(pstTask) || pstChannel != pstTask->pstChannel) return COS_ERR;
    return PostMsg(pstTask, kMsgStart);
}

uint32_t Medt_VEncode_Stop(stru_MEDT_VENCODE_TASK *pstTask) {
    if (!TaskValid(pstTask)) return COS_ERR;
    return PostMsg(pstTask, kMsgStop);
}

uint32_t Medt_VEncode_ForceIFrame(stru_MEDT_VENCODE_TASK *pstTask) {
    if (!TaskValid(pstTask)) return COS_ERR;
    pstTask->ucForceIFrame.store(1);
    return COS_OK;
}

uint32_t Medt_VEncode_DeletTask(stru_MEDT_VENCODE_TASK *pstTask) {
    if (!TaskValid(pstTask)) return COS_ERR;
    if (PostMsg(pstTask, kMsgEnd) != COS_OK) pstTask->ucRunning.store(0);
    // Joined, or given up on with the thread still in the encoder: either
    // way the channel is no longer written by this task once detached.
    Cos_ThreadDelete(pstTask->hThread);
    {
        CosLockGuard stGate(&pstTask->stGate);
        pstTask->bDetached = true;
    }
    COS_LOG_INFO(MEDT_VENCODE_LOGSTR, "Medt vencode %p delet PK", static_cast<void *>(pstTask));
    ReleaseTask(pstTask);  // the record may be gone from here on
    return COS_OK;
}

uint32_t Medt_VEncode_WaitThreadsEnd(uint32_t uiMaxMs) {
    uint32_t uiLive = g_uiLiveThreads.load(std::memory_order_acquire);
    if (uiLive == 0) return 0;
    COS_LOG_WARN(MEDT_VENCODE_LOGSTR, "wait %u encode thread end before raw cache destroy", uiLive);
    // Elapsed time from the tick, not from counting sleeps: a sleep may end early.
    const uint32_t uiStart = Cos_GetTickCount();
    uint32_t uiWaited = 0;
    while ((uiLive = g_uiLiveThreads.load(std::memory_order_acquire)) != 0 && uiWaited < uiMaxMs) {
        Cos_Sleep(kEndPollMs);
        uiWaited = Cos_GetTickCount() - uiStart;
    }
    if (uiLive != 0) {
        COS_LOG_ERR(MEDT_VENCODE_LOGSTR, "encode thread %u still run after %u ms", uiLive, uiWaited);
    } else {
        COS_LOG_INFO(MEDT_VENCODE_LOGSTR, "encode thread end after %u ms", uiWaited);
    }
    return uiLive;
}

void Medt_VEncode_AsycSendBitStream(void *pvCtx, uint8_t *pucData, uint32_t uiLen, uint32_t uiStamp,
                                    uint32_t uiFrameType) {
    auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pvCtx);
    if (pstTask == nullptr) return;
    CosLockGuard stGate(&pstTask->stGate);
    if (pstTask->bDetached) return;
    Medt_VStream_WriteBitStream(pstTask->pstChannel, MEDT_SRC_ENCODE_TASK, pucData, uiLen, uiStamp, uiFrameType);
}

void Medt_VEncode_AsycSendNalu(void *pvCtx, uint8_t **ppucNal, uint32_t *puiNalLen, uint32_t uiNalCnt,
                               uint32_t uiStamp, uint32_t uiFrameType) {
    auto *pstTask = static_cast<stru_MEDT_VENCODE_TASK *>(pvCtx);
    if (pstTask == nullptr) return;
    CosLockGuard stGate(&pstTask->stGate);
    if (pstTask->bDetached) return;
    Medt_VStream_WriteNaluStream(pstTask->pstChannel, MEDT_SRC_ENCODE_TASK, ppucNal, puiNalLen, uiNalCnt, uiStamp,
                                 uiFrameType);
}
