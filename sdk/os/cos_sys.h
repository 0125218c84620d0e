// The entry of the OS layer: one start (Cos_SysInit) and one teardown
// (Cos_SysDeInit) of the process-wide runtime, the framework lock and the
// instance registry.
//
// Start and teardown run on one thread (the application's main thread),
// before any other SDK module starts and after every one has stopped; they
// are not guarded against concurrent calls. The started flag is atomic so
// that other threads may read it.
//
// The start runs fixed steps: platform tables, memory, the two paths, the
// work and cache folders (owner-only), the logger, the socket layer with
// its host-name thread "Cos_InetMgr", the framework lock, the instance
// registry, the timers with "COS_TIMER", the message manager with
// "COS_PID_MGR", the configuration-file cipher and the work mode. A failed
// step prints its text on the standard output (the logger may not exist
// yet), the steps already done are undone in the teardown order, and the
// start returns 1.
//
// The instance registry's two lists are guarded by the framework lock; its
// records are allocated with COS_MALLOCCLR and freed by the registry.
#pragma once

#include <cstdint>

#include "cos_types.h"

// 0 started (or already started: "Cos reinited"); 1 a step failed; 2 a path
// is NULL or empty; 3 no memory for the paths.
uint32_t Cos_SysInit(const char *pucWorkPath, const char *pucCachePath);
// Acts only when started.
void Cos_SysDeInit();
uint32_t Cos_SysIsInit();

// Steps of the start, in order, as the step hook sees them.
enum EN_COS_SYS_STEP : uint32_t {
    EN_COS_SYS_STEP_TABLES = 3,
    EN_COS_SYS_STEP_MEM = 4,
    EN_COS_SYS_STEP_PATHS = 5,
    EN_COS_SYS_STEP_DIRS = 6,
    EN_COS_SYS_STEP_LOG = 7,
    EN_COS_SYS_STEP_INET = 8,
    EN_COS_SYS_STEP_FRMWK = 9,
    EN_COS_SYS_STEP_INSTANCE = 10,
    EN_COS_SYS_STEP_TIMER = 11,
    EN_COS_SYS_STEP_PIDMGR = 12,
    EN_COS_SYS_STEP_CFGFILE = 13,
    EN_COS_SYS_STEP_WORKMODE = 14,
};

// Test hook: called before each step from EN_COS_SYS_STEP_TABLES on; a
// non-zero result makes that step fail without running it. From
// EN_COS_SYS_STEP_MEM on the platform tables are loaded, so a hook may
// replace single slots there (loading refills every slot). NULL removes it.
using PFUN_COS_SYS_STEP_HOOK = uint32_t (*)(uint32_t uiStep);
void Cos_SysSetStepHook(PFUN_COS_SYS_STEP_HOOK pfunHook);

// Framework lock: recursive, taken only by the instance registry.
uint32_t Cos_FrmwkInit();
void Cos_FrmwkDeInit();
uint32_t Cos_FrmwkLock();
uint32_t Cos_FrmwkUnLock();

// Instance registry. Ids start at 4 and grow by 4.
using PFUN_COS_INSTANCE_NTY = void (*)(uint32_t uiInstId);
struct stru_COS_INSTANCE_REG;
using COS_INSTANCE_REG = stru_COS_INSTANCE_REG *;

uint32_t Cos_InstanceInit();
void Cos_InstanceDeInit();
// A new id, recorded and announced to every listener; 0 when the registry
// is not started or memory runs out.
uint32_t Cos_InstanceAlloc();
uint32_t Cos_InstanceFree(uint32_t uiInstId);
// Registers the listener and calls it at once for every recorded id; NULL
// when the registry is not started or memory runs out.
COS_INSTANCE_REG Cos_InstanceHandleReg(PFUN_COS_INSTANCE_NTY pfunNty);
uint32_t Cos_InstanceHandleUnReg(COS_INSTANCE_REG phInstReg);
