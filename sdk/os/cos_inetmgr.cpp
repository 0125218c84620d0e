// The socket side's start and stop, and the host-name cache with its thread
// "Cos_InetMgr".
//
// Locks: g_lifeMutex serialises Cos_InetMgrInit and Cos_InetMgrDeInit;
// g_cacheMutex guards the host list, every entry's fields and the local IP
// text. The two are taken in that order only, and g_cacheMutex is never held
// while a name is resolved or while the thread is deleted.
//
// Each start bumps a generation number that the thread carries; a stop bumps
// it again under g_cacheMutex before it frees the entries. The thread touches
// an entry only under g_cacheMutex after seeing its own generation, so a
// thread that outlives Cos_ThreadDelete's 3 s wait (a slow resolver) finds
// nothing to write and ends. Callers look their entry up again by name on
// every check, so a stop while they wait leaves them nothing stale.
//
// The thread passes every 200 ms (the work-mode wait); it examines the cache
// on every pass while a local IP is known, else on every fifth pass. A name
// asked for the first time ends a normal-mode wait and is examined at once,
// and its caller is woken by the resolution rather than polling in 200 ms
// steps: a first look-up costs the resolver's time, not up to two passes.
#include "cos_inetmgr.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "itrd_ssl.h"

namespace {

constexpr const char *kNoLocalIp = "0.0.0.0";
constexpr const char *kThreadName = "Cos_InetMgr";
constexpr uint8_t kIdlePassEvery = 5;          // passes per examination while no local IP is known
constexpr uint32_t kWorkWaitTimeOutMs = 30000;  // the work-mode wait's limit in its waiting mode
constexpr uint32_t kPassSleepMs = 200;

std::mutex g_lifeMutex;
std::mutex g_cacheMutex;
// With g_cacheMutex: a name was added, resolved, or the manager stopped.
// Never destroyed: a program that exits without stopping the runtime must
// not destroy it under the look-up thread still waiting on it.
std::condition_variable &g_hostCv = *new std::condition_variable;
bool g_hostNew = false;  // under g_cacheMutex: a name waits for its first look-up

struct InetMgrState {
    std::atomic<uint32_t> uiRunning{0};
    std::atomic<uint32_t> uiGeneration{0};  // written under g_cacheMutex
    char aucLocalIp[COS_INET_LOCALIP_LEN] = "0.0.0.0";  // guarded by g_cacheMutex
    stru_COS_LIST stHostList{};                          // guarded by g_cacheMutex
    COS_THREAD hThread = nullptr;                        // guarded by g_lifeMutex
    std::atomic<uint32_t> uiFailCount{0};                // rate limit of the failure line
};
InetMgrState g_mgr;

bool Alive(uint32_t gen) {
    return g_mgr.uiRunning.load(std::memory_order_acquire) != 0 &&
           g_mgr.uiGeneration.load(std::memory_order_acquire) == gen;
}

// Under g_cacheMutex.
stru_COS_INET_HOSTNODE *FindHost(const char *pucName) {
    stru_COS_LIST_ITER it{};
    for (auto *n = static_cast<stru_COS_INET_HOSTNODE *>(Cos_ListLoopHead(&g_mgr.stHostList, &it)); n != nullptr;
         n = static_cast<stru_COS_INET_HOSTNODE *>(Cos_ListLoopNext(&g_mgr.stHostList, &it))) {
        if (Cos_StrCmp(n->pucName, pucName) == 0) return n;
    }
    return nullptr;
}

// Under g_cacheMutex. The count is tested first: taking the head of an
// empty list logs an error.
void FreeHosts() {
    while (g_mgr.stHostList.uiCount != 0) {
        auto *n = static_cast<stru_COS_INET_HOSTNODE *>(Cos_list_NodeRmvHead(&g_mgr.stHostList));
        free(n->pucName);
        free(n);
    }
}

bool IsBlank(const char *s) {
    for (; *s != '\0'; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

constexpr uint32_t kRefreshMs = static_cast<uint32_t>(COS_INETMGR_REFRESH_S) * 1000u;

// One examination of the cache: every entry that is new, failed, or older
// than the refresh period is resolved again, outside the lock. Ages come
// from the monotonic tick (wrap-safe difference); the calendar time is only
// stored.
void ExaminePass(uint32_t gen) {
    const int64_t now = Cos_Time();
    const uint32_t nowTick = Cos_GetTickCount();
    std::vector<stru_COS_INET_HOSTNODE *> due;
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        if (!Alive(gen)) return;
        stru_COS_LIST_ITER it{};
        for (auto *n = static_cast<stru_COS_INET_HOSTNODE *>(Cos_ListLoopHead(&g_mgr.stHostList, &it));
             n != nullptr; n = static_cast<stru_COS_INET_HOSTNODE *>(Cos_ListLoopNext(&g_mgr.stHostList, &it))) {
            if (n->tResolveTime == 0 || nowTick - n->uiResolveTick >= kRefreshMs) due.push_back(n);
        }
    }
    for (stru_COS_INET_HOSTNODE *node : due) {
        stru_COS_INET_HOSTNODE scratch{};
        {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            if (!Alive(gen)) return;
            node->tResolveTime = 0;  // callers wait while it is refreshed
            scratch.pucName = Cos_StrDup(node->pucName);
        }
        const uint32_t ret = Cos_InetGetHostAddrNode(&scratch);
        {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            if (Alive(gen)) {
                node->stIpArray = scratch.stIpArray;
                node->tResolveTime = (ret == COS_OK) ? now : 0;
                node->uiResolveTick = nowTick;
            }
        }
        g_hostCv.notify_all();
        if (ret != COS_OK && Cos_LogFilterPass(g_mgr.uiFailCount))
            COS_LOG(COS_LOGSTR, EN_COS_LOG_LVL_ERRFILTER, "Cos_InetGetHostByName %s failed",
                    scratch.pucName ? scratch.pucName : "");
        free(scratch.pucName);
    }
}

}  // namespace

uint32_t Cos_InetMgrInit() {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    const auto init = Cos_GetInetFuns().pfunInit.load(std::memory_order_relaxed);
    if (init == nullptr) return COS_OK;
    if (init() != COS_OK) return COS_ERR;
    if (g_mgr.hThread != nullptr) return COS_OK;  // already started

    iTrd_Ssl_Init();
    uint32_t gen;
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        Cos_Vsnprintf(g_mgr.aucLocalIp, sizeof(g_mgr.aucLocalIp), "%s", kNoLocalIp);
        FreeHosts();
        g_mgr.uiFailCount.store(0, std::memory_order_relaxed);
        gen = g_mgr.uiGeneration.load(std::memory_order_relaxed) + 1;
        g_mgr.uiGeneration.store(gen, std::memory_order_release);
        g_mgr.uiRunning.store(1, std::memory_order_release);
    }
    const uint32_t ret = Cos_ThreadCreate(kThreadName, EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT,
                                          &Cos_InetMgrProc, reinterpret_cast<void *>(static_cast<uintptr_t>(gen)),
                                          nullptr, &g_mgr.hThread);
    if (ret != COS_OK) {
        {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            g_mgr.uiRunning.store(0, std::memory_order_release);
            g_mgr.hThread = nullptr;
        }
        // The start failed as a whole: nothing of it stays (no stop follows).
        iTrd_Ssl_DeInit();
        const auto deinit = Cos_GetInetFuns().pfunDeInit.load(std::memory_order_relaxed);
        if (deinit != nullptr) deinit();
    }
    return ret;
}

