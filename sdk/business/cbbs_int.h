// The SDK base's own record and its engine step table, for the base's
// sources and its tests.
#pragma once

#include <cstdint>

#include "cbbs.h"
#include "cos_list.h"
#include "cos_thread.h"

// What the steps of the engine set-up are given.
struct stru_CBBS_IDENTITY {
    uint32_t uiServiceType;
    const char *pucCompanyId;
    const char *pucCompanyKey;
    const char *pucAppId;
    const char *pucSymbol;
};

enum EN_CBBS_STEP_GUARD : uint32_t {
    EN_CBBS_STEP_UNGUARDED = 0,  // result ignored
    EN_CBBS_STEP_GUARDED = 1,    // a non-zero result ends the set-up
    EN_CBBS_STEP_STREAMER = 2,   // runs, guarded, only on the device side
};

// One engine step: its name (logged), its start, how its result counts, its
// teardown (NULL: none) and its place in the teardown (lower goes first).
struct stru_CBBS_ENGINE_STEP {
    const char *pucName;
    uint32_t (*pfunInit)(const stru_CBBS_IDENTITY *pstId);
    uint32_t uiGuard;  // EN_CBBS_STEP_GUARD
    uint32_t (*pfunDestroy)();
    uint32_t uiDownOrder;
};

// The steps in start order; the default table unless a test set another.
const stru_CBBS_ENGINE_STEP *Cbbs_EngineSteps(uint32_t *puiCount);
// Test seam: another table (NULL: the default one again). Set while the
// base is not initialised.
void Cbbs_SetEngineSteps(const stru_CBBS_ENGINE_STEP *pstSteps, uint32_t uiCount);

struct stru_CBBS_SUPPORT_NODE {
    uint32_t uiSupport;
    uint32_t uiStart;
    uint32_t uiPid;
    stru_COS_LIST_NODE stNode;
};

// The base's record: everything under stMutex (recursive).
struct stru_CBBS_BASE {
    uint32_t uiServiceType;
    uint32_t bInit;
    uint32_t bStart;
    stru_COS_LIST stSupportList;
};

// Test seam of the direct-run message: the allocation (Cos_MsgAlloc by default).
using PFUN_CBBS_MSGALLOC = stru_COS_MSG *(*)(uint32_t uiSrcPid, uint32_t uiDstPid, uint32_t uiSrcSubId,
                                             uint32_t uiDstSubId, uint32_t uiMsgId);
void Cbbs_SetMsgAlloc(PFUN_CBBS_MSGALLOC pfunAlloc);
stru_COS_MSG *Cbbs_MsgAlloc(uint32_t uiSrcPid, uint32_t uiDstPid, uint32_t uiMsgId);
