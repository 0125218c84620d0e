// The transport base's life cycle, its four threads and their passes.
//
// One life-cycle lock serialises TrasBase_Init and TrasBase_Destroy, so a
// destroy waits for a start in progress and never frees a base whose threads
// run. Each thread is a loop over its pass function (TrasBase_FlowPass,
// _EventPass, _RecvPass, _SendPass) and sleeps the pause the pass returns,
// in short steps so that a stop is seen within 50 ms. In manual mode no
// thread is made and the caller runs the passes.
//
// No need-list step blocks: a step starts work that later passes read.
#include <cstring>
#include <mutex>

#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "tras_base.h"
#include "tras_addr.h"
#include "tras_int.h"
#include "mecf.h"
#include "medt_hook.h"

namespace {

constexpr uint32_t kFlowStackBytes = 64 * 1024;
constexpr uint32_t kEventStackBytes = 64 * 1024;
constexpr uint32_t kRecvStackBytes = 64 * 1024;
constexpr uint32_t kSendStackBytes = 128 * 1024;
constexpr uint32_t kPauseStepMs = 50;       // a sleeping thread checks for a stop this often
constexpr uint32_t kSendBurstMax = 20;      // busy send passes before a 10 ms yield
constexpr uint32_t kSendPendingMax = 6;     // pending-only passes before a yield
constexpr uint32_t kSendYieldMs = 10;
constexpr uint32_t kSendIdleMs = 200;

enum : uint8_t { kRunStopped = 0, kRunRunning = 1, kRunStarting = 2, kRunStopping = 4 };
enum : uint8_t { kFlowInit = 0, kFlowWaiting = 1, kFlowRunning = 2, kFlowStopped = 3 };

std::atomic<stru_TRAS_BASE *> g_base{nullptr};
std::mutex g_lifeMutex;  // serialises init and destroy
std::atomic<uint32_t> g_manual{0};

// Sleeps the pause in steps while the threads are to run.
void PauseWhileRunning(stru_TRAS_BASE *base, uint32_t ms) {
    while (ms > 0 && base->ucThreadRun.load(std::memory_order_acquire) == 1) {
        const uint32_t step = ms < kPauseStepMs ? ms : kPauseStepMs;
        Cos_Sleep(step);
        ms -= step;
    }
}

// The wakes of the flow, send, event and receive threads: work queued for
// one of them (a channel, stream or slot step for the flow thread, a frame
// written to a live stream cache through the media layer's stream-frame
// hook or a slot's control message for the send thread, a stream event for
// the event thread, a new slot for the receive thread) ends its pause,
// so requests, answers and media go on when they are ready rather than at
// the end of a pause. Process wide and never freed: a hook may come after the
// base is gone. The flag keeps a wake that comes while the thread is in its
// pass; one that comes in the instant between the flag's test and the wait
// is seen when that step of the wait ends, no later than the pause would
// have ended anyway.
struct ThreadWake {
    ThreadWake() { made = Cos_CondCreate(&cond) == COS_OK; }
    stru_COS_COND cond;
    std::atomic<uint8_t> pending{0};
    bool made = false;
};

ThreadWake &SendWake() {
    static ThreadWake w;
    return w;
}

ThreadWake &FlowWake() {
    static ThreadWake w;
    return w;
}

ThreadWake &EventWake() {
    static ThreadWake w;
    return w;
}

ThreadWake &RecvWake() {
    static ThreadWake w;
    return w;
}

void Wake(ThreadWake &w) {
    if (!w.made) return;
    w.pending.store(1, std::memory_order_release);
    Cos_CondSignal(&w.cond);
}

void PauseWoken(stru_TRAS_BASE *base, uint32_t ms, ThreadWake &w) {
    if (!w.made) {
        PauseWhileRunning(base, ms);
        return;
    }
    while (ms > 0 && base->ucThreadRun.load(std::memory_order_acquire) == 1) {
        if (w.pending.exchange(0, std::memory_order_acq_rel) != 0) return;
        const uint32_t step = ms < kPauseStepMs ? ms : kPauseStepMs;
        Cos_CondTimedWait(&w.cond, step);
        ms -= step;
    }
}

void PauseSend(stru_TRAS_BASE *base, uint32_t ms) { PauseWoken(base, ms, SendWake()); }
void PauseEvent(stru_TRAS_BASE *base, uint32_t ms) { PauseWoken(base, ms, EventWake()); }
void PauseFlow(stru_TRAS_BASE *base, uint32_t ms) { PauseWoken(base, ms, FlowWake()); }
void PauseRecv(stru_TRAS_BASE *base, uint32_t ms) { PauseWoken(base, ms, RecvWake()); }

// The flow thread's set-up: net-type probe through the host-name cache, the
// descriptor sets.
void FlowBegin(stru_TRAS_BASE *base) {
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_GetDeployCfg(&cfg);
    const char *names[] = {cfg.acLookupHost[0], cfg.acLookupHost[1], cfg.acLookupIp};
    bool any = false;
    for (const char *name : names) {
        if (name[0] == '\0') continue;
        any = true;
        stru_COS_INET_IPARRAY ips{};
        COS_BOOL wait = COS_FALSE;
        if (Cos_InetGetHostByName(name, &ips, &wait) == COS_OK && ips.uiCount > 0) {
            base->ucNetType.store(ips.astIps[0].usType == EN_CINET_TYPE_IPV6 ? 1 : 0);
            break;
        }
    }
    if (!any) COS_LOG_INFO(TRAS_LOGSTR, "no lookup server set, net type probe skipped");
    COS_LOG_INFO(TRAS_LOGSTR, "Thread Flow Proc is Create.");
    Cos_InetFDCreate(&base->hReadSet);
    Cos_InetFDCreate(&base->hWriteSet);
    base->iLastSockRet = 1;
}

void FlowEnd(stru_TRAS_BASE *base) {
    Cos_InetFDFree(base->hReadSet);
    Cos_InetFDFree(base->hWriteSet);
    base->hReadSet = base->hWriteSet = nullptr;
    COS_LOG_INFO(TRAS_LOGSTR, "Thread Flow Proc is Exit.");
}

void RecvBegin(stru_TRAS_BASE *base) {
    Cos_InetFDCreate(&base->hRecvReadSet);
    Cos_InetFDCreate(&base->hRecvWriteSet);
}

void RecvEnd(stru_TRAS_BASE *base) {
    Cos_InetFDFree(base->hRecvReadSet);
    Cos_InetFDFree(base->hRecvWriteSet);
    base->hRecvReadSet = base->hRecvWriteSet = nullptr;
}

void EventBegin(stru_TRAS_BASE *) { COS_LOG_INFO(TRAS_LOGSTR, "Thread Status Proc is Create."); }
void EventEnd(stru_TRAS_BASE *) { COS_LOG_INFO(TRAS_LOGSTR, "Thread Status Proc is Exit."); }

// One thread's life: its set-up, its pass with the pause it asks for while
// the threads are to run, its clean-up.
uint32_t RunLoop(void *arg, void (*begin)(stru_TRAS_BASE *), uint32_t (*pass)(stru_TRAS_BASE *),
                 void (*end)(stru_TRAS_BASE *), void (*pause)(stru_TRAS_BASE *, uint32_t) = PauseWhileRunning) {
    auto *base = static_cast<stru_TRAS_BASE *>(arg);
    if (begin != nullptr) begin(base);
    while (base->ucThreadRun.load(std::memory_order_acquire) == 1) pause(base, pass(base));
    if (end != nullptr) end(base);
    return 0;
}

uint32_t FlowThreadProc(void *arg) { return RunLoop(arg, FlowBegin, TrasBase_FlowPass, FlowEnd, PauseFlow); }
uint32_t EventThreadProc(void *arg) { return RunLoop(arg, EventBegin, TrasBase_EventPass, EventEnd, PauseEvent); }
uint32_t RecvThreadProc(void *arg) { return RunLoop(arg, RecvBegin, TrasBase_RecvPass, RecvEnd, PauseRecv); }
uint32_t SendThreadProc(void *arg) { return RunLoop(arg, nullptr, TrasBase_SendPass, nullptr, PauseSend); }

struct ThreadSpec {
    const char *name;
    uint32_t stack;
    PFUN_COS_THREADPROC proc;
    COS_THREAD stru_TRAS_BASE::*handle;
    const char *createErr;
    const char *stopText;
};

constexpr ThreadSpec kThreads[] = {
    {"TrasFlowThread", kFlowStackBytes, FlowThreadProc, &stru_TRAS_BASE::hFlowThread,
     "Tras Init Create FlowThread Error.", "Stop the Thread Flow success."},
    {"TrasEventCBThread", kEventStackBytes, EventThreadProc, &stru_TRAS_BASE::hEventThread,
     "Tras Init Create EventCBThread Error.", "Stop the Thread EventCB success."},
    {"TunnelRecvThread", kRecvStackBytes, RecvThreadProc, &stru_TRAS_BASE::hTunnelRecvThread,
     "Tras Init Create TunnelRecvThread Error.", "Stop the Thread TunnelRecv success."},
    {"TunnelSendThread", kSendStackBytes, SendThreadProc, &stru_TRAS_BASE::hTunnelSendThread,
     "Tras Init Create TunnelSendThread Error.", "Stop the Thread TunnelSend success."},
};

// Stops the threads whatever the run status (the stop after a failed start).
uint32_t StopThreads(stru_TRAS_BASE *base) {
    base->ucRunStatus.store(kRunStopping);
    base->ucThreadRun.store(0, std::memory_order_release);
    TrasBase_WakeSend();
    TrasBase_WakeEvent();
    TrasBase_WakeFlow();
    TrasBase_WakeRecv();
    uint32_t ret = COS_OK;
    for (const ThreadSpec &t : kThreads) {
        COS_THREAD &h = base->*t.handle;
        if (h == nullptr) continue;
        if (Cos_ThreadDelete(h) != COS_OK) {
            // The thread still runs on the base: it must not be freed.
            COS_LOG_ERR(TRAS_LOGSTR, "%s did not stop", t.name);
            ret = COS_ERR;
            continue;
        }
        h = nullptr;
        COS_LOG_INFO(TRAS_LOGSTR, "%s", t.stopText);
    }
    if (base->ucManual) {
        if (base->hReadSet != nullptr) FlowEnd(base);
        if (base->hRecvReadSet != nullptr) RecvEnd(base);
    }
    base->ucRunStatus.store(kRunStopped);
    return ret;
}

void CloseAllSlotSocket(stru_TRAS_BASE *base) {
    CosLockGuard lock(&base->hSlotMutex);
    stru_COS_LIST_ITER it{};
    for (auto *slot = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base->stSlotList, &it)); slot != nullptr;
         slot = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base->stSlotList, &it))) {
        Tras_SlotShutSocket(slot);
    }
}

