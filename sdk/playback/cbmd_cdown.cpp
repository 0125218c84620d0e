// The cloud download hub: life cycle of its parts, the hub mutex, the block
// thread that makes every blocking step of the parts, the non-blocking step
// the player thread runs on each pass, and the entry operations.
//
// Owns: one static hub record. The hub mutex is made at the first init and
// kept for the process: the player thread keeps calling the non-blocking
// step while the media module tears the hub down, and the parts take this
// mutex to look at their tasks, so it must never be a deleted one.
//
// Threads: callers of the entry operations (any thread), the player thread
// "Cbmd_Player_Task" (non-blocking step) and the block thread of the same
// name (blocking step), started lazily by the first entry that needs it and
// stopped by Cbmd_CDown_Destory. The run flag and the init flag are atomics;
// the thread start is serialised by the hub mutex.
#include <atomic>

#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_log.h"
#include "cos_thread.h"
#include "cos_types.h"

namespace {

constexpr const char *kThreadName = "Cbmd_Player_Task";  // as the player thread
constexpr uint32_t kAlivePasses = 2001;                   // an "alive" line every 2002 passes
constexpr uint32_t kBusyUnits = 100;                      // a pass that blocked or finished a task
constexpr uint32_t kIdleLevelMax = 10;                    // idle sleep grows to 100 ms

struct stru_CBMD_CDOWN_HUB {
    std::atomic<uint8_t> ucInitFlag{0};
    std::atomic<uint8_t> ucThreadRun{0};
    std::atomic<uint8_t> ucMutexMade{0};
    stru_COS_MUTEX hMutex{};
    COS_THREAD hThread = nullptr;  // under hMutex
};

stru_CBMD_CDOWN_HUB g_stHub;

void StopThread() {
    COS_THREAD h = nullptr;
    {
        CosLockGuard lock(&g_stHub.hMutex);
        if (g_stHub.ucThreadRun.load() != 1) return;
        g_stHub.ucThreadRun.store(0);
        h = g_stHub.hThread;
        g_stHub.hThread = nullptr;
    }
    // Outside the mutex: the body's parts take it.
    if (h != nullptr) Cos_ThreadDelete(h);
}

}  // namespace

uint32_t Cbmd_CDown_Init() {
    if (g_stHub.ucInitFlag.load() != 0) {
        COS_LOG_ERR(CBMD_CDOWN_LOGSTR, "have init");
        return COS_OK;
    }
    if (g_stHub.ucMutexMade.load() == 0) {
        const uint32_t ret = Cos_MutexCreate(&g_stHub.hMutex);
        if (ret != COS_OK) {
            COS_LOG_CALLERR(CBMD_CDOWN_LOGSTR, "Cos_MutexCreate", ret);
            return COS_ERR;
        }
        g_stHub.ucMutexMade.store(1);
    }
    Cbmd_CDown_FileListInit();
    Cbmd_CDown_FileIconInit();
    Cbmd_CDown_PlayInit();
    Cbmd_CDown_CacheInit();
    Cbmd_CDown_ListGroupInit();
    Cbmd_CDown_DelInit();
    g_stHub.ucInitFlag.store(1);
    COS_LOG_INFO(CBMD_CDOWN_LOGSTR, "init ok");
    return COS_OK;
}

uint32_t Cbmd_CDown_Destory() {
    if (g_stHub.ucInitFlag.load() == 0) {
        COS_LOG_ERR(CBMD_CDOWN_LOGSTR, "not init");
        return COS_OK;
    }
    StopThread();
    Cbmd_CDown_FileListDestory();
    Cbmd_CDown_FileIconDestory();
    Cbmd_CDown_PlayDestory();
    Cbmd_CDown_CacheDestory();
    Cbmd_CDown_ListGroupDestory();
    Cbmd_CDown_DelDestory();
    g_stHub.ucInitFlag.store(0);
    COS_LOG_INFO(CBMD_CDOWN_LOGSTR, "destory ok");
    return COS_OK;
}

uint32_t Cbmd_CDown_Lock() {
    if (g_stHub.ucMutexMade.load() == 0) return COS_ERR;
    return Cos_MutexLock(&g_stHub.hMutex);
}

uint32_t Cbmd_CDown_UnLock() {
    if (g_stHub.ucMutexMade.load() == 0) return COS_ERR;
    return Cos_MutexUnLock(&g_stHub.hMutex);
}

uint32_t Cbmd_CDown_BlockThreadRuns() { return g_stHub.ucThreadRun.load(); }

uint32_t Cbmd_CDown_CreateBlockThread() {
    if (g_stHub.ucInitFlag.load() == 0) return COS_ERR;
    uint32_t uiRet = COS_OK;
    {
        CosLockGuard lock(&g_stHub.hMutex);
        if (g_stHub.ucThreadRun.load() == 1) return COS_OK;
        g_stHub.ucThreadRun.store(1);
        uiRet = Cos_ThreadCreate(kThreadName, EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT,
                                 Cbmd_CDown_BlockThread, nullptr, nullptr, &g_stHub.hThread);
        if (uiRet != COS_OK) {
            g_stHub.ucThreadRun.store(0);
            g_stHub.hThread = nullptr;
            COS_LOG_WARN(CBMD_CDOWN_LOGSTR, "create thread fail");
        }
    }
    COS_LOG_INFO(CBMD_CDOWN_LOGSTR, "create thread");
    return uiRet;
}

