// Cloud-storage client's public operations: init and destroy, the gate by
// the configuration store's cloud flags, events and their getters, and the
// hand-over of tasks, event posts and pictures to the channel.
//
// Threads: any caller thread. The init mark is atomic; init and destroy are
// serialised by one mutex. Events handed out belong to the caller.
#include <atomic>
#include <mutex>

#include "cos_log.h"
#include "mecf.h"
#include "mecs_chan.h"
#include "mecs_int.h"

namespace {

// Set and cleared only under g_lifeMutex. A repeated Mecs_Init or Mecs_Destroy sees the mark
// already in that state and returns COS_OK without doing the work again.
std::atomic<uint8_t> g_init{0};
std::mutex g_lifeMutex;

// One static table is handed to the configuration store. Each call stores Mecs_SetUpdateSecret
// into it again, so Init and Destroy pass the same object to Mecf_SetExtFuncs and
// Mecf_ClearExtFuncs.
stru_MECF_EXT_FUNCS &Neighbours() {
    static stru_MECF_EXT_FUNCS f;
    f.Mecs_SetUpdateSecret.store(&Mecs_SetUpdateSecret);
    return f;
}

}  // namespace

// Init only registers the table with the configuration store. The channel and resource manager are
// started later, on first use, through Mecs_ChanStart or Mecs_ResStart.
uint32_t Mecs_Init() {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    if (g_init.load() != 0) return COS_OK;
    Mecf_SetExtFuncs(&Neighbours());
    g_init.store(1, std::memory_order_release);
    COS_LOG_INFO(MECS_LOGSTR, "mecs init ok");
    return COS_OK;
}

uint32_t Mecs_Destroy() {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    if (g_init.load() == 0) return COS_OK;
    // The mark is cleared first, then the table is withdrawn. The channel is stopped before the
    // resource manager because Mecs_ChanStart starts the resource manager and takes its URIs from
    // it.
    g_init.store(0, std::memory_order_release);
    Mecf_ClearExtFuncs(&Neighbours());
    Mecs_ChanStop();
    Mecs_ResStop();
    return COS_OK;
}

// Returns 1 only when the owner's service cloud flag is read successfully and is non-zero, and the
// module supports cloud. A failed read counts as no support; for example, flag 1 with an
// unsupported module gives 0.
uint32_t Mecs_IsCloudSupport(uint32_t uiModuleId) {
    uint32_t flag = 0;
    if (Mecf_ParamGet_ServiceCloudFlag(MECF_KEYID_OWNER, &flag) != COS_OK || flag == 0) return 0;
    return Mecf_ModuleIsSupportCloud(uiModuleId) != 0 ? 1 : 0;
}

MECS_TASK Mecs_TaskOpen(uint32_t uiModuleId, uint32_t uiCam, uint32_t uiType, uint32_t uiSliceSize,
                        PFUN_MECS_GET_EVENTLIST pfunGetEventList, void *pvArg) {
    // An unsupported module is refused with nullptr before Mecs_ChanStart, so it never starts the
    // channel thread.
    if (Mecs_IsCloudSupport(uiModuleId) == 0) return nullptr;
    if (Mecs_ChanStart() != COS_OK) return nullptr;
    return Mecs_ChanTaskOpen(uiCam, uiType, uiSliceSize, pfunGetEventList, pvArg);
}

uint32_t Mecs_TaskCloseAsync(MECS_TASK hTask) { return Mecs_ChanTaskCloseAsync(hTask); }
uint32_t Mecs_TaskAddBuf(MECS_TASK hTask, uint32_t uiKind, const uint8_t *pucData, uint32_t uiLen) {
    return Mecs_ChanTaskAddBuf(hTask, uiKind, pucData, uiLen);
}
uint32_t Mecs_TaskFillData(MECS_TASK hTask, uint32_t uiLen) { return Mecs_ChanTaskFillData(hTask, uiLen); }
// Busy means the count of slices queued but not yet confirmed sent. It is 0 for a handle that
// fails the task check.
uint32_t Mecs_TaskIsBusy(MECS_TASK hTask) { return Mecs_ChanTaskSliceCount(hTask); }
uint32_t Mecs_TaskSendSliceInfo(MECS_TASK hTask, ITRD_JSON *pstSliceInfo) {
    return Mecs_ChanSendSliceInfo(hTask, pstSliceInfo);
}