void FreeBase(stru_TRAS_BASE *base) {
    base->~stru_TRAS_BASE();
    COS_FREE(base);
}

stru_COS_MUTEX stru_TRAS_BASE::*const kMutexes[] = {
    &stru_TRAS_BASE::hSockBufMutex, &stru_TRAS_BASE::hSlotMutex,      &stru_TRAS_BASE::hPeerMutex,
    &stru_TRAS_BASE::hServiceMutex, &stru_TRAS_BASE::hChannelIdMutex, &stru_TRAS_BASE::hAddrMutex,
};
stru_TRAS_POOL stru_TRAS_BASE::*const kPools[] = {
    &stru_TRAS_BASE::stSlotPool, &stru_TRAS_BASE::stChannelPool, &stru_TRAS_BASE::stStreamPool,
    &stru_TRAS_BASE::stFileHandlePool};

}  // namespace

void TrasBase_CloseSock(std::atomic<COS_SOCKET> &sock) {
    const COS_SOCKET s = sock.exchange(COS_INVALID_SOCKET);
    if (s != COS_INVALID_SOCKET) Cos_SocketClose(s);
}

uint32_t Tras_SetManualMode(uint32_t uiOn) {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    if (g_base.load() != nullptr) return COS_ERR;
    g_manual.store(uiOn ? 1 : 0);
    return COS_OK;
}

