// A mutex or condition that cannot be created makes the memory module's init,
// an owner's creation and the work-mode init fail: the failed call is logged,
// what was made before it is undone (ASan's leak check sees what is not),
// and a later init with working primitives starts normally.
#include <gtest/gtest.h>

#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_thread.h"

namespace {

uint32_t RefuseCond(stru_COS_COND *) { return COS_ERR; }

TEST(CosInitFailure, MemoryInitUndoesWhatItMade) {
    Cos_MemDeInit();
    int failures = 0;
    for (int allowed = 0;; allowed++) {
        CosLogCapture logs;
        uint32_t ret = COS_OK;
        {
            CosMutexCreateLimit limit(allowed);
            ret = Cos_MemInit();
        }
        if (ret == COS_OK) break;
        EXPECT_TRUE(logs.Has("call fun:(Cos_MutexCreate) err")) << "creation " << allowed;
        failures++;
    }
    // The module's own lock and one per global set.
    EXPECT_GE(failures, 2);
    void *pv = Cos_MemAlloc(nullptr, 64);
    EXPECT_NE(pv, nullptr);
    Cos_MemFree(pv);
    {
        CosLogCapture logs;
        CosMutexCreateLimit limit(0);
        EXPECT_EQ(Cos_MemOwnerCreate(nullptr, "NOLOCK", 4096), nullptr);
        EXPECT_TRUE(logs.Has("call fun:(Cos_MutexCreate) err"));
    }
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, "LOCKED", 4096);
    EXPECT_NE(owner, nullptr);
    Cos_MemOwnerDel(owner);
    Cos_MemDeInit();
}

TEST(CosInitFailure, WorkModeNeedsItsCondition) {
    Cos_WorkModuleDeInit();
    {
        CosLogCapture logs;
        CosSlot slot(Cos_GetMutexFuns().pfunCondCreate, &RefuseCond);
        EXPECT_EQ(WorkModuleInit(), COS_ERR);
        EXPECT_TRUE(logs.Has("call fun:(Cos_CondCreate) err"));
    }
    EXPECT_EQ(WorkModuleInit(), COS_OK);
    Cos_WorkModuleDeInit();
}

}  // namespace
