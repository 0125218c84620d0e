// The player pool: 32 player records behind checked handles, the player
// thread "Cbmd_Player_Task", the reactions to the sources' state reports,
// the status messages to the object interface (module 3) and the close.
//
// Owns: the pool record; the player records (one per slot of a checked-
// handle table, allocated zeroed at a slot's first use and kept, with the
// table, for the life of the process, so that a late caller never touches
// memory given back to the system); each player's tracks, readers and sync
// record, freed by Cbmd_Player_Close.
//
// Threads and locks. The player thread runs the passes (the cloud
// download's non-blocking step, the stop counts, the closes and the steps
// of local MP4 play and record); the pass lock serialises a pass with a test
// that drives passes itself and with the destroy. The transport's event
// thread reports states, the consumer's thread reads. The pool lock guards
// the thread start and the players' start times; it is the pool's own
// mutex, not the media module's, because the media module starts the pool
// before its own init flag is up and stops it after the flag is down, when
// Cbmd_Lock refuses. No lock of the pool is held while the transport is
// called: the transport calls back into the pool with its peer lock held.
//
// Stops. A stop sets the stop count; each pass raises it, after 21 passes
// the player is marked to be closed and the next pass closes it. The close
// waits for every reference (cbmd_player_int.h) to go before it frees the
// tracks, then releases the handle.
#include <cstdlib>
#include <cstring>

#include "cbmd.h"
#include "cbmd_player_int.h"
#include "cos_handle.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "medt_playcache.h"
#include "mefc_mp4muxer.h"
#include "tras_stream.h"

namespace {

constexpr const char *kThreadName = "Cbmd_Player_Task";
constexpr uint32_t kIdleTimeoutMs = 1000;  // work-mode wait of an idle pass
constexpr uint32_t kIdleSleepMs = 300;
constexpr uint32_t kBusyTimeoutMs = 100;   // ... of a pass that did a little work
constexpr uint32_t kBusySleepMs = 10;
constexpr uint32_t kBusyUnits = 100;       // from this many units the next pass starts at once
constexpr uint32_t kTickPasses = 101;      // passes that reuse the cached tick
constexpr uint32_t kAliveMs = 120001;      // spacing of the "alive" line
constexpr uint32_t kStopSleepMs = 10;      // a stopping player's pass pauses this long
constexpr uint32_t kCloseWaitMs = 1;       // poll of the close while a reader is inside

struct stru_CBMD_PLAYER_POOL {
    std::atomic<uint8_t> ucInit{0};
    std::atomic<uint8_t> ucRunning{0};
    std::atomic<uint8_t> ucManual{0};
    uint8_t ucMade = 0;  // locks and table, made once (init thread)
    stru_COS_MUTEX stLock{};      // pool lock
    stru_COS_MUTEX stPassLock{};  // one pass at a time
    stru_COS_HANDLE_TABLE stTable{};
    std::atomic<stru_CBMD_PLAYER *> apstSlot[CBMD_PLAYER_SLOTS] = {};
    COS_THREAD hThread = nullptr;  // under the pool lock
};

stru_CBMD_PLAYER_POOL g_stPool;

void FreeRecord(void *pv) { free(pv); }

void *HandleValue(uint32_t h) { return reinterpret_cast<void *>(static_cast<uintptr_t>(h)); }

// Takes a reference on a slot's record when it is in use under that handle
// (any handle of the slot when uiPlayerId is 0) and not closing. The handle
// is read last: when it still matches, the close mark and state read before
// it belong to that use of the record, not to a later one.
stru_CBMD_PLAYER *Acquire(stru_CBMD_PLAYER *p, uint32_t uiPlayerId) {
    if (p == nullptr) return nullptr;
    p->uiRefs.fetch_add(1);
    const bool ok = p->ucClosing.load() == 0 && p->ucPlayerFsm.load() != EN_CBMD_PLAYER_FSM_FREE &&
                    (uiPlayerId == 0 || p->uiPlayerId.load() == uiPlayerId);
    if (ok) return p;
    p->uiRefs.fetch_sub(1);
    return nullptr;
}

// The working fields of a record taken again (the reference count and the
// close mark are the guard's, set apart).
void ResetRecord(stru_CBMD_PLAYER *p) {
    p->ucPlayerType.store(EN_CBMD_PLAYER_TYPE_UNSET);
    p->ucLiveDelay.store(0);
    p->ucPauseFlag.store(0);
    p->ucAutoPause.store(0);
    p->ucSeekStatus.store(0);
    p->ucAudioWipe.store(0);
    p->ucVideoWipe.store(0);
    p->ucMp4Output = 0;
    p->uiStopCount.store(0);
    std::memset(p->aucMp4OutFile, 0, sizeof(p->aucMp4OutFile));
    p->iMicId.store(-1);
    p->iCameraId.store(-1);
    p->iStreamId.store(-1);
    p->uiErrCode.store(0);
    p->uiChannelId.store(0);
    p->llidPeerCid.store(0);
    p->uiSeekTS = p->uiSeekTSB = 0;
    p->uiStartTS = p->uiStartTSB = 0;
    p->pstVTrak.store(nullptr);
    p->pstATrak.store(nullptr);
    p->pstAVSync = nullptr;
    p->pstMp4LCPly = nullptr;
    p->pstMp4Rec = nullptr;
    p->uiCDownPlayId = 0;
    p->hMp4Output = 0;
    p->pstCloudPly = nullptr;
    p->stAVDes = {};
}

stru_COS_MSG *NewMsg(uint32_t uiMsgId) { return Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, uiMsgId); }