stru_TRAS_BASE *TrasBase_Get() { return g_base.load(std::memory_order_acquire); }

stru_TRAS_BASE *TrasBase_Alloc() {
    void *mem = COS_MALLOCCLR(sizeof(stru_TRAS_BASE));
    if (mem == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "Malloc TrasBase Error.");
        return nullptr;
    }
    auto *base = new (mem) stru_TRAS_BASE{};
    base->uiServiceIdSeq = TRAS_SERVICE_ID_FIRST;
    base->uiMaxSession.store(TRAS_MAX_SESSION);
    base->pstSockBufPool = Tras_Malloc_SockBuf(TRAS_SOCKBUF_BATCH);
    base->pstSrvSendBuf = TrasBase_PopSockBuf(&base->pstSockBufPool);
    base->pstSrvRecvBuf = TrasBase_PopSockBuf(&base->pstSockBufPool);
    uint32_t failed = (base->pstSrvSendBuf == nullptr || base->pstSrvRecvBuf == nullptr) ? 1 : 0;
    for (auto m : kMutexes) failed |= Cos_MutexCreate(&(base->*m));
    for (auto p : kPools) failed |= Cos_MutexCreate(&(base->*p).hMutex);
    if (failed) {
        COS_LOG_ERR(TRAS_LOGSTR, "Malloc TrasBase Error.");
        for (auto m : kMutexes) Cos_MutexDelete(&(base->*m));
        for (auto p : kPools) Cos_MutexDelete(&(base->*p).hMutex);
        TrasBase_FreeSockBuf(&base->pstSrvSendBuf);
        TrasBase_FreeSockBuf(&base->pstSrvRecvBuf);
        TrasBase_FreeSockBuf(&base->pstSockBufPool);
        FreeBase(base);
        return nullptr;
    }
    base->uiHttpHandle = Tras_HttpCreateSyncHandleID();
    base->ucManual = static_cast<uint8_t>(g_manual.load());
    COS_LOG_INFO(TRAS_LOGSTR, "Malloc TrasBase Success. Addr is %p", static_cast<void *>(base));
    return base;
}

