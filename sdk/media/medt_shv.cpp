// Short-video reader (contract: medt_shv.h).
#include "medt_shv.h"

#include <atomic>
#include <cstring>
#include <new>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "medt_hook.h"
#include "medt_int.h"
#include "medt_vencode.h"
#include "medt_vraw.h"
#include "medt_vstream.h"

namespace {

// Every live record carries this byte in ucMagic, and HandleValid and LockForOutput reject any
// pointer whose byte differs.
constexpr uint8_t kMagic = '@';
// uiOutState is kStateWaiting only while EncodeNewest has an encode or an asynchronous wait in
// progress. LockForOutput drops output in any other state, so kStateCreated means output arriving
// now is discarded.
constexpr uint32_t kStateCreated = 1;
constexpr uint32_t kStateWaiting = 2;
// One condition wait, used both by WaitOutput and by DestroyReadHandle's polling for calls still
// inside.
constexpr uint32_t kWaitStepMs = 10;
constexpr uint32_t kWaitSteps = 50;        // asynchronous output is waited for at most 500 ms

}  // namespace

// One record per camera and stream pair stays on the module list across create and destroy cycles.
// Fields marked mutex are touched only under stMutex, because the encoder's callbacks reach them
// from another thread.
struct stru_MEDT_SHV_HANDLE {
    uint8_t ucMagic = 0;
    // Nonzero while the record is handed out; it is atomic so HandleValid can read it without the
    // mutex. Destroy clears it under the mutex, and TakeRecord can then reuse the record.
    std::atomic<uint8_t> ucUsed{0};
    uint8_t ucFrameType = 0;                // mutex
    // Output buffer size from SetCapacity; a value of 0 makes LockForOutput drop all output.
    uint32_t uiCap = 0;                     // mutex
    // Nonzero means a published frame. WaitOutput polls it, and EncodeNewest clears it before each
    // encode.
    uint32_t uiOutLen = 0;                  // mutex
    uint32_t uiOutStamp = 0;                // mutex
    // Allocated lazily by LockForOutput and freed only by SetCapacity on a size change or by
    // Medt_ShvR_Destroy.
    uint8_t *pucOut = nullptr;              // mutex
    int32_t iCamera = 0;
    int32_t iStream = 0;
    // Create sets it to 1 and each encode passes a copy of it to the hook; a positive hook result
    // resets it to 0.
    uint32_t uiIFrame = 0;                  // caller thread
    uint32_t uiOutState = 0;                // mutex
    void *hEncoder = nullptr;
    stru_MEDT_VRAW_RHANDLE *pstRawHandle = nullptr;
    stru_MEDT_VREAD_HANDLE *pstVReadHandle = nullptr;
    // Set by destroy for the span of teardown. While it is set, EnterCall refuses new calls and
    // WaitOutput gives up.
    uint8_t ucClosing = 0;                  // mutex
    // Counts GetOneFrame and SetFrameUsed calls between EnterCall and LeaveCall; destroy waits
    // until it reaches 0.
    uint32_t uiBusy = 0;                    // mutex: calls inside
    stru_COS_MUTEX stMutex{};
    stru_COS_COND stCond{};
    // Points at the record itself while it lives and is zeroed just before the free, so a stale
    // pointer fails the self check.
    stru_MEDT_SHV_HANDLE *pstSelf = nullptr;
    stru_COS_LIST_NODE stNode{};
};