void FreeTrak(std::atomic<stru_CBMD_PLAYER_TRAK *> &slot) {
    stru_CBMD_PLAYER_TRAK *t = slot.exchange(nullptr);
    if (t == nullptr) return;
    if (t->pstCbmtFrmReader != nullptr) Cbmd_Player_ReaderFree(t->pstCbmtFrmReader);
    COS_FREE(t);
}

// A track over a new reader of that medium: 0; 0 also when the reader
// cannot be made (the medium is absent); 1 when the track cannot be made.
uint32_t MakeTrak(stru_CBMD_PLAYER *p, uint32_t uiKind, uint32_t uiId, uint8_t ucAVType) {
    stru_CBMD_PLAYER_READER *r = Cbmd_Player_MemReaderAlloc(uiKind, uiId, ucAVType, 0);
    if (r == nullptr) return COS_OK;
    auto *t = static_cast<stru_CBMD_PLAYER_TRAK *>(COS_MALLOCCLR(sizeof(stru_CBMD_PLAYER_TRAK)));
    if (t == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, ucAVType == 1 ? "player[%p] malloc pstVTrak fail" : "player[%p] malloc pstATrak fail",
                    static_cast<void *>(p));
        Cbmd_Player_ReaderFree(r);
        return COS_ERR;
    }
    t->ucNeedIFrame = 1;
    t->iKeyAhead = -1;
    t->ucTrakStatus.store(CBMD_TRAK_NORMAL);
    t->pstCbmtFrmReader = r;
    // Published whole: readers of the pointer see the track complete.
    (ucAVType == 1 ? p->pstVTrak : p->pstATrak).store(t, std::memory_order_release);
    return COS_OK;
}

bool IsRecorded(uint8_t ucType) {
    return ucType == EN_CBMD_PLAYER_TYPE_RECORD || ucType == EN_CBMD_PLAYER_TYPE_CLOUD ||
           ucType == EN_CBMD_PLAYER_TYPE_LOCALMP4 || ucType == EN_CBMD_PLAYER_TYPE_CDOWN;
}

uint32_t Task(void *) {
    const uint32_t uiStart = Cos_GetTickCount();
    uint32_t uiTick = uiStart;
    uint32_t uiLastAlive = uiStart;
    uint32_t uiPasses = 0;
    uint32_t uiWork = 0;
    while (g_stPool.ucRunning.load() != 0) {
        if (uiWork == 0) {
            Cos_WorkModuleWait(1, kIdleTimeoutMs, kIdleSleepMs);
        } else if (uiWork < kBusyUnits) {
            Cos_WorkModuleWait(1, kBusyTimeoutMs, kBusySleepMs);
        }
        if (++uiPasses > kTickPasses) {
            uiTick = Cos_GetTickCount();
            uiPasses = 0;
        }
        if (uiTick - uiLastAlive >= kAliveMs) {
            COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "Cbmd_Player_Task alive uiNowTime[%u] uiStartTime[%u]", uiTick, uiStart);
            uiLastAlive = uiTick;
        }
        uiWork = Cbmd_Player_TaskPass(uiTick);
    }
    return COS_OK;
}