void TrasBase_WakeSend() { Wake(SendWake()); }

void TrasBase_WakeEvent() { Wake(EventWake()); }

void TrasBase_WakeFlow() { Wake(FlowWake()); }

void TrasBase_WakeRecv() { Wake(RecvWake()); }

uint32_t TrasBase_Init(uint8_t ucBaseType) {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    Medt_Set_StreamFrameNtyFun(&TrasBase_WakeSend);
    stru_TRAS_BASE *base = g_base.load();
    if (base == nullptr) {
        base = TrasBase_Alloc();
        if (base == nullptr) return COS_ERR;
        base->ucBaseType = ucBaseType;
        g_base.store(base, std::memory_order_release);
        TrasServiceInfo_CreateStream(base);
    }
    if (TrasBase_StartThread(base) != COS_OK) {
        StopThreads(base);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t TrasBase_StartThread(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    const uint8_t status = pstBase->ucRunStatus.load();
    if (status == kRunRunning || status == kRunStarting) {
        COS_LOG_INFO(TRAS_LOGSTR, "Tras Init the thread is RUNNING, RunStatus is %d", status);
        return COS_OK;
    }
    if (status == kRunStopping) {
        COS_LOG_WARN(TRAS_LOGSTR, "Tras Init the thread is to stop, RunStatus is %d", status);
        return COS_ERR;
    }
    pstBase->ucRunStatus.store(kRunStarting);
    pstBase->ucThreadRun.store(1, std::memory_order_release);
    if (pstBase->ucManual) {
        FlowBegin(pstBase);
        RecvBegin(pstBase);
    } else {
        for (const ThreadSpec &t : kThreads) {
            if (Cos_ThreadCreate(t.name, EN_COS_THREAD_PRIO_NORMAL, t.stack, t.proc, pstBase, nullptr,
                                 &(pstBase->*t.handle)) != COS_OK) {
                pstBase->*t.handle = nullptr;
                COS_LOG_ERR(TRAS_LOGSTR, "%s", t.createErr);
                return COS_ERR;
            }
        }
    }
    pstBase->ucRunStatus.store(kRunRunning);
    COS_LOG_INFO(TRAS_LOGSTR, "Tras Init the thread running success!");
    return COS_OK;
}

uint32_t TrasBase_StopThread(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    if (pstBase->ucRunStatus.load() == kRunStarting) {
        COS_LOG_WARN(TRAS_LOGSTR,
                     "Stop the Thread, But the RunStatus is to Running! Please wait the running process over.");
        return COS_ERR;
    }
    return StopThreads(pstBase);
}

uint32_t TrasBase_Destroy() {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    stru_TRAS_BASE *base = g_base.load();
    if (base == nullptr) return COS_ERR;
    CloseAllSlotSocket(base);
    const COS_SOCKET srv = base->iSrvSock.load();
    if (srv != COS_INVALID_SOCKET) Cos_SocketShutDown(srv, 2);
    if (TrasBase_StopThread(base) != COS_OK) return COS_ERR;
    Tras_Httpclient_CancelSyncRequest(base->uiHttpHandle);
    TrasBase_CloseSock(base->iListenSock);
    TrasBase_CloseSock(base->iLanSock);
    TrasBase_CloseSock(base->iSrvSock);
    TrasBase_ClearServiceList(base);
    {
        CosLockGuard slots(&base->hSlotMutex);
        while (auto *slot = static_cast<stru_TRAS_SLOT *>(Cos_list_NodeTakeHead(&base->stSlotList))) {
            Tras_SlotClose(&slot);
        }
    }
    {
        CosLockGuard peers(&base->hPeerMutex);
        TrasBase_ClearPeerList(base);
    }
    TrasBase_ClearSlotPool(base);
    TrasBase_ClearChannelPool(base);
    TrasBase_ClearStreamPool(base);
    TrasBase_ClearFileHandlePool(base);
    Tras_CancelAutherReq(base);
    g_base.store(nullptr, std::memory_order_release);
    if (!TrasAuther_WaitHandlers()) {
        // An answer handler still holds the base: it stays allocated.
        COS_LOG_ERR(TRAS_LOGSTR, "transport base still held by an answer handler, left allocated");
        return COS_ERR;
    }
    for (auto m : kMutexes) Cos_MutexDelete(&(base->*m));
    for (auto p : kPools) Cos_MutexDelete(&(base->*p).hMutex);
    TrasBase_FreeSockBuf(&base->pstSrvSendBuf);
    TrasBase_FreeSockBuf(&base->pstSrvRecvBuf);
    TrasBase_FreeSockBuf(&base->pstSockBufPool);
    FreeBase(base);
    return COS_OK;
}

// Forms the user digest: MD5 of the user name followed by the password, the
// pair cut to TRAS_USRINFO_MAX characters as the published form has it.
void Tras_StoreUserDigest(stru_TRAS_BASE *pstBase, const char *pucUser, const char *pucPwd) {
    char text[TRAS_USRINFO_MAX + 1];
    const int n = Cos_Vsnprintf(text, sizeof(text), "%s%s", pucUser ? pucUser : "", pucPwd ? pucPwd : "");
    const int len = n < 0 ? 0 : (n > static_cast<int>(TRAS_USRINFO_MAX) ? static_cast<int>(TRAS_USRINFO_MAX) : n);
    uint8_t digest[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>(text), len, digest);
    std::memset(text, 0, sizeof(text));
    CosLockGuard lock(&pstBase->hAddrMutex);
    std::memcpy(pstBase->aucUserDigest, digest, sizeof(digest));
}

uint32_t TrasBase_FlowPass(stru_TRAS_BASE *pstBase) {
    const int64_t now = Tras_GetMonoSec();
    uint32_t pause = 0;
    bool sockRan = false;
    switch (pstBase->ucFlowState.load()) {
    case kFlowInit:
        for (auto *flag : {&pstBase->ucNeedIpInfo, &pstBase->ucNeedLocalIp, &pstBase->ucNeedAuthAddr,
                           &pstBase->ucNeedListen, &pstBase->ucLanListenState, &pstBase->ucNeedUpnp}) {
            flag->store(1, std::memory_order_release);
        }
        pstBase->enServerState.store(EN_TRAS_SERVER_STATE_INIT);
        pstBase->ucFlowState.store(kFlowWaiting);
        break;
    case kFlowWaiting:
        // Requests are cleared before the flag is read: a logout that comes
        // after the read leaves its request for the running flow to see.
        pstBase->ucStopReq.store(0);
        pstBase->ucRestartReq.store(0);
        if (pstBase->ucStartFlag.load(std::memory_order_acquire) != 1) {
            pause = TRAS_IDLE_PAUSE_MS;
            break;
        }
        pstBase->ucFlowState.store(kFlowRunning);
        pstBase->tHourTime = now;
        if (pstBase->ucBaseType == EN_TRAS_BASE_STREAMER) {
            const char *user = nullptr;
            const char *pwd = nullptr;
            if (Mecf_ParamGet_User(MECF_KEYID_OWNER, &user, &pwd) == COS_OK) Tras_StoreUserDigest(pstBase, user, pwd);
        }
        pstBase->ucInfoPubState.store(1, std::memory_order_release);
        break;
    case kFlowRunning: {
        if (now - pstBase->tHourTime > TRAS_HOUR_S) {
            pstBase->tHourTime = now;
            uint8_t failedBind = 2;
            pstBase->ucLanListenState.compare_exchange_strong(failedBind, 1);
            pstBase->ucNeedUpnp.store(1);
        }
        Tras_ProcAuther(pstBase, now);
        const uint8_t auther = pstBase->ucAutherState.load(std::memory_order_acquire);
        if (auther == EN_TRAS_AUTHER_STATE_AUTHERD || auther == EN_TRAS_AUTHER_STATE_REGIST) {
            TrasServer_ProcState(pstBase, now);
            TrasTunnel_ProcessState(pstBase, now);
            TrasTunnel_ProcessSlotState(pstBase, now);
            pstBase->iLastSockRet = TrasBase_ProcSock(pstBase, pstBase->hReadSet, pstBase->hWriteSet, now);
            sockRan = true;
            if (pstBase->iLastSockRet == -1) {
                pstBase->enServerState.store(EN_TRAS_SERVER_STATE_INTERUPT);
                COS_LOG_WARN(TRAS_LOGSTR, "GOTO SERVER_STATUS: %s", TrasServer_StateName(EN_TRAS_SERVER_STATE_INTERUPT));
                TrasServer_CloseSockets(pstBase);
            }
        }
        if (const uint8_t stop = pstBase->ucStopReq.exchange(0); stop != 0) {
            pstBase->ucResumeReq.store(0);
            pstBase->ucFlowState.store(kFlowStopped);
            pstBase->tSrvStateTime.store(now);
            TrasBase_ProcStop(pstBase, now);
            // After a logout the flow waits for the next start.
            if (stop == TRAS_STOP_REQ_LOGOUT) pstBase->ucFlowState.store(kFlowWaiting);
        } else if (pstBase->ucRestartReq.load() == 1) {
            pstBase->ucFlowState.store(kFlowStopped);
            pstBase->ucResumeReq.store(1);
            TrasBase_ProcStop(pstBase, now);
            pstBase->ucRestartReq.store(0);
        }
        break;
    }
    default:  // stopped
        // A logout while stopped (the auther's fatal state, no local
        // address): the flow goes back to wait for the next start.
        if (pstBase->ucStopReq.load() == TRAS_STOP_REQ_LOGOUT ||
            pstBase->ucStartFlag.load(std::memory_order_acquire) == 0) {
            pstBase->ucResumeReq.store(0);
            pstBase->ucFlowState.store(kFlowWaiting);
            pause = TRAS_IDLE_PAUSE_MS;
            break;
        }
        if (pstBase->ucResumeReq.exchange(0) == 1) {
            pstBase->ucNeedUpnp.store(1);
            pstBase->ucFlowState.store(kFlowRunning);
            pstBase->tHourTime = now;
        }
        if (pstBase->ucRestartReq.exchange(0) == 1) {
            pstBase->ucResumeReq.store(1);
        } else {
            pause = TRAS_IDLE_PAUSE_MS;
        }
        break;
    }
    TrasBase_ProcNeedReq(pstBase, now);
    // A pass without a socket select counts as "nothing ready", so a running
    // flow that is not yet authenticated paces itself instead of spinning.
    if (!sockRan) pstBase->iLastSockRet = 1;
    if (pstBase->iLastSockRet != 0) pause += TRAS_SOCK_PAUSE_MS;
    return pause;
}

// The auth-address step of the need list: a lookup runs asynchronously; its
// outcome is read here on a later pass (a failure stamps the time and tries
// the fallback).
static void ProcAuthAddrNeed(stru_TRAS_BASE *pstBase, int64_t tNow) {
    uint32_t language = 0;
    Mecf_ParamGet_Language(MECF_KEYID_OWNER, &language);
    switch (pstBase->ucLookupState.load(std::memory_order_acquire)) {
    case 1:  // pending
        return;
    case 2:  // answered
        pstBase->ucLookupState.store(0);
        pstBase->ucNeedAuthAddr.store(0);
        COS_LOG_INFO(TRAS_LOGSTR, "Get ServerIP Success.");
        return;
    case 3:  // failed
        pstBase->ucLookupState.store(0);
        pstBase->tAuthAddrTime.store(tNow);
        if (TrasAddr_FallbackAuthAddr(language) == COS_OK) {
            pstBase->ucNeedAuthAddr.store(0);
            COS_LOG_INFO(TRAS_LOGSTR, "Get ServerIP Success.");
        }
        return;
    default:
        break;
    }
    const uint8_t tries = pstBase->ucAuthAddrTries.load();
    if (tNow - pstBase->tAuthAddrTime.load() <= static_cast<int64_t>(TRAS_AUTHADDR_STEP_S) * tries) return;
    const char *country = Mecf_ParamGet_CountryId(MECF_KEYID_OWNER);
    const uint8_t nowTries = tries < TRAS_AUTHADDR_TRIES_MAX ? static_cast<uint8_t>(tries + 1) : tries;
    pstBase->ucAuthAddrTries.store(nowTries);
    if (language == 0 && (country == nullptr || country[0] == '\0') && nowTries <= TRAS_AUTHADDR_REGION_WAIT) {
        pstBase->tAuthAddrTime.store(0);  // wait for the region lookup
    } else if (TrasAddr_GetServAddr(pstBase) != COS_OK) {
        pstBase->tAuthAddrTime.store(tNow);  // no lookup server: try again later
    }
}

void TrasBase_ProcNeedReq(stru_TRAS_BASE *pstBase, int64_t tNow) {
    if (pstBase->ucNeedLocalIp.load(std::memory_order_acquire) == 1 && TrasServer_GetLocalIp(pstBase) == COS_OK) {
        pstBase->ucNeedLocalIp.store(0);
        COS_LOG_INFO(TRAS_LOGSTR, "Get LocalIP Success.");
    }
    if (pstBase->ucNeedIpInfo.exchange(0) == 1) Tras_GetLocalIpInfo(pstBase);
    if (pstBase->ucNeedAuthAddr.load(std::memory_order_acquire) == 1) ProcAuthAddrNeed(pstBase, tNow);
    if (pstBase->ucNeedListen.load(std::memory_order_acquire) == 1) TrasServer_Listen(pstBase);
    if (pstBase->ucLanListenState.load(std::memory_order_acquire) == 1 && TrasLanSearch_Listen() == COS_OK) {
        pstBase->ucLanListenState.store(0);
    }
    if (pstBase->ucNeedUpnp.exchange(0) == 1) {
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_GetDeployCfg(&cfg);
        if (pstBase->ucNetType.load() == 1) {
            COS_LOG_INFO(TRAS_LOGSTR, "IPV6 NetWork Never UPNP");
        } else if (cfg.ucUpnpEnable == 0) {
            COS_LOG_INFO(TRAS_LOGSTR, "UPnP mapping off by the deployment settings");
        } else {
            uint16_t in = 0;
            uint16_t ext = 0;
            {
                CosLockGuard lock(&pstBase->hAddrMutex);
                in = pstBase->usListenPort;
                ext = pstBase->usExtPort;
            }
            Tras_UpnpAddMap("TCP", in, ext, 0, TrasBase_OnUpnpResult);
        }
    }
    if (pstBase->ucNeedLanSearch.exchange(0) == 1) TrasLansearch_StartSearch();
}

int32_t TrasBase_ProcSock(stru_TRAS_BASE *pstBase, COS_FDSET hReadSet, COS_FDSET hWriteSet, int64_t tNow) {
    Cos_InetFDZero(hReadSet);
    Cos_InetFDZero(hWriteSet);
    int32_t maxFd = -1;
    auto watch = [&maxFd](COS_SOCKET s, COS_FDSET set) {
        if (s == COS_INVALID_SOCKET) return;
        Cos_InetFDSet(s, set);
        if (s > maxFd) maxFd = s;
    };
    const COS_SOCKET srv = pstBase->iSrvSock.load();
    if (pstBase->ucSrvConnected.load() == 1) {
        watch(srv, hReadSet);
    } else if (pstBase->ucSrvConnecting.load() == 1) {
        watch(srv, hWriteSet);
    } else {
        TrasBase_CloseSock(pstBase->iSrvSock);
    }
    // Accepting rests a while after running out of descriptors.
    const bool accepting = pstBase->uiAcceptHoldMs == 0 ||
                           static_cast<int32_t>(Cos_GetTickCount() - pstBase->uiAcceptHoldUntil) >= 0;
    const COS_SOCKET listenSock = accepting ? pstBase->iListenSock.load() : COS_INVALID_SOCKET;
    const COS_SOCKET lanSock = pstBase->iLanSock.load();
    watch(listenSock, hReadSet);
    watch(lanSock, hReadSet);
    if (maxFd < 1) return accepting ? 0 : 1;  // resting: the flow pauses rather than spins
    int32_t ready = 0;
    if (Cos_SocketSelect(maxFd + 1, hReadSet, hWriteSet, nullptr, TRAS_SELECT_MS, &ready) != COS_OK) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Select Error.");
        return -1;
    }
    if (ready < 0) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Select Error.iReady is 0");
        return -1;
    }
    if (ready == 0) return 1;
    const COS_SOCKET srvNow = pstBase->iSrvSock.load();
    if (srvNow != COS_INVALID_SOCKET && pstBase->ucSrvConnected.load() == 1 && Cos_InetFDIsSet(srvNow, hReadSet)) {
        TrasServer_ProcServRecv(pstBase, tNow);
    }
    if (srvNow != COS_INVALID_SOCKET && pstBase->ucSrvConnecting.load() == 1 && Cos_InetFDIsSet(srvNow, hWriteSet)) {
        TrasServer_CheckConnect(pstBase);
    }
    if (listenSock != COS_INVALID_SOCKET && Cos_InetFDIsSet(listenSock, hReadSet)) {
        TrasServer_ProcListenAccept(pstBase, tNow);
    }
    if (lanSock != COS_INVALID_SOCKET && Cos_InetFDIsSet(lanSock, hReadSet)) TrasLanSearch_ProcRecv(pstBase);
    return 0;
}

