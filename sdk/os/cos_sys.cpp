// OS layer start-up and teardown, framework lock and instance registry (see
// cos_sys.h for the contract).
//
// The start records which steps are done in a bit mask; a failed step and
// the teardown both undo exactly those steps, in the teardown order. The
// work and cache folders are made owner-only: the configuration (account
// names, passwords) and the recordings live below them.
#include "cos_sys.h"

#include <atomic>
#include <cstdio>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_inetmgr.h"
#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_qtimer.h"
#include "cos_thread.h"

namespace {

// Ids advance by this step; 0 is never handed out.
constexpr uint32_t kInstIdStep = 4;  // ids 4, 8, 12, ...

// Set only after every step has succeeded, so a failed start leaves it false and Cos_SysDeInit
// then does nothing.
std::atomic<bool> g_bStarted{false};
uint32_t g_uiDoneSteps = 0;  // bit per EN_COS_SYS_STEP done; start/teardown thread only
// Read once per step by RunStep; NULL means the steps run unhooked.
std::atomic<PFUN_COS_SYS_STEP_HOOK> g_pfunStepHook{nullptr};

stru_COS_MUTEX g_stFrmwkLock;
// True while the mutex exists; Cos_FrmwkLock and Cos_FrmwkUnLock return COS_ERR when it is false.
std::atomic<bool> g_bFrmwkInit{false};

// One allocated id, kept in the registry's id list.
struct stru_COS_INSTANCE {
    uint32_t uiInstId;
    stru_COS_LIST_NODE stNode;
};

// Guarded by the framework lock.
struct InstanceRegistry {
    // False outside Cos_InstanceInit..Cos_InstanceDeInit, and every registry call refuses while it
    // is false.
    bool bInit = false;
    // The last id handed out; the next one is this plus 4.
    uint32_t uiLastId = 0;
    stru_COS_LIST stIds{};
    stru_COS_LIST stRegs{};
};
InstanceRegistry g_stInst;

// Step values 3 to 14 use bits 3 to 14 of the done mask.
constexpr uint32_t StepBit(uint32_t uiStep) { return 1u << uiStep; }

void PrintFail(const char *pucText) {
    // Flushed at once so the text is out before the undo runs.
    printf("%s\r\n", pucText);
    fflush(stdout);
}

// The six table loaders, each with its own failure text.
uint32_t SysLoadTables() {
    const struct {
        uint32_t (*pfunLoad)();
        const char *pucText;
    } loaders[] = {
        {&LoadMutexSys, "init LoadMutexSys fail!"}, {&LoadFileSys, "init LoadFileSys fail!"},
        {&LoadThreadSys, "init LoadThreadSys fail!"}, {&LoadTimeSys, "init LoadTimeSys fail!"},
        {&LoadInetSys, "init LoadInetSys fail!"},   {&LoadStringSys, "init LoadStringSys fail!"},
    };
    // Stops at the first loader that fails. The tables step has no undo, so tables already loaded
    // stay as they are.
    for (const auto &l : loaders) {
        if (l.pfunLoad() != COS_OK) {
            PrintFail(l.pucText);
            return COS_ERR;
        }
    }
    return COS_OK;
}

void FreePaths() {
    // Undo of the paths step: both settings are set to NULL.
    Cos_SetWorkPath(nullptr);
    Cos_SetCachePath(nullptr);
}

// Undo of each step, in the teardown order.
constexpr struct {
    uint32_t uiStep;
    void (*pfunUndo)();
} kTeardown[] = {
    {EN_COS_SYS_STEP_TIMER, [] { Cos_TimerDeInit(); }},
    {EN_COS_SYS_STEP_PIDMGR, &Cos_PidMgrStop},
    {EN_COS_SYS_STEP_INSTANCE, &Cos_InstanceDeInit},
    {EN_COS_SYS_STEP_FRMWK, &Cos_FrmwkDeInit},
    {EN_COS_SYS_STEP_LOG, [] { Cos_LogDeInit(); }},
    {EN_COS_SYS_STEP_INET, [] { Cos_InetMgrDeInit(); }},
    {EN_COS_SYS_STEP_CFGFILE, &Cos_CfgFileDeInit},
    {EN_COS_SYS_STEP_PATHS, &FreePaths},
    {EN_COS_SYS_STEP_MEM, &Cos_MemDeInit},
};

void UndoSteps() {
    for (const auto &t : kTeardown) {
        // Only marked steps are undone. A start that failed at FRMWK, with LOG and INET done,
        // undoes LOG, INET, PATHS and MEM, in that order.
        if ((g_uiDoneSteps & StepBit(t.uiStep)) != 0) t.pfunUndo();
    }
    // Cleared so that a second undo does nothing.
    g_uiDoneSteps = 0;
}

// Runs one step unless the hook fails it; on failure prints the text (when
// there is one) and undoes every step done so far.
template <class F>
bool RunStep(uint32_t uiStep, F &&init, const char *pucFailText) {
    const PFUN_COS_SYS_STEP_HOOK pfunHook = g_pfunStepHook.load();
    // A hook returning non-zero fails the step, and the short-circuit keeps init from being called
    // at all.
    const bool bFailed = (pfunHook != nullptr && pfunHook(uiStep) != 0) || init() != COS_OK;
    if (!bFailed) {
        g_uiDoneSteps |= StepBit(uiStep);
        return true;
    }
    // The paths and dirs steps pass no text and print nothing.
    if (pucFailText != nullptr) PrintFail(pucFailText);
    // The failing step's own bit is not set, so only earlier steps are undone; a failing step must
    // clear up after itself.
    UndoSteps();
    return false;
}

// The settings keep normalised copies of the paths (see Cos_SetWorkPath).
uint32_t SysSetPaths(const char *pucWorkPath, const char *pucCachePath) {
    if (Cos_SetWorkPath(pucWorkPath) != COS_OK) return COS_ERR;
    if (Cos_SetCachePath(pucCachePath) != COS_OK) {
        // Cleared here because this step's bit stays unset, so the undo would not reach the work
        // path.
        Cos_SetWorkPath(nullptr);
        return COS_ERR;
    }
    // Debug print and device ability are reset to these values on every start.
    Cos_SetDebugPrint(0);
    Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_MID);
    return COS_OK;
}