uint32_t StartTask() {
    if (g_stPool.ucManual.load() != 0) return COS_OK;
    CosLockGuard lock(&g_stPool.stLock);
    if (g_stPool.ucRunning.load() != 0) return COS_OK;
    g_stPool.ucRunning.store(1);
    const uint32_t uiRet = Cos_ThreadCreate(kThreadName, EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, Task,
                                            nullptr, nullptr, &g_stPool.hThread);
    if (uiRet != COS_OK) {
        g_stPool.ucRunning.store(0);
        g_stPool.hThread = nullptr;
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "create thread fail");
    }
    return uiRet;
}

void StopTask() {
    COS_THREAD h = nullptr;
    {
        CosLockGuard lock(&g_stPool.stLock);
        g_stPool.ucRunning.store(0);
        h = g_stPool.hThread;
        g_stPool.hThread = nullptr;
    }
    if (h != nullptr) Cos_ThreadDelete(h);
}

}  // namespace

// ------------------------------------------------------------------ pool

uint32_t Cbmd_Player_IsInit() { return g_stPool.ucInit.load(); }

void Cbmd_Player_SetManualMode(uint32_t uiOn) { g_stPool.ucManual.store(uiOn != 0 ? 1 : 0); }

uint32_t Cbmd_Player_Init() {
    if (g_stPool.ucInit.load() != 0) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "have init");
        return COS_OK;
    }
    if (g_stPool.ucMade == 0) {
        if (Cos_MutexCreate(&g_stPool.stLock) != COS_OK || Cos_MutexCreate(&g_stPool.stPassLock) != COS_OK ||
            Cos_HandleTableInit(&g_stPool.stTable, CBMD_PLAYER_SLOTS, sizeof(stru_CBMD_PLAYER), FreeRecord) !=
                EN_COS_HANDLE_OK) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "pool init fail");
            return COS_ERR;
        }
        g_stPool.ucMade = 1;
    }
    Cbmd_Player_Mp4LCPlyInit();
    g_stPool.ucInit.store(1);
    StartTask();
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player init");
    return COS_OK;
}

uint32_t Cbmd_Player_Destory() {
    if (g_stPool.ucInit.load() == 0) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "not init");
        return COS_OK;
    }
    g_stPool.ucInit.store(0);
    StopTask();
    {
        CosLockGuard pass(&g_stPool.stPassLock);
        for (auto &slot : g_stPool.apstSlot) {
            stru_CBMD_PLAYER *p = slot.load(std::memory_order_acquire);
            if (p == nullptr) break;
            if (p->ucPlayerFsm.load() != EN_CBMD_PLAYER_FSM_FREE) Cbmd_Player_Close(p);
        }
    }
    Cbmd_Player_Mp4LCPlyDestroy();
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player destory");
    return COS_OK;
}

stru_CBMD_PLAYER *Cbmd_Player_Alloc() {
    uint32_t h = 0;
    void *pv = nullptr;
    const uint32_t uiRet = Cos_HandleTake(&g_stPool.stTable, nullptr, &h, &pv);
    if (uiRet == EN_COS_HANDLE_FULL) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "too many node");
        return nullptr;
    }
    if (uiRet != EN_COS_HANDLE_OK) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "malloc fail");
        return nullptr;
    }
    auto *p = static_cast<stru_CBMD_PLAYER *>(pv);
    p->uiRefs.fetch_add(1);  // the caller's
    // The new handle first: a late caller of the old one fails from here on.
    p->uiPlayerId.store(h);
    ResetRecord(p);
    p->ucClosing.store(0);
    g_stPool.apstSlot[h % CBMD_PLAYER_SLOTS].store(p, std::memory_order_release);
    p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_CREATED);
    StartTask();
    return p;
}

void Cbmd_Player_Discard(stru_CBMD_PLAYER *pstPlayer) {
    if (pstPlayer == nullptr) return;
    Cbmd_Player_Release(pstPlayer);
    Cbmd_Player_Close(pstPlayer);
}

void Cbmd_Player_PoolLock() { Cos_MutexLock(&g_stPool.stLock); }

void Cbmd_Player_PoolUnLock() { Cos_MutexUnLock(&g_stPool.stLock); }