void TrasBase_ProcStop(stru_TRAS_BASE *pstBase, int64_t tNow) {
    {
        CosLockGuard lock(&pstBase->hAddrMutex);  // the mapping thread writes it too
        std::memset(pstBase->acUpnpExtIp, 0, sizeof(pstBase->acUpnpExtIp));
    }
    pstBase->ucUpnpMapped.store(0);
    TrasTunnel_StopAll(pstBase, tNow);
    CloseAllSlotSocket(pstBase);
    const COS_SOCKET srv = pstBase->iSrvSock.exchange(COS_INVALID_SOCKET);
    if (srv != COS_INVALID_SOCKET) {
        Cos_SocketShutDown(srv, 2);
        Cos_SocketClose(srv);
    }
    TrasBase_ResetSockBuf(pstBase->pstSrvRecvBuf);
    // The link is gone: the state says so (a resumed flow starts it anew),
    // without a callback, as the stop is this side's own doing.
    pstBase->enServerState.store(EN_TRAS_SERVER_STATE_INIT, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "Base Proc Stop.Clear All tunnel.");
}

uint32_t TrasBase_EventPass(stru_TRAS_BASE *pstBase) {
    const bool autherEvent = pstBase->ucAutherEvent.load(std::memory_order_acquire) == 1;
    const bool srvEvent = pstBase->ucSrvStateEvent.load(std::memory_order_acquire) == 1;
    if (pstBase->ucFlowState.load() != kFlowRunning && !autherEvent && !srvEvent) return TRAS_IDLE_PAUSE_MS;
    // An event whose callback is not registered stays pending.
    if (autherEvent) {
        if (PFUN_TRAS_AUTHER_STATE cb = pstBase->pfunAutherState.load()) {
            pstBase->ucAutherEvent.store(0);
            cb(pstBase->ucAutherState.load(), pstBase->uiAutherErr.load());
        }
    }
    if (srvEvent) {
        if (PFUN_TRAS_SERVER_STATE cb = pstBase->pfunServerState.load()) {
            pstBase->ucSrvStateEvent.store(0);
            const uint8_t state = pstBase->enServerState.load();
            cb(state);
            COS_LOG_INFO(TRAS_LOGSTR, "ServerState Event Callback: %s", TrasServer_StateName(state));
        }
    }
    if (pstBase->ucRegCidEvent.load(std::memory_order_acquire) == 1) {
        if (PFUN_TRAS_REGCID cb = pstBase->pfunRegCid.load()) {
            pstBase->ucRegCidEvent.store(0);
            const uint64_t cid = pstBase->llidCid.load();
            cb(cid, pstBase->aucRegInfo);
            COS_LOG_INFO(TRAS_LOGSTR, "Server RegCID Callback: CID is %llu", static_cast<unsigned long long>(cid));
        }
    }
    TrasTunnel_ProcessEvent(pstBase);
    return TRAS_EVENT_PAUSE_MS;
}