namespace {

// Module state: a lock over the list of records, plus an init flag that is read without the lock.
struct stru_SHV_MNG {
    std::atomic<uint8_t> ucInit{0};
    stru_COS_MUTEX stLock{};
    stru_COS_LIST stList{};
};
stru_SHV_MNG g_stShv;

// A record that was destroyed but not yet freed passes the pointer, self and magic checks and
// fails only on ucUsed.
inline bool HandleValid(const stru_MEDT_SHV_HANDLE *pstHandle) {
    return pstHandle != nullptr && pstHandle->pstSelf == pstHandle && pstHandle->ucMagic == kMagic &&
           pstHandle->ucUsed.load() != 0;
}

// Mutex held: sizes the output buffer for the description.
void SetCapacity(stru_MEDT_SHV_HANDLE *pstHandle, const struct_MEDT_VIDEO_DES &stDes) {
    // The product is taken in 64 bits so wide descriptions do not wrap; for example, 640x480 gives
    // 640*480*2/3 = 204800 bytes.
    uint64_t ullCap = static_cast<uint64_t>(stDes.uiWidth) * stDes.uiHeight * 2 / 3;
    // A size beyond 32 bits becomes 0, which LockForOutput treats as no buffer, so all output is
    // dropped.
    uint32_t uiCap = ullCap > UINT32_MAX ? 0 : static_cast<uint32_t>(ullCap);
    // The same size keeps the existing buffer. Otherwise the old buffer is freed, and the next
    // accepted output allocates one at the new size.
    if (uiCap == pstHandle->uiCap) return;
    COS_FREE(pstHandle->pucOut);
    pstHandle->pucOut = nullptr;
    pstHandle->uiCap = uiCap;
}

// The output buffer is resized before the encoder is rebuilt, so callbacks from the new encoder
// copy into matching capacity; the handle is passed as the callbacks' context.
void *MakeEncoder(stru_MEDT_SHV_HANDLE *pstHandle, void *hOld) {
    struct_MEDT_VIDEO_DES stDes{};
    // If the description cannot be read, the old encoder is closed and the handle is left with
    // none. EncodeNewest then releases pictures without encoding them.
    if (Medt_Vraw_GetInfo(pstHandle->iCamera, pstHandle->iStream, &stDes) != COS_OK) {
        Medt_VEncode_Close(hOld);
        return nullptr;
    }
    {
        CosLockGuard stGuard(&pstHandle->stMutex);
        SetCapacity(pstHandle, stDes);
    }
    return Medt_VEncode_Remake(hOld, stDes, Medt_Shv_AsycSendBitStream, Medt_Shv_AsycSendNalu, pstHandle);
}

// Lock held: an unused record of the camera and stream, or a new one.
stru_MEDT_SHV_HANDLE *TakeRecord(int32_t iCamera, int32_t iStream) {
    stru_COS_LIST_ITER stIter{};
    for (auto *pstHandle = static_cast<stru_MEDT_SHV_HANDLE *>(Cos_ListLoopHead(&g_stShv.stList, &stIter));
         pstHandle != nullptr;
         pstHandle = static_cast<stru_MEDT_SHV_HANDLE *>(Cos_ListLoopNext(&g_stShv.stList, &stIter))) {
        // A record freed by destroy for the same camera and stream comes back with its mutex,
        // condition and output buffer still in place.
        if (pstHandle->ucUsed.load() == 0 && pstHandle->iCamera == iCamera && pstHandle->iStream == iStream) {
            return pstHandle;
        }
    }
    void *pvMem = COS_MALLOCCLR(sizeof(stru_MEDT_SHV_HANDLE));
    if (pvMem == nullptr) return nullptr;
    // Placement new runs the member initialisers inside the zeroed allocation.
    auto *pstHandle = new (pvMem) stru_MEDT_SHV_HANDLE{};
    uint32_t uiRet = COS_OK;
    if (!Medt_CreateMutexes(MEDT_SHV_LOGSTR, {&pstHandle->stMutex})) {
        uiRet = COS_ERR;
    } else if ((uiRet = Cos_CondCreate(&pstHandle->stCond)) != COS_OK) {
        COS_LOG_CALLERR(MEDT_SHV_LOGSTR, "Cos_CondCreate", uiRet);
        Cos_MutexDelete(&pstHandle->stMutex);
    }
    if (uiRet != COS_OK) {
        pstHandle->~stru_MEDT_SHV_HANDLE();
        COS_FREE(pvMem);
        return nullptr;
    }
    pstHandle->iCamera = iCamera;
    pstHandle->iStream = iStream;
    // Magic and self link are set before the record joins the list; ucUsed stays 0 and the caller
    // sets it.
    pstHandle->ucMagic = kMagic;
    pstHandle->pstSelf = pstHandle;
    Cos_list_NodeInit(&pstHandle->stNode, pstHandle);
    Cos_List_NodeAddTail(&g_stShv.stList, &pstHandle->stNode);
    return pstHandle;
}

// A call inside the handle; false when the handle is going away.
bool EnterCall(stru_MEDT_SHV_HANDLE *pstHandle) {
    CosLockGuard stGuard(&pstHandle->stMutex);
    // The check and the increment share one lock. Once destroy sets ucClosing under the same
    // mutex, no new call can enter and uiBusy can only fall.
    if (pstHandle->ucUsed.load() == 0 || pstHandle->ucClosing != 0) return false;
    pstHandle->uiBusy++;
    return true;
}

void LeaveCall(stru_MEDT_SHV_HANDLE *pstHandle) {
    {
        CosLockGuard stGuard(&pstHandle->stMutex);
        pstHandle->uiBusy--;
    }
    // Wakes a destroy that is waiting for uiBusy to reach 0.
    Cos_CondBroadcast(&pstHandle->stCond);
}

// Waits for the encoder's output: 0 with the frame, 1 when the handle is
// being destroyed; no output within the wait is length 0.
uint32_t WaitOutput(stru_MEDT_SHV_HANDLE *pstHandle, uint8_t **ppucData, uint32_t *puiLen, uint32_t *puiStamp,
                    uint32_t *puiFrameType) {
    // Each round checks under the mutex, then waits one step on the condition without holding the
    // mutex.
    for (uint32_t uiStep = 0; uiStep < kWaitSteps; uiStep++) {
        {
            CosLockGuard stGuard(&pstHandle->stMutex);
            if (pstHandle->uiOutLen != 0 || pstHandle->ucClosing != 0) break;
        }
        // A signal between the look and the wait costs at most one step.
        Cos_CondTimedWait(&pstHandle->stCond, kWaitStepMs);
    }
    CosLockGuard stGuard(&pstHandle->stMutex);
    // From here on late output is dropped whether or not a frame arrived, so the buffer handed out
    // stays stable until the caller's next call.
    pstHandle->uiOutState = kStateCreated;
    if (pstHandle->ucClosing != 0) return COS_ERR;
    // A timeout with no output leaves the caller's length at 0 and still returns success.
    if (pstHandle->uiOutLen != 0) {
        *ppucData = pstHandle->pucOut;
        *puiLen = pstHandle->uiOutLen;
        if (puiStamp != nullptr) *puiStamp = pstHandle->uiOutStamp;
        if (puiFrameType != nullptr) *puiFrameType = pstHandle->ucFrameType;
    }
    return COS_OK;
}

uint32_t EncodeNewest(stru_MEDT_SHV_HANDLE *pstHandle, uint8_t **ppucData, uint32_t *puiLen, uint32_t *puiStamp,
                      uint32_t *puiFrameType, uint32_t *puiChanged) {
    uint8_t *pucPicture = nullptr;
    uint32_t uiStamp = 0;
    uint32_t uiRet = Medt_VRaw_ReadOneData(pstHandle->pstRawHandle, &pucPicture, &uiStamp, puiChanged);
    if (pucPicture == nullptr) {
        // With no picture but a changed description, the encoder and buffer are rebuilt now; a
        // failed rebuild leaves hEncoder null.
        if (*puiChanged != 0) pstHandle->hEncoder = MakeEncoder(pstHandle, pstHandle->hEncoder);
        return uiRet;
    }
    PFUN_MEDT_ENCODE_FRAME pfunEncode = Medt_Get_FunTable()->pfunEncodeFrame.load();
    if (pfunEncode == nullptr || pstHandle->hEncoder == nullptr) {
        // The picture is still marked used, so the raw reader is not left holding it, and the call
        // reports success with no frame.
        Medt_VRaw_SetFrameUsed(pstHandle->pstRawHandle);
        return COS_OK;
    }
    {
        // Waiting before the encode: its output may come before it returns.
        CosLockGuard stGuard(&pstHandle->stMutex);
        // Opening the waiting state before the hook lets a callback fired from inside the hook be
        // accepted.
        pstHandle->uiOutLen = 0;
        pstHandle->uiOutState = kStateWaiting;
    }
    // The hook may rewrite this local copy, and on a synchronous frame its low byte is reported as
    // the frame type, so 0x0101 reports 0x01.
    uint32_t uiIFrame = pstHandle->uiIFrame;
    uint8_t *pucOut = nullptr;
    uint32_t uiOutLen = 0;
    int32_t iRet = pfunEncode(pstHandle->hEncoder, &uiIFrame, pucPicture, uiStamp, &pucOut, &uiOutLen);
    if (iRet > 0) pstHandle->uiIFrame = 0;
    // Synchronous results close the waiting window at once; only the asynchronous case keeps it
    // open into WaitOutput.
    if (iRet != MEDT_ENCODE_ASYNC) {
        CosLockGuard stGuard(&pstHandle->stMutex);
        pstHandle->uiOutState = kStateCreated;
    }
    uiRet = COS_OK;
    if (iRet < 0) {
        uiRet = COS_ERR;
    } else if (iRet == MEDT_ENCODE_ASYNC) {
        uiRet = WaitOutput(pstHandle, ppucData, puiLen, puiStamp, puiFrameType);
    } else if (iRet > 0 && pucOut != nullptr) {
        *ppucData = pucOut;
        *puiLen = uiOutLen;
        if (puiStamp != nullptr) *puiStamp = uiStamp;
        if (puiFrameType != nullptr) *puiFrameType = uiIFrame & 0xFF;
    }
    // The raw picture is released on every path that got one, the error path included.
    Medt_VRaw_SetFrameUsed(pstHandle->pstRawHandle);
    return uiRet;
}

// The handle for a late callback, locked, or NULL when output is to be
// dropped.
stru_MEDT_SHV_HANDLE *LockForOutput(void *pvCtx) {
    auto *pstHandle = static_cast<stru_MEDT_SHV_HANDLE *>(pvCtx);
    // A context that is not a live record returns before any lock is touched.
    if (pstHandle == nullptr || pstHandle->pstSelf != pstHandle || pstHandle->ucMagic != kMagic) return nullptr;
    // On success the mutex stays locked, and the caller must unlock it either directly or through
    // PublishOutput.
    Cos_MutexLock(&pstHandle->stMutex);
    // Only a waiting call takes output: once handed out, the buffer is the
    // caller's until its next call.
    if (pstHandle->ucUsed.load() == 0 || pstHandle->ucClosing != 0 || pstHandle->uiCap == 0 ||
        pstHandle->uiOutState != kStateWaiting) {
        Cos_MutexUnLock(&pstHandle->stMutex);
        return nullptr;
    }
    // The first accepted output allocates the buffer at the current capacity; if the allocation
    // fails, that output is dropped.
    if (pstHandle->pucOut == nullptr) pstHandle->pucOut = static_cast<uint8_t *>(COS_MALLOC(pstHandle->uiCap));
    if (pstHandle->pucOut == nullptr) {
        Cos_MutexUnLock(&pstHandle->stMutex);
        return nullptr;
    }
    return pstHandle;
}

void PublishOutput(stru_MEDT_SHV_HANDLE *pstHandle, uint32_t uiLen, uint32_t uiStamp, uint32_t uiFrameType) {
    // The fields are written with the mutex still held, then the unlock and broadcast wake
    // WaitOutput.
    pstHandle->uiOutLen = uiLen;
    pstHandle->uiOutStamp = uiStamp;
    pstHandle->ucFrameType = static_cast<uint8_t>(uiFrameType);
    Cos_MutexUnLock(&pstHandle->stMutex);
    Cos_CondBroadcast(&pstHandle->stCond);
}

}  // namespace