uint32_t Cos_InetMgrDeInit() {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    const auto deinit = Cos_GetInetFuns().pfunDeInit.load(std::memory_order_relaxed);
    if (deinit == nullptr) return COS_OK;
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        g_mgr.uiRunning.store(0, std::memory_order_release);
        g_mgr.uiGeneration.store(g_mgr.uiGeneration.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    g_hostCv.notify_all();
    if (g_mgr.hThread != nullptr) {
        Cos_ThreadDelete(g_mgr.hThread);
        g_mgr.hThread = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        FreeHosts();
    }
    iTrd_Ssl_DeInit();
    deinit();
    return COS_OK;
}

uint32_t Cos_InetSetLocalIp(const char *pucLocalIp) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    const char *text = (pucLocalIp == nullptr || pucLocalIp[0] == '\0') ? kNoLocalIp : pucLocalIp;
    Cos_Vsnprintf(g_mgr.aucLocalIp, sizeof(g_mgr.aucLocalIp), "%s", text);
    return COS_OK;
}

uint32_t Cos_InetGetLocalIpText(char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    memcpy(pucOut, g_mgr.aucLocalIp, COS_INET_LOCALIP_LEN);
    return COS_OK;
}

uint32_t Cos_InetMgrGetHostCount() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    return g_mgr.stHostList.uiCount;
}