void Cbmd_Player_Release(stru_CBMD_PLAYER *pstPlayer) {
    if (pstPlayer != nullptr) pstPlayer->uiRefs.fetch_sub(1);
}

stru_CBMD_PLAYER *Cbmd_Player_FindById(uint32_t uiPlayerId) {
    stru_CBMD_PLAYER *p = nullptr;
    if (uiPlayerId != 0) {
        p = Acquire(g_stPool.apstSlot[uiPlayerId % CBMD_PLAYER_SLOTS].load(std::memory_order_acquire), uiPlayerId);
    }
    if (p == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] taskid[%u] not found", static_cast<void *>(p), uiPlayerId);
    }
    return p;
}

stru_CBMD_PLAYER *Cbmd_Player_FindByChannel(uint64_t llidPeerCid, uint32_t uiChannelId) {
    for (auto &slot : g_stPool.apstSlot) {
        stru_CBMD_PLAYER *p = slot.load(std::memory_order_acquire);
        if (p == nullptr) break;
        if (Acquire(p, 0) == nullptr) continue;
        if (p->llidPeerCid.load() == llidPeerCid && p->uiChannelId.load() == uiChannelId) return p;
        Cbmd_Player_Release(p);
    }
    return nullptr;
}

stru_CBMD_PLAYER *Cbmd_Player_FindLive(uint64_t llidPeerCid, int32_t iMicId, int32_t iCameraId, int32_t iStreamId) {
    CosLockGuard lock(&g_stPool.stLock);
    for (auto &slot : g_stPool.apstSlot) {
        stru_CBMD_PLAYER *p = slot.load(std::memory_order_acquire);
        if (p == nullptr) break;
        if (Acquire(p, 0) == nullptr) continue;
        if (p->ucPlayerFsm.load() != EN_CBMD_PLAYER_FSM_CLOSE && p->ucPlayerType.load() == EN_CBMD_PLAYER_TYPE_LIVE &&
            p->llidPeerCid.load() == llidPeerCid && p->iMicId.load() == iMicId && p->iCameraId.load() == iCameraId &&
            p->iStreamId.load() == iStreamId) {
            return p;
        }
        Cbmd_Player_Release(p);
    }
    return nullptr;
}

uint32_t Cbmd_Player_StopStream(uint32_t uiPlayerId) {
    if (g_stPool.ucInit.load() == 0) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "not init");
        return COS_ERR;
    }
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    // A stop already counting keeps its count, so repeated stops cannot
    // hold the close off.
    uint32_t uiZero = 0;
    p->uiStopCount.compare_exchange_strong(uiZero, 1);
    const uint32_t uiChannel = p->uiChannelId.exchange(0);
    if (uiChannel != 0) {
        p->iCameraId.store(-1);
        TrasStream_DestroyChannel(p->llidPeerCid.load(), uiChannel);
    }
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "stop stream player[%p], uiChannelId[%u], ", static_cast<void *>(p), uiChannel);
    Cbmd_Player_Release(p);
    return COS_OK;
}

uint32_t Cbmd_Player_Close(stru_CBMD_PLAYER *pstPlayer) {
    if (pstPlayer == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "pstCbmdPlayer is null");
        return 0;
    }
    stru_CBMD_PLAYER *p = pstPlayer;
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] pstVTrak[%p] pstATrak[%p] ", static_cast<void *>(p),
                 static_cast<void *>(p->pstVTrak.load()), static_cast<void *>(p->pstATrak.load()));
    p->ucClosing.store(1);
    // Readers inside the record finish first; new ones see the mark.
    while (p->uiRefs.load() != 0) Cos_Sleep(kCloseWaitMs);
    FreeTrak(p->pstVTrak);
    FreeTrak(p->pstATrak);
    if (p->pstCloudPly != nullptr) Cbmd_Player_CloudPlyFree(p->pstCloudPly);
    p->pstCloudPly = nullptr;
    if (p->pstMp4LCPly != nullptr) Cbmd_Player_Mp4LCPlyFree(p->pstMp4LCPly);
    p->pstMp4LCPly = nullptr;
    if (p->pstMp4Rec != nullptr) Cbmd_Player_Mp4RecClose(p);
    p->pstMp4Rec = nullptr;
    if (p->pstAVSync != nullptr) Cbmd_Player_AVSyncFree(p->pstAVSync);
    p->pstAVSync = nullptr;
    if (p->uiCDownPlayId != 0) Cbmd_CDown_PlayStop(p->uiCDownPlayId);
    p->uiCDownPlayId = 0;
    if (p->hMp4Output != 0) Mefc_Mp4Muxer_CloseFile(p->hMp4Output, 0);  // rate 0: the muxer works it out
    p->hMp4Output = 0;
    p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_FREE);
    Cos_HandleRelease(&g_stPool.stTable, p->uiPlayerId.load());
    return 1;
}