uint32_t Medt_ShvR_Init() {
    // A second init is a no-op that returns success.
    if (g_stShv.ucInit.load() != 0) return COS_OK;
    if (!Medt_CreateMutexes(MEDT_SHV_LOGSTR, {&g_stShv.stLock})) return COS_ERR;
    g_stShv.stList = stru_COS_LIST{};
    g_stShv.ucInit.store(1);
    COS_LOG_INFO(MEDT_SHV_LOGSTR, "short video init ok ");
    return COS_OK;
}

uint32_t Medt_ShvR_Destroy() {
    if (g_stShv.ucInit.load() == 0) return COS_OK;
    {
        CosLockGuard stGuard(&g_stShv.stLock);
        stru_COS_LIST_ITER stIter{};
        for (auto *pstHandle = static_cast<stru_MEDT_SHV_HANDLE *>(Cos_ListLoopHead(&g_stShv.stList, &stIter));
             pstHandle != nullptr;
             pstHandle = static_cast<stru_MEDT_SHV_HANDLE *>(Cos_ListLoopNext(&g_stShv.stList, &stIter))) {
            // Records in use are torn down under the module lock, so a concurrent create cannot
            // take a record midway.
            if (pstHandle->ucUsed.load() != 0) Medt_Shv_DestroyReadHandle(pstHandle);
        }
    }
    // Cleared before the frees, so creates fail from here on.
    g_stShv.ucInit.store(0);
    while (auto *pstHandle = static_cast<stru_MEDT_SHV_HANDLE *>(Cos_list_NodeTakeHead(&g_stShv.stList))) {
        COS_FREE(pstHandle->pucOut);
        Cos_CondDelete(&pstHandle->stCond);
        Cos_MutexDelete(&pstHandle->stMutex);
        // The self link is cleared before the storage goes.
        pstHandle->pstSelf = nullptr;
        pstHandle->~stru_MEDT_SHV_HANDLE();
        COS_FREE(pstHandle);
    }
    Cos_MutexDelete(&g_stShv.stLock);
    COS_LOG_INFO(MEDT_SHV_LOGSTR, "short video destroyed ok ");
    return COS_OK;
}