// A folder that cannot be made does not stop the start.
uint32_t SysMakeDirs() {
    Cos_DirMake(Cos_GetWorkPath(), EN_COS_FILE_PERM_USR);
    Cos_DirMake(Cos_GetCachePath(), EN_COS_FILE_PERM_USR);
    return COS_OK;
}

// The counts are tested first: taking the head of an empty list logs an error.
void FreeInstanceLists() {
    while (g_stInst.stIds.uiCount != 0) COS_FREE(Cos_list_NodeRmvHead(&g_stInst.stIds));
    while (g_stInst.stRegs.uiCount != 0) COS_FREE(Cos_list_NodeRmvHead(&g_stInst.stRegs));
}

}  // namespace

// One listener. Its address is the COS_INSTANCE_REG handle, and only the registry's list holds it.
struct stru_COS_INSTANCE_REG {
    PFUN_COS_INSTANCE_NTY pfunNty;
    stru_COS_LIST_NODE stNode;
};

uint32_t Cos_SysInit(const char *pucWorkPath, const char *pucCachePath) {
    // A repeated start returns 0 without looking at the paths.
    if (g_bStarted.load()) {
        COS_LOG_WARN(COS_LOGSTR, "Cos reinited");
        return COS_OK;
    }
    if (pucWorkPath == nullptr || pucWorkPath[0] == '\0' || pucCachePath == nullptr || pucCachePath[0] == '\0') {
        return COS_ERR_PARAM;
    }
    // Reset so that the undo sees only this start's steps.
    g_uiDoneSteps = 0;
    if (!RunStep(EN_COS_SYS_STEP_TABLES, &SysLoadTables, "init LoadCos fail!")) return COS_ERR;
    if (!RunStep(EN_COS_SYS_STEP_MEM, &Cos_MemInit, "init Mem fail!")) return COS_ERR;
    // Any failure of this step, a hook failure included, returns COS_ERR_MEM rather than COS_ERR.
    if (!RunStep(EN_COS_SYS_STEP_PATHS, [&] { return SysSetPaths(pucWorkPath, pucCachePath); }, nullptr)) {
        return COS_ERR_MEM;
    }
    const struct {
        uint32_t uiStep;
        uint32_t (*pfunInit)();
        const char *pucText;
    } steps[] = {
        {EN_COS_SYS_STEP_DIRS, &SysMakeDirs, nullptr},
        {EN_COS_SYS_STEP_LOG, &Cos_LogInit, "init log fail!"},
        {EN_COS_SYS_STEP_INET, &Cos_InetMgrInit, "init socket fail!"},
        {EN_COS_SYS_STEP_FRMWK, &Cos_FrmwkInit, "init Frmwk fail!"},
        {EN_COS_SYS_STEP_INSTANCE, &Cos_InstanceInit, "init Frmwk_instance fail!"},
        {EN_COS_SYS_STEP_TIMER, &Cos_TimerInit, "init Frmwk_timer fail!"},
        {EN_COS_SYS_STEP_PIDMGR, &Cos_PidMgrStart, "init Frmwk_pidmgr fail!"},
        {EN_COS_SYS_STEP_CFGFILE, &Cos_CfgFileInit, "init CfgFile fail!"},
        {EN_COS_SYS_STEP_WORKMODE, &WorkModuleInit, "init WorkModuleInit fail!"},
    };
    // Each step runs only after all the steps before it have succeeded; by the time this returns,
    // the first failure has already been undone.
    for (const auto &s : steps) {
        if (!RunStep(s.uiStep, s.pfunInit, s.pucText)) return COS_ERR;
    }
    g_bStarted.store(true);
    COS_LOG_INFO(COS_LOGSTR, "Cos init ok");
    return COS_OK;
}