uint32_t Cbmd_Player_TaskPass(uint32_t uiTick) {
    CosLockGuard pass(&g_stPool.stPassLock);
    uint32_t uiWork = Cbmd_CDown_UnBlockProcess(uiTick);
    for (uint32_t i = 0; i < CBMD_PLAYER_SLOTS; ++i) {
        stru_CBMD_PLAYER *p = g_stPool.apstSlot[i].load(std::memory_order_acquire);
        if (p == nullptr) break;
        if (p->uiPlayerId.load() % CBMD_PLAYER_SLOTS != i) continue;
        const uint8_t ucFsm = p->ucPlayerFsm.load();
        if (ucFsm == EN_CBMD_PLAYER_FSM_FREE || p->ucClosing.load() != 0) continue;
        if (ucFsm == EN_CBMD_PLAYER_FSM_CLOSE) {
            uiWork += Cbmd_Player_Close(p);
        } else if (p->uiStopCount.load() != 0) {
            p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_STOPPING);
            if (p->uiStopCount.fetch_add(1) >= CBMD_PLAYER_STOP_PASSES) p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_CLOSE);
            Cos_Sleep(kStopSleepMs);
            ++uiWork;
        } else {
            if (p->pstMp4Rec != nullptr) uiWork += Cbmd_Player_Mp4RecStep(p);
            if (p->pstMp4LCPly != nullptr) uiWork += Cbmd_Player_Mp4LCPlyStep(p);
            if (p->ucMp4Output != 0) uiWork += Cbmd_Player_Mp4OutputStep(p);
        }
    }
    return uiWork;
}

// ------------------------------------------------------------ state reports

void Cbmd_Player_OnChannelState(uint64_t llidCid, uint32_t uiChannelId, uint32_t uiState, uint32_t uiCode) {
    if (g_stPool.ucInit.load() == 0) return;
    // All ones: the second value is a player handle (the transport never
    // reports that CID for a channel of its own).
    stru_CBMD_PLAYER *p =
        llidCid == UINT64_MAX ? Cbmd_Player_FindById(uiChannelId) : Cbmd_Player_FindByChannel(llidCid, uiChannelId);
    if (p == nullptr) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "can't find this player llidCid[%llu], uiChannelID[%u], uiState[%u]",
                     static_cast<unsigned long long>(llidCid), uiChannelId, uiState);
        return;
    }
    const uint8_t ucFsm = p->ucPlayerFsm.load();
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "-------------player[%p], ucPlayerFsm[%d] uiState[%d], uiCode[%d]",
                 static_cast<void *>(p), ucFsm, static_cast<int>(uiState), static_cast<int>(uiCode));
    if (ucFsm >= EN_CBMD_PLAYER_FSM_STOPPING || p->uiStopCount.load() != 0) {
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p], ucPlayerFsm[%d]", static_cast<void *>(p), ucFsm);
        Cbmd_Player_Release(p);
        return;
    }
    const bool bMp4 = p->ucMp4Output != 0;
    if (uiState == EN_TRAS_STREAM_STATE_OPEN && uiCode == 0) {
        if (Cbmd_Player_OnCreateOK(p) == COS_OK) {
            p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_RUNNING, std::memory_order_release);
            if (!bMp4) Cbmd_Player_SndMsg(p, EN_TRAS_STREAM_STATE_OPEN, 0);
        } else {
            p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_STOPPING);
            if (!bMp4) Cbmd_Player_SndMsg(p, EN_TRAS_STREAM_STATE_CLOSE, 16);
        }
    } else if (uiState == EN_TRAS_STREAM_STATE_CLOSE || (uiState == EN_TRAS_STREAM_STATE_PLAYFILE && uiCode == 18)) {
        Cbmd_Player_OnErr(p, uiCode);
    } else if (uiState == EN_TRAS_STREAM_STATE_PLAYFILE) {
        if (uiCode == 16 || uiCode == 17) Cbmd_Player_OnDataMsg(p, uiCode);
    } else if (uiState == EN_TRAS_STREAM_STATE_SEEK) {
        Cbmd_Player_OnSeekMsg(p, uiCode);
    } else if (!bMp4) {
        Cbmd_Player_SndMsg(p, uiState, uiCode);
    }
    Cbmd_Player_Release(p);
}

