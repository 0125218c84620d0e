// A transport base in manual mode for one test: the tick and the sleep are
// replaced (the tick moves only when the test says so), the test store
// starts empty, and the base is destroyed and the store stopped at the end.
// Also the plain base for threaded tests.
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

// A test of the transport on the test store: its end destroys the base the
// body left (an assertion may have ended it early), leaves manual mode and
// stops the store, the transport first as in the application; the next test
// of the same process finds what this one found.
class TrasStoreTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (TrasBase_Get() != nullptr) Tras_Destroy();
        Tras_SetManualMode(0);
        TrasTestStore_Stop();
    }
};

class TrasManualBase : public TrasStoreTest {
protected:
    void SetUp() override { Make(EN_TRAS_BASE_STREAMER); }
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
