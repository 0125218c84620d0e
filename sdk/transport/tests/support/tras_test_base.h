// A transport base in manual mode for one test: the tick and the sleep are
// replaced (the tick moves only when the test says so), the test store
// starts empty, and the base is destroyed at the end. Also the plain base for threaded tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "cos_platform.h"
#include "cos_slot.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_test_store.h"
#include "tras_int.h"

inline std::atomic<uint32_t> g_trasTestTick{5000};
inline uint32_t TrasTestTick() { return g_trasTestTick.load(); }
inline uint32_t TrasTestSleep(uint32_t) { return 0; }

class TrasManualBase : public ::testing::Test {
protected:
    void SetUp() override { Make(EN_TRAS_BASE_STREAMER); }
    void TearDown() override {
        if (TrasBase_Get() != nullptr) Tras_Destroy();
        Tras_SetManualMode(0);
    }
    void Make(uint8_t role) {
        if (TrasBase_Get() != nullptr) Tras_Destroy();
        TrasTestStore_Reset(role);
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(role));
        base_ = TrasBase_Get();
        ASSERT_NE(nullptr, base_);
    }
    // Moves the tick on by whole seconds.
    static void Advance(uint32_t seconds) { g_trasTestTick.fetch_add(seconds * 1000); }
    void Pass(int n = 1) {
        for (int i = 0; i < n; ++i) TrasBase_FlowPass(base_);
    }

    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &TrasTestTick};
    CosSlot<uint32_t (*)(uint32_t)> sleep_{Cos_GetThreadFuns().pfunSleep, &TrasTestSleep};
    stru_TRAS_BASE *base_ = nullptr;
};

// Puts the deployment settings back to their defaults (after a test that
// pointed them at its local services).
inline void TrasResetDeployCfg() {
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_DefaultDeployCfg(&cfg);
    cfg.ucUpnpEnable = 0;  // no gateway discovery on the host's network
    Tras_SetDeployCfg(&cfg);
}