// Event posts skip the cloud gate and only need the channel, which starts here if it is not
// running; a failed start gives COS_ERR.
uint32_t Mecs_UploadEvent(const char *pucEventInfo, uint32_t uiLen) {
    if (Mecs_ChanStart() != COS_OK) return COS_ERR;
    return Mecs_ChanUploadEvent(pucEventInfo, uiLen);
}
uint32_t Mecs_UpdateEvent(const char *pucEventInfo, uint32_t uiLen) {
    if (Mecs_ChanStart() != COS_OK) return COS_ERR;
    return Mecs_ChanUpdateEvent(pucEventInfo, uiLen);
}
uint32_t Mecs_DelEvent(const char *pucCloudEid) {
    if (Mecs_ChanStart() != COS_OK) return COS_ERR;
    return Mecs_ChanDelEvent(pucCloudEid);
}
uint32_t Mecs_UpdateEventEx(const char *pucEventInfo, uint32_t uiLen, PFUN_MECS_POST_DONE pfunDone, void *pvArg) {
    if (Mecs_ChanStart() != COS_OK) return COS_ERR;
    return Mecs_ChanUpdateEventEx(pucEventInfo, uiLen, pfunDone, pvArg);
}
uint32_t Mecs_DelEventEx(const char *pucCloudEid, PFUN_MECS_POST_DONE pfunDone, void *pvArg) {
    if (Mecs_ChanStart() != COS_OK) return COS_ERR;
    return Mecs_ChanDelEventEx(pucCloudEid, pfunDone, pvArg);
}

// Identical to Mecs_SendEx with no completion callback or argument.
uint32_t Mecs_SendExtUri(uint32_t uiModuleId, MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen) {
    return Mecs_SendEx(uiModuleId, hEvent, pucBuf, uiLen, nullptr, nullptr);
}
uint32_t Mecs_SendEx(uint32_t uiModuleId, MECS_EVENT hEvent, const uint8_t *pucBuf, uint32_t uiLen,
                     PFUN_MECS_EXT_DONE pfunDone, void *pvArg) {
    if (Mecs_IsCloudSupport(uiModuleId) == 0) return COS_ERR;
    if (Mecs_ChanStart() != COS_OK) return COS_ERR;
    return Mecs_ChanSendEx(hEvent, pucBuf, uiLen, pfunDone, pvArg);
}

// Events need the resource manager but not the channel, so allocation starts only the former.
MECS_EVENT Mecs_AllocEvent(uint32_t uiModuleId, uint32_t uiEventType) {
    if (Mecs_IsCloudSupport(uiModuleId) == 0) return nullptr;
    if (Mecs_ResStart() != COS_OK) return nullptr;
    return Mecs_ResAllocEvent(uiEventType);
}

const char *Mecs_EventGetEid(MECS_EVENT hEvent) { return Mecs_ResGetEid(hEvent); }
const char *Mecs_EventGetFileName(MECS_EVENT hEvent) { return Mecs_ResGetFileName(hEvent); }
uint32_t Mecs_EventGetStoreType(MECS_EVENT hEvent) { return Mecs_ResGetStoreType(hEvent); }

// Makes sure the resource manager runs, then only marks the secret for update. This is the
// function that Neighbours places in the configuration store's table.
uint32_t Mecs_SetUpdateSecret() {
    if (Mecs_ResStart() != COS_OK) return COS_ERR;
    Mecs_ResMarkSecretUpdate();
    return COS_OK;
}