void Cbmd_CDown_BlockWait(uint32_t uiWork, uint32_t *puiIdle, uint32_t *puiTimeOutMs, uint32_t *puiSleepMs) {
    if (uiWork >= kBusyUnits) {
        *puiIdle = 1;
        *puiTimeOutMs = 40;
        *puiSleepMs = 1;
    } else if (uiWork > 0) {
        *puiIdle = 1;
        *puiTimeOutMs = 400;
        *puiSleepMs = 10;
    } else {
        if (*puiIdle < kIdleLevelMax) ++*puiIdle;
        *puiTimeOutMs = *puiIdle * 100;
        *puiSleepMs = *puiIdle * 10;
    }
}

uint32_t Cbmd_CDown_BlockThread(void *) {
    COS_LOG_INFO(CBMD_CDOWN_LOGSTR, "in thread");
    uint32_t uiPasses = 0;
    uint32_t uiIdle = 1;
    while (g_stHub.ucThreadRun.load() == 1) {
        if (uiPasses < kAlivePasses) {
            ++uiPasses;
        } else {
            COS_LOG_INFO(CBMD_CDOWN_LOGSTR, "alive");
            uiPasses = 0;
        }
        const uint32_t uiWork = Cbmd_CDown_BlockProcess();
        uint32_t uiTimeOut = 0;
        uint32_t uiSleep = 0;
        Cbmd_CDown_BlockWait(uiWork, &uiIdle, &uiTimeOut, &uiSleep);
        Cos_WorkModuleWait(1, uiTimeOut, uiSleep);
    }
    COS_LOG_INFO(CBMD_CDOWN_LOGSTR, "out thread");
    return COS_OK;
}

uint32_t Cbmd_CDown_BlockProcess() {
    if (Cbmd_CDown_CacheBlockProcess() != 0) return 1;
    // The lists have no blocking work.
    return Cbmd_CDown_FileIconBlockProcess() + Cbmd_CDown_PlayBlockProcess() + Cbmt_CloudVa_Block() +
           Cbmd_CDown_DelBlockProcess();
}

uint32_t Cbmd_CDown_UnBlockProcess(uint32_t uiTick) {
    if (Cbmd_CDown_CacheUnBlockProcess() != 0) return 1;
    return Cbmd_CDown_FileListUnBlockProcess(uiTick) + Cbmd_CDown_FileIconUnBlockProcess(uiTick) +
           Cbmd_CDown_PlayUnBlockProcess(uiTick) + Cbmt_CloudVa_UnBlock(uiTick) +
           Cbmd_CDown_ListGroupUnBlockProcess(uiTick);
}

// ------------------------------------------------------- entry operations

uint32_t Cbmd_CDown_SearchFileList(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId, uint32_t uiPageIndex,
                                   uint32_t uiPageSize, const char *pucDay, uint32_t uiStatus,
                                   uint64_t *plluReqId) {
    return Cbmd_CDown_SearchFileListProcess(llidPeerCid, uiFileType, iCamId, uiPageIndex, uiPageSize, nullptr, pucDay,
                                            uiStatus, plluReqId);
}

uint32_t Cbmd_CDown_SearchListGroup(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId, uint32_t uiNumPerDay,
                                    uint32_t uiStatus, uint64_t *plluReqId) {
    return Cbmd_CDown_SearchFileInfoListGroup(llidPeerCid, uiFileType, iCamId, uiNumPerDay, uiStatus, plluReqId);
}

uint32_t Cbmd_CDown_DelOneDay(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay, uint64_t *plluReqId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_DelOneDayProcess(llidPeerCid, uiFileType, pucDay, plluReqId);
}

uint32_t Cbmd_CDown_DelEid(uint64_t llidPeerCid, const stru_CBMD_DEL_EID *pstDelEid, uint32_t uiDelNum,
                           uint64_t *plluReqId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_DelEidProcess(llidPeerCid, pstDelEid, uiDelNum, plluReqId);
}

uint32_t Cbmd_CDown_StartPlay(const char *pucEid, uint64_t llidPeerCid, uint32_t uiMangeId, const char *pucDay,
                              uint32_t uiFileType, PFUN_CBMD_CDOWN_STATE pfunState) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_PlayStart(pucEid, llidPeerCid, uiMangeId, pucDay, uiFileType, pfunState);
}

uint32_t Cbmd_CDown_CloudRequest(const char *pucEid, uint64_t llidPeerCid, uint32_t uiUserValue, const char *pucDay,
                                 PFUN_CBMT_STATUS pfunStatus, PFUN_CBMT_MEDIA pfunMedia, uint32_t *puiRoadId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmt_Cloud_Request(pucEid, llidPeerCid, uiUserValue, pucDay, pfunStatus, pfunMedia, puiRoadId);
}

uint32_t Cbmd_CDown_GetFileIcon(uint64_t llidPeerCid, const char *pucEid, uint8_t ucVersion, uint64_t *plluReqId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_GetFileIconProcess(llidPeerCid, pucEid, ucVersion, plluReqId);
}

uint32_t Cbmd_CDown_DelAllCache(uint64_t llidPeerCid, uint64_t *plluReqId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_DelAllCacheProcess(llidPeerCid, plluReqId);
}

uint32_t Cbmd_CDown_CancleDelCache(uint64_t lluReqId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_CancleDelCacheProcess(lluReqId);
}

uint32_t Cbmd_CDown_GetCacheSize(uint64_t llidPeerCid, uint64_t *plluReqId) {
    Cbmd_CDown_CreateBlockThread();
    return Cbmd_CDown_GetCacheSizeProcess(llidPeerCid, plluReqId);
}