uint32_t Cbmd_Player_OnCreateOK(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    const uint8_t ucFsm = p->ucPlayerFsm.load();
    if (ucFsm != EN_CBMD_PLAYER_FSM_CREATED) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p], ucPlayerFsm[%d] err", static_cast<void *>(p), ucFsm);
        return COS_ERR;
    }
    const uint8_t ucType = p->ucPlayerType.load();
    const uint32_t uiId = p->uiPlayerId.load();
    if (IsRecorded(ucType) && p->pstAVSync == nullptr &&
        (p->ucMp4Output == 0 || ucType == EN_CBMD_PLAYER_TYPE_LOCALMP4 || ucType == EN_CBMD_PLAYER_TYPE_CDOWN)) {
        p->pstAVSync = Cbmd_Player_AVSyncAlloc();
    }
    switch (ucType) {
    case EN_CBMD_PLAYER_TYPE_LIVE:
    case EN_CBMD_PLAYER_TYPE_DC:
    case EN_CBMD_PLAYER_TYPE_RECORD: {
        const uint32_t uiRet = Cbmd_Player_CreateAVTrak(p, p->uiChannelId.load(), MEDT_PLAY_OWNER_TRANS);
        Cbmd_Player_GetTrakDes(p, nullptr);
        return uiRet;
    }
    case EN_CBMD_PLAYER_TYPE_CLOUD:
        if (p->pstCloudPly == nullptr) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] pstCloudPly ", static_cast<void *>(p));
            return COS_ERR;
        }
        if (Cbmd_Player_CloudGetDes(p, &p->stAVDes) != COS_OK) return COS_ERR;
        // The transfer's frames go into the player's own caches.
        if (p->stAVDes.stVideoDes.uiVideoType != 0) {
            const struct_MEDT_VIDEO_DES &v = p->stAVDes.stVideoDes;
            stru_MEDT_PLAY_CACHE *w = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uiId,
                                                                   MEDT_PLAY_STREAM_TYPE_RECORD, v.uiVideoType,
                                                                   v.uiHeight, v.uiWidth);
            if (w == nullptr) {
                COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] Medt_VPlay_CreateWriteHandle fail", static_cast<void *>(p));
                return COS_ERR;
            }
            p->pstCloudPly->hVideoWriter.store(w);
        }
        if (p->stAVDes.stAudioDes.uiAudioType != 0) {
            const struct_MEDT_AUDIO_DES &a = p->stAVDes.stAudioDes;
            stru_MEDT_PLAY_CACHE *w =
                Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uiId, MEDT_PLAY_STREAM_TYPE_RECORD, a.uiAudioType,
                                             a.uiSampleRate, a.uiChannel, a.uiDepth);
            if (w == nullptr) {
                COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] Medt_APlay_CreateWriteHandle fail", static_cast<void *>(p));
            }
            p->pstCloudPly->hAudioWrite.store(w);
        }
        return Cbmd_Player_CreateAVTrak(p, uiId, MEDT_PLAY_OWNER_PLAYER);
    case EN_CBMD_PLAYER_TYPE_LOCALMP4:
        if (p->pstMp4LCPly == nullptr) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] pstMp4LCPly ", static_cast<void *>(p));
            return COS_ERR;
        }
        if (Cbmd_Player_Mp4LCPlyGetDes(p->pstMp4LCPly, &p->stAVDes) != COS_OK) return COS_ERR;
        return Cbmd_Player_CreateAVTrak(p, uiId, MEDT_PLAY_OWNER_PLAYER);
    case EN_CBMD_PLAYER_TYPE_CDOWN:
        if (Cbmd_CDown_GetAVDes(p->uiCDownPlayId, &p->stAVDes) != COS_OK) return COS_ERR;
        return Cbmd_Player_CreateAVTrak(p, uiId, MEDT_PLAY_OWNER_PLAYER);
    default: return COS_OK;
    }
}