void Cos_SysDeInit() {
    if (!g_bStarted.load()) return;
    UndoSteps();
    g_bStarted.store(false);
}

uint32_t Cos_SysIsInit() { return g_bStarted.load() ? 1 : 0; }

void Cos_SysSetStepHook(PFUN_COS_SYS_STEP_HOOK pfunHook) { g_pfunStepHook.store(pfunHook); }

// ---- framework lock ----

uint32_t Cos_FrmwkInit() {
    // Repeated calls keep the existing mutex.
    if (g_bFrmwkInit.load()) return COS_OK;
    const uint32_t uiRet = Cos_MutexCreate(&g_stFrmwkLock);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_MutexCreate", uiRet);
        return COS_ERR;
    }
    // Set after the mutex exists, so Cos_FrmwkLock never uses one that was not created.
    g_bFrmwkInit.store(true);
    return COS_OK;
}

void Cos_FrmwkDeInit() {
    // The exchange lets only the first call delete the mutex.
    if (!g_bFrmwkInit.exchange(false)) return;
    Cos_MutexDelete(&g_stFrmwkLock);
}

uint32_t Cos_FrmwkLock() { return g_bFrmwkInit.load() ? Cos_MutexLock(&g_stFrmwkLock) : COS_ERR; }
uint32_t Cos_FrmwkUnLock() { return g_bFrmwkInit.load() ? Cos_MutexUnLock(&g_stFrmwkLock) : COS_ERR; }

// ---- instance registry ----

namespace {
// Holds the framework lock for a scope; ok() is false when there is none.
class FrmwkGuard {
public:
    // A failed Cos_FrmwkLock leaves locked_ false, so the destructor does not unlock.
    FrmwkGuard() : locked_(Cos_FrmwkLock() == COS_OK) {}
    ~FrmwkGuard() {
        if (locked_) Cos_FrmwkUnLock();
    }
    FrmwkGuard(const FrmwkGuard &) = delete;
    FrmwkGuard &operator=(const FrmwkGuard &) = delete;
    bool ok() const { return locked_; }

private:
    bool locked_;
};
}  // namespace

uint32_t Cos_InstanceInit() {
    FrmwkGuard lock;
    if (!lock.ok()) return COS_ERR;
    // Records left from an earlier run are freed, and ids restart at 4.
    FreeInstanceLists();
    g_stInst.uiLastId = 0;
    g_stInst.bInit = true;
    return COS_OK;
}

void Cos_InstanceDeInit() {
    FrmwkGuard lock;
    if (!lock.ok()) return;
    FreeInstanceLists();
    g_stInst.bInit = false;
}