uint32_t Cos_InetGetHostByName(const char *pucName, stru_COS_INET_IPARRAY *pstIpArrayInfo, COS_BOOL *pbOutWait) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    COS_CHECK_PTR(COS_LOGSTR, pstIpArrayInfo);
    COS_CHECK_PTR(COS_LOGSTR, pbOutWait);
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        if (g_mgr.uiRunning.load(std::memory_order_acquire) == 0) {
            // Nothing would ever resolve the name: no entry, no wait.
            COS_LOG_ERR(COS_LOGSTR, "inet manager not started, host(%s)", pucName);
            *pbOutWait = COS_TRUE;
            return COS_ERR;
        }
        if (FindHost(pucName) == nullptr) {
            auto *node = static_cast<stru_COS_INET_HOSTNODE *>(COS_MALLOCCLR(sizeof(stru_COS_INET_HOSTNODE)));
            char *name = node ? Cos_StrDup(pucName) : nullptr;
            if (name == nullptr) {
                free(node);
                COS_LOG_CALLERR(COS_LOGSTR, "COS_MALLOCCLR", 0);
                return COS_ERR;
            }
            node->pucName = name;
            Cos_list_NodeInit(&node->stNode, node);
            Cos_List_NodeAddTail(&g_mgr.stHostList, &node->stNode);
            g_hostNew = true;
            g_hostCv.notify_all();
        }
    }
    std::unique_lock<std::mutex> lock(g_cacheMutex);
    const stru_COS_INET_HOSTNODE *node = nullptr;
    // Looked up again by name on every wake: a stop frees the entries.
    g_hostCv.wait_for(lock, std::chrono::milliseconds(COS_INETMGR_WAIT_STEP_MS * COS_INETMGR_WAIT_STEPS), [&] {
        node = FindHost(pucName);
        return node == nullptr || node->tResolveTime != 0;
    });
    if (node != nullptr && node->tResolveTime != 0) {
        *pstIpArrayInfo = node->stIpArray;
        *pbOutWait = COS_FALSE;
        return COS_OK;
    }
    *pbOutWait = COS_TRUE;
    return COS_ERR;
}

uint32_t Cos_InetGetHostAddrNode(stru_COS_INET_HOSTNODE *pstNode) {
    COS_CHECK_PTR(COS_LOGSTR, pstNode);
    COS_LOG_INFO(COS_LOGSTR, "get host(%s) ip address", pstNode->pucName ? pstNode->pucName : "");
    pstNode->stIpArray.uiCount = 0;
    const auto resolve = Cos_GetInetFuns().pfunGetHostByName.load(std::memory_order_relaxed);
    if (resolve == nullptr || pstNode->pucName == nullptr || IsBlank(pstNode->pucName)) return COS_ERR;
    const uint32_t ret = resolve(pstNode->pucName, &pstNode->stIpArray);
    if (pstNode->stIpArray.uiCount > COS_INET_IPARRAY_MAX) pstNode->stIpArray.uiCount = 0;  // a broken resolver
    return (ret == COS_OK && pstNode->stIpArray.uiCount > 0) ? COS_OK : COS_ERR;
}

uint32_t Cos_InetMgrProc(void *pvArg) {
    const auto gen = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvArg));
    uint8_t passCount = 0;
    while (Alive(gen)) {
        bool examine;
        {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            examine = Cos_StrCmp(g_mgr.aucLocalIp, kNoLocalIp) != 0;
        }
        if (!examine) examine = (++passCount % kIdlePassEvery) == 0;
        {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            examine = examine || g_hostNew;
            g_hostNew = false;
        }
        if (examine) ExaminePass(gen);
        if (Cos_WorkModuleGetMode() != EN_COS_WORK_MODE_NORMAL) {
            Cos_WorkModuleWait(1, kWorkWaitTimeOutMs, kPassSleepMs);
            continue;
        }
        std::unique_lock<std::mutex> lock(g_cacheMutex);
        g_hostCv.wait_for(lock, std::chrono::milliseconds(kPassSleepMs), [&] { return g_hostNew || !Alive(gen); });
    }
    return COS_OK;
}