void Cbmd_Player_OnErr(stru_CBMD_PLAYER *pstPlayer, uint32_t uiCode) {
    stru_CBMD_PLAYER *p = pstPlayer;
    const uint8_t ucType = p->ucPlayerType.load();
    const uint8_t ucFsm = p->ucPlayerFsm.load();
    if (!IsRecorded(ucType) || ucFsm <= EN_CBMD_PLAYER_FSM_CREATED) {
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_STOPPING);
        if (p->ucMp4Output == 0) Cbmd_Player_SndMsg(p, EN_TRAS_STREAM_STATE_CLOSE, uiCode);
        return;
    }
    if (ucFsm != EN_CBMD_PLAYER_FSM_RUNNING && ucFsm != EN_CBMD_PLAYER_FSM_ENDED) return;
    p->uiErrCode.store(uiCode);
    for (stru_CBMD_PLAYER_TRAK *t : {p->pstVTrak.load(), p->pstATrak.load()}) {
        if (t != nullptr) t->ucTrakStatus.store(CBMD_TRAK_FAILED);
    }
    p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_ENDED);
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "have err");
    uint8_t ucWait = EN_CBMD_PLAYER_SEEK_WAIT;
    p->ucSeekStatus.compare_exchange_strong(ucWait, EN_CBMD_PLAYER_SEEK_NONE);
}

void Cbmd_Player_OnDataMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiCode) {
    stru_CBMD_PLAYER *p = pstPlayer;
    if (p->ucPlayerFsm.load() != EN_CBMD_PLAYER_FSM_RUNNING) return;
    stru_CBMD_PLAYER_TRAK *v = p->pstVTrak.load();
    stru_CBMD_PLAYER_TRAK *a = p->pstATrak.load();
    const bool bAudio = uiCode == 17;
    if (!bAudio) COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "video no data");
    stru_CBMD_PLAYER_TRAK *self = bAudio ? a : v;
    stru_CBMD_PLAYER_TRAK *other = bAudio ? v : a;
    if (self != nullptr) self->ucTrakStatus.store(CBMD_TRAK_NODATA);
    if (other == nullptr || other->ucTrakStatus.load() == CBMD_TRAK_NODATA) {
        p->uiErrCode.store(CBMD_PLAYER_ERR_NODATA);
        p->ucPlayerFsm.store(EN_CBMD_PLAYER_FSM_ENDED);
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, bAudio ? "have err a" : "have err v");
    }
}

void Cbmd_Player_OnSeekMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiCode) {
    stru_CBMD_PLAYER *p = pstPlayer;
    if (p->ucSeekStatus.load() != EN_CBMD_PLAYER_SEEK_WAIT) return;
    if (uiCode == 0) {
        uint8_t ucEnded = EN_CBMD_PLAYER_FSM_ENDED;
        if (p->ucPlayerFsm.compare_exchange_strong(ucEnded, EN_CBMD_PLAYER_FSM_RUNNING)) {
            for (stru_CBMD_PLAYER_TRAK *t : {p->pstVTrak.load(), p->pstATrak.load()}) {
                if (t != nullptr) t->ucTrakStatus.store(CBMD_TRAK_NORMAL);
            }
            COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "video have data");
        }
        // A record-file channel's transport made every reader go on from
        // the seek when the answer came, before the frames after it: a
        // reset here would throw those away.
        const bool bMoved = p->ucPlayerType.load() == EN_CBMD_PLAYER_TYPE_RECORD;
        for (stru_CBMD_PLAYER_TRAK *t : {p->pstVTrak.load(), p->pstATrak.load()}) {
            if (t == nullptr) continue;
            if (!bMoved) Cbmd_Player_ResetReader(t->pstCbmtFrmReader);
            t->uiFrameLen = 0;
            t->uiRetry = 0;
        }
    }
    p->ucSeekStatus.store(EN_CBMD_PLAYER_SEEK_NONE);
}

// ---------------------------------------------------------------- messages