stru_MEDT_SHV_HANDLE *Medt_Shv_CreateRHandle(int32_t iCamera, int32_t iStream) {
    if (g_stShv.ucInit.load() == 0) return nullptr;
    stru_MEDT_VRAW_RHANDLE *pstRaw = nullptr;
    stru_MEDT_VREAD_HANDLE *pstVRead = nullptr;
    // With an encoder-create hook, a newest-picture raw reader is tried first. Without the hook,
    // or if that reader fails, a type-2 stream reader is used instead, so at most one of the two
    // is set.
    if (Medt_Get_FunTable()->pfunEncoderCreate.load() != nullptr) {
        pstRaw = Medt_VRaw_CreatRHandle(iCamera, iStream, MEDT_VRAW_READ_NEWEST);
    }
    if (pstRaw == nullptr) pstVRead = Medt_VStream_CreateReadHandle(iCamera, iStream, 2);
    if (pstRaw == nullptr && pstVRead == nullptr) {
        COS_LOG_INFO(MEDT_SHV_LOGSTR, "creat read handle err ");
        return nullptr;
    }
    stru_MEDT_SHV_HANDLE *pstHandle = nullptr;
    {
        CosLockGuard stGuard(&g_stShv.stLock);
        pstHandle = TakeRecord(iCamera, iStream);
        if (pstHandle != nullptr) {
            pstHandle->pstRawHandle = pstRaw;
            pstHandle->pstVReadHandle = pstVRead;
            pstHandle->hEncoder = nullptr;
            // The handle mutex is taken inside the module lock. ucUsed is stored last, so the
            // handle becomes valid only when fully set up.
            CosLockGuard stGuardH(&pstHandle->stMutex);
            pstHandle->ucClosing = 0;
            pstHandle->uiOutLen = 0;
            pstHandle->uiOutState = kStateCreated;
            pstHandle->uiIFrame = 1;
            pstHandle->ucUsed.store(1);
        }
    }
    if (pstHandle != nullptr && pstRaw != nullptr) {
        // The encoder exists only on the raw path and is built outside the module lock.
        pstHandle->hEncoder = MakeEncoder(pstHandle, nullptr);
        if (pstHandle->hEncoder == nullptr) COS_LOG_ERR(MEDT_SHV_LOGSTR, "short video creat encoder err ");
    }
    if (pstHandle == nullptr || (pstRaw != nullptr && pstHandle->hEncoder == nullptr)) {
        if (pstHandle != nullptr) {
            // A failed encoder build tears down through the normal destroy, which also deletes the
            // reader.
            Medt_Shv_DestroyReadHandle(pstHandle);
        } else {
            Medt_VRaw_DeleteReadHandle(pstRaw);
            Medt_VStream_DeleteReadHandle(pstVRead);
        }
        return nullptr;
    }
    COS_LOG_INFO(MEDT_SHV_LOGSTR, "creat short video handle %p cameraid %d streamid %d uiReadHdFlag = %d",
                 static_cast<void *>(pstHandle), iCamera, iStream, pstVRead != nullptr ? 1 : 0);
    return pstHandle;
}