uint32_t Cos_InstanceAlloc() {
    FrmwkGuard lock;
    if (!lock.ok() || !g_stInst.bInit) return 0;
    auto *pstId = static_cast<stru_COS_INSTANCE *>(COS_MALLOCCLR(sizeof(stru_COS_INSTANCE)));
    if (pstId == nullptr) return 0;
    // Wrap example: after 0xFFFFFFFC the sum is 0, so the id restarts at 4.
    g_stInst.uiLastId += kInstIdStep;
    if (g_stInst.uiLastId == 0) g_stInst.uiLastId = kInstIdStep;  // 0 means failure
    pstId->uiInstId = g_stInst.uiLastId;
    Cos_list_NodeInit(&pstId->stNode, pstId);
    Cos_List_NodeAddTail(&g_stInst.stIds, &pstId->stNode);
    stru_COS_LIST_ITER stIter;
    // Listeners are told in registration order while the framework lock is held.
    for (auto *pstReg = static_cast<stru_COS_INSTANCE_REG *>(Cos_ListLoopHead(&g_stInst.stRegs, &stIter));
         pstReg != nullptr; pstReg = static_cast<stru_COS_INSTANCE_REG *>(Cos_ListLoopNext(&g_stInst.stRegs, &stIter))) {
        pstReg->pfunNty(pstId->uiInstId);
    }
    return pstId->uiInstId;
}

// Listeners are not told of a freed id; an unknown id gives COS_ERR.
uint32_t Cos_InstanceFree(uint32_t uiInstId) {
    FrmwkGuard lock;
    if (!lock.ok() || !g_stInst.bInit) return COS_ERR;
    stru_COS_LIST_ITER stIter;
    for (auto *pstId = static_cast<stru_COS_INSTANCE *>(Cos_ListLoopHead(&g_stInst.stIds, &stIter)); pstId != nullptr;
         pstId = static_cast<stru_COS_INSTANCE *>(Cos_ListLoopNext(&g_stInst.stIds, &stIter))) {
        if (pstId->uiInstId == uiInstId) {
            Cos_list_NodeRmv(&g_stInst.stIds, &pstId->stNode);
            COS_FREE(pstId);
            return COS_OK;
        }
    }
    return COS_ERR;
}

// The listener is added and replayed under one hold of the lock. An id allocated on another thread
// is therefore announced to it exactly once: either replayed here or told by Cos_InstanceAlloc
// afterwards.
COS_INSTANCE_REG Cos_InstanceHandleReg(PFUN_COS_INSTANCE_NTY pfunNty) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pfunNty);
    FrmwkGuard lock;
    if (!lock.ok() || !g_stInst.bInit) return nullptr;
    auto *pstReg = static_cast<stru_COS_INSTANCE_REG *>(COS_MALLOCCLR(sizeof(stru_COS_INSTANCE_REG)));
    if (pstReg == nullptr) return nullptr;
    pstReg->pfunNty = pfunNty;
    Cos_list_NodeInit(&pstReg->stNode, pstReg);
    Cos_List_NodeAddTail(&g_stInst.stRegs, &pstReg->stNode);
    stru_COS_LIST_ITER stIter;
    for (auto *pstId = static_cast<stru_COS_INSTANCE *>(Cos_ListLoopHead(&g_stInst.stIds, &stIter)); pstId != nullptr;
         pstId = static_cast<stru_COS_INSTANCE *>(Cos_ListLoopNext(&g_stInst.stIds, &stIter))) {
        pfunNty(pstId->uiInstId);
    }
    return pstReg;
}

uint32_t Cos_InstanceHandleUnReg(COS_INSTANCE_REG phInstReg) {
    COS_CHECK_PTR(COS_LOGSTR, phInstReg);
    FrmwkGuard lock;
    if (!lock.ok() || !g_stInst.bInit) return COS_ERR;
    // Only a handle found in the list is touched.
    stru_COS_LIST_ITER stIter;
    for (auto *pstReg = static_cast<stru_COS_INSTANCE_REG *>(Cos_ListLoopHead(&g_stInst.stRegs, &stIter));
         pstReg != nullptr; pstReg = static_cast<stru_COS_INSTANCE_REG *>(Cos_ListLoopNext(&g_stInst.stRegs, &stIter))) {
        // Matched by address, so a stale or foreign handle gives COS_ERR without being
        // dereferenced.
        if (pstReg == phInstReg) {
            Cos_list_NodeRmv(&g_stInst.stRegs, &pstReg->stNode);
            COS_FREE(pstReg);
            return COS_OK;
        }
    }
    return COS_ERR;
}