uint32_t Cbmd_Player_SndMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiStatus, uint32_t uiCode) {
    stru_CBMD_PLAYER *p = pstPlayer;
    if (p->ucPlayerType.load() == EN_CBMD_PLAYER_TYPE_DC) {
        if (uiStatus == EN_TRAS_STREAM_STATE_OPEN && uiCode == 0) {
            Cbmd_Player_SndDCMsg(p, uiStatus, uiCode);
        } else {
            Cbmd_Player_StopStream(p->uiPlayerId.load());
        }
    }
    stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_PLAYERSTATUS);
    if (msg == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] msg malloc fail", static_cast<void *>(p));
        return COS_ERR;
    }
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_PLAYER, HandleValue(p->uiPlayerId.load()));
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_STATUS, uiStatus);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_CODE, uiCode);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] send msg, uiStatus[%u] uiCode[%u]", static_cast<void *>(p), uiStatus,
                 uiCode);
    return COS_OK;
}

uint32_t Cbmd_Player_SndDCMsg(stru_CBMD_PLAYER *pstPlayer, uint32_t uiStatus, uint32_t uiCode) {
    stru_CBMD_PLAYER *p = pstPlayer;
    stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_DCSTATUS);
    if (msg == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] msg malloc fail", static_cast<void *>(p));
        return COS_ERR;
    }
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_PLAYER, HandleValue(p->uiPlayerId.load()));
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_STATUS, uiStatus);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_CODE, uiCode);
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, p->llidPeerCid.load());
    return Cos_MsgSend(msg);
}

// ------------------------------------------------------------------ tracks

uint32_t Cbmd_Player_CreateAVTrak(stru_CBMD_PLAYER *pstPlayer, uint32_t uiId, uint32_t uiKind) {
    stru_CBMD_PLAYER *p = pstPlayer;
    uint32_t uiVideo = 0;
    uint32_t uiAudio = 0;
    if (uiKind == MEDT_PLAY_OWNER_TRANS) {
        const uint64_t cid = p->llidPeerCid.load();
        uint32_t uiType = 0;
        if (TrasStream_GetChannelType(cid, uiId, &uiType) == COS_OK) {
            if (uiType == EN_TRAS_STREAM_TYPE_FILE) {
                TrasStream_GetFileChannelInfo(cid, uiId, uiType, nullptr, 0, &uiVideo, &uiAudio);
            } else if (uiType == EN_TRAS_STREAM_TYPE_LIVE || uiType == EN_TRAS_STREAM_TYPE_DC) {
                int32_t iCam = -1;
                int32_t iStream = -1;
                int32_t iMic = -1;
                TrasStream_GetLiveChannelInfo(cid, uiId, uiType, &iCam, &iStream, &iMic);
                uiVideo = iCam >= 0 && iStream >= 0 ? 1 : 0;
                uiAudio = iMic >= 0 ? 1 : 0;
                // The accepting side of a push never learns the pushed ids
                // (its request is read for the descriptions only): each
                // medium whose play cache the description made is there.
                if (uiType == EN_TRAS_STREAM_TYPE_DC && iCam < 0 && iMic < 0) uiVideo = uiAudio = 1;
            }
        }
    } else {
        uiVideo = p->stAVDes.stVideoDes.uiVideoType != 0 ? 1 : 0;
        uiAudio = p->stAVDes.stAudioDes.uiAudioType != 0 ? 1 : 0;
    }
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "pstCbmdPlayer:%p Have Video:%d ", static_cast<void *>(p),
                 static_cast<int>(uiVideo));
    if (uiVideo != 0 && MakeTrak(p, uiKind, uiId, 1) != COS_OK) return COS_ERR;
    if (uiAudio != 0 && MakeTrak(p, uiKind, uiId, 2) != COS_OK) return COS_ERR;
    return COS_OK;
}

uint32_t Cbmd_Player_GetTrakDes(stru_CBMD_PLAYER *pstPlayer, struct_MEDT_AV_DES *pstDes) {
    stru_CBMD_PLAYER *p = pstPlayer;
    stru_CBMD_PLAYER_TRAK *v = p->pstVTrak.load(std::memory_order_acquire);
    stru_CBMD_PLAYER_TRAK *a = p->pstATrak.load(std::memory_order_acquire);
    return Cbmd_Player_GetReaderDes(v != nullptr ? v->pstCbmtFrmReader : nullptr,
                                    a != nullptr ? a->pstCbmtFrmReader : nullptr,
                                    pstDes != nullptr ? pstDes : &p->stAVDes);
}