uint32_t Medt_Shv_DestroyReadHandle(stru_MEDT_SHV_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle)) return COS_ERR;
    {
        CosLockGuard stGuard(&pstHandle->stMutex);
        // A second concurrent destroy sees ucClosing and returns an error instead of tearing down
        // twice.
        if (pstHandle->ucClosing != 0) return COS_ERR;
        pstHandle->ucClosing = 1;
    }
    // Wake a caller waiting for output and wait until every call has left.
    for (;;) {
        // Broadcasting every round wakes a WaitOutput in progress; LeaveCall's broadcast in turn
        // wakes this loop.
        Cos_CondBroadcast(&pstHandle->stCond);
        {
            CosLockGuard stGuard(&pstHandle->stMutex);
            if (pstHandle->uiBusy == 0) break;
        }
        Cos_CondTimedWait(&pstHandle->stCond, kWaitStepMs);
    }
    // Readers are deleted only after uiBusy reaches 0, so no call is still using them.
    if (pstHandle->pstVReadHandle != nullptr) Medt_VStream_DeleteReadHandle(pstHandle->pstVReadHandle);
    if (pstHandle->pstRawHandle != nullptr) Medt_VRaw_DeleteReadHandle(pstHandle->pstRawHandle);
    pstHandle->pstVReadHandle = nullptr;
    pstHandle->pstRawHandle = nullptr;
    // After the close hook the encoder delivers nothing more.
    Medt_VEncode_Close(pstHandle->hEncoder);
    pstHandle->hEncoder = nullptr;
    {
        CosLockGuard stGuard(&pstHandle->stMutex);
        pstHandle->uiOutLen = 0;
        // ucClosing must return to 0 together with clearing ucUsed, or EnterCall would refuse
        // calls after TakeRecord reuses the record. The buffer stays allocated.
        pstHandle->ucUsed.store(0);
        pstHandle->ucClosing = 0;
    }
    COS_LOG_INFO(MEDT_SHV_LOGSTR, "short video handle[%p] delet ok ", static_cast<void *>(pstHandle));
    return COS_OK;
}