uint32_t TrasBase_RecvPass(stru_TRAS_BASE *pstBase) {
    if (pstBase->ucFlowState.load() != kFlowRunning) return TRAS_IDLE_PAUSE_MS;
    const int32_t r = TrasTunnel_ProcessRecv(pstBase, pstBase->hRecvReadSet, pstBase->hRecvWriteSet);
    if (r == 0) return 100;  // no slot to read
    if (r == 1) return 20;   // held data offered again
    if (r < 0) return 10;    // select error
    return 0;                // fresh bytes or a timed-out select: read again at once
}

uint32_t TrasBase_SendPass(stru_TRAS_BASE *pstBase) {
    if (pstBase->ucFlowState.load() != kFlowRunning) return TRAS_IDLE_PAUSE_MS;
    uint32_t pending = 0;
    const int32_t r = TrasTunnel_ProcessSend(pstBase, &pending);
    if (r >= 3) {
        if (++pstBase->uiSendBurst <= kSendBurstMax) return 0;
    } else if (r == 0) {
        return kSendIdleMs;
    } else if (pending != 0 && pstBase->uiSendPasses < kSendPendingMax) {
        ++pstBase->uiSendPasses;
        return 0;
    }
    pstBase->uiSendBurst = 0;
    pstBase->uiSendPasses = 0;
    return kSendYieldMs;
}