uint32_t Medt_Shv_GetFrameInf(stru_MEDT_SHV_HANDLE *pstHandle, struct_MEDT_VIDEO_DES *pstDes) {
    if (!HandleValid(pstHandle) || pstDes == nullptr) {
        COS_LOG_ERR(MEDT_SHV_LOGSTR, "input parameter is err ");
        return COS_ERR;
    }
    // The raw description is tried first, and the stream cache's description serves when it is
    // unavailable.
    if (Medt_Vraw_GetInfo(pstHandle->iCamera, pstHandle->iStream, pstDes) == COS_OK) return COS_OK;
    return Medt_VStream_GetStreamInfo(pstHandle->iCamera, pstHandle->iStream, pstDes);
}

uint32_t Medt_Shv_GetOneFrame(stru_MEDT_SHV_HANDLE *pstHandle, uint8_t **ppucData, uint32_t *puiLen,
                              uint32_t *puiStamp, uint32_t *puiFrameType, uint32_t *puiChanged) {
    // puiStamp and puiFrameType are optional; the other outputs are required.
    if (!HandleValid(pstHandle) || ppucData == nullptr || puiLen == nullptr || puiChanged == nullptr) {
        COS_LOG_ERR(MEDT_SHV_LOGSTR, "input parameter is err ");
        return COS_ERR;
    }
    *ppucData = nullptr;
    *puiLen = 0;
    *puiChanged = 0;
    // The outputs are cleared before EnterCall, so a refused call still leaves length 0.
    if (!EnterCall(pstHandle)) return COS_ERR;
    uint32_t uiRet;
    // A stream-reader handle hands out the cache's key-frame copy; a raw handle encodes the newest
    // picture.
    if (pstHandle->pstVReadHandle != nullptr) {
        uiRet = Medt_VStream_GetIFrameCopy(pstHandle->pstVReadHandle, ppucData, puiLen, puiStamp, puiFrameType,
                                           puiChanged);
    } else {
        uiRet = EncodeNewest(pstHandle, ppucData, puiLen, puiStamp, puiFrameType, puiChanged);
    }
    LeaveCall(pstHandle);
    return uiRet;
}

uint32_t Medt_Shv_SetFrameUsed(stru_MEDT_SHV_HANDLE *pstHandle) {
    if (!HandleValid(pstHandle)) return COS_ERR;
    // Raw-path handles release their picture inside GetOneFrame, so there is nothing to release
    // here.
    if (pstHandle->pstVReadHandle == nullptr) return COS_OK;
    if (!EnterCall(pstHandle)) return COS_ERR;
    uint32_t uiRet = Medt_VStream_SetIFrameCopyUsed(pstHandle->pstVReadHandle);
    LeaveCall(pstHandle);
    return uiRet;
}

void Medt_Shv_AsycSendBitStream(void *pvCtx, uint8_t *pucData, uint32_t uiLen, uint32_t uiStamp,
                                uint32_t uiFrameType) {
    // Empty output is ignored without touching the handle.
    if (pucData == nullptr || uiLen == 0) return;
    stru_MEDT_SHV_HANDLE *pstHandle = LockForOutput(pvCtx);
    if (pstHandle == nullptr) return;
    // A frame larger than the buffer is dropped, and the waiting caller then times out with length
    // 0.
    if (uiLen > pstHandle->uiCap) {
        Cos_MutexUnLock(&pstHandle->stMutex);
        return;
    }
    memcpy(pstHandle->pucOut, pucData, uiLen);
    PublishOutput(pstHandle, uiLen, uiStamp, uiFrameType);
}

void Medt_Shv_AsycSendNalu(void *pvCtx, uint8_t **ppucNal, uint32_t *puiNalLen, uint32_t uiNalCnt, uint32_t uiStamp,
                           uint32_t uiFrameType) {
    if (ppucNal == nullptr || puiNalLen == nullptr || uiNalCnt == 0) return;
    for (uint32_t i = 0; i < uiNalCnt; i++) {
        // Any null or empty unit rejects the whole call before the lock is taken.
        if (ppucNal[i] == nullptr || puiNalLen[i] == 0) return;
    }
    stru_MEDT_SHV_HANDLE *pstHandle = LockForOutput(pvCtx);
    if (pstHandle == nullptr) return;
    // Units are concatenated back to back, and the 64-bit offset keeps the sum from wrapping. With
    // capacity 204800, units of 20, 8 and 3000 bytes publish 3028 bytes; a running total past
    // capacity publishes nothing.
    uint64_t ullOff = 0;
    for (uint32_t i = 0; i < uiNalCnt; i++) {
        if (ullOff + puiNalLen[i] > pstHandle->uiCap) {
            Cos_MutexUnLock(&pstHandle->stMutex);
            return;
        }
        memcpy(pstHandle->pucOut + ullOff, ppucNal[i], puiNalLen[i]);
        ullOff += puiNalLen[i];
    }
    PublishOutput(pstHandle, static_cast<uint32_t>(ullOff), uiStamp, uiFrameType);
}
