// The store started as a module on the test's base path: the recording
// engine's fixture (real caches, replaced clock) plus the real configuration
// store seeded with three cameras of two streams, Merd_Start, and passes of
// the manager run on the test thread while the loop is held.
#pragma once

#include <gtest/gtest.h>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "mecf.h"
#include "merd_engine_util.h"

class StoreTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(Cos_SetWorkPath(dir_.Sub("conf").c_str()), 0u);
        ASSERT_EQ(Cos_DirMake(dir_.Sub("conf").c_str(), EN_COS_FILE_PERM_USR), 0u);
        ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), 0u);
        ASSERT_EQ(Mecf_ParamSet_CamCount(3), 0u);
        for (uint32_t cam = 0; cam < 3; cam++) ASSERT_EQ(Mecf_ParamSet_CamStreamCount(cam, 2), 0u);
        base_ = dir_.Sub("base");
        root_ = base_ + "/record";
        Merd_MgrHold(true);
    }
    void TearDown() override {
        Merd_Stop();
        Merd_MgrHold(false);
        Mecf_Destroy();
        Cos_SetWorkPath(nullptr);
        EngineTest::TearDown();
    }
    // Writes frames up to the time (ms since the start), with manager passes.
    void Feed(uint32_t ms) {
        stru_MERD_MGR *mgr = Merd_MgrGet();
        ASSERT_NE(mgr, nullptr);
        for (; t_ + 40 <= ms; t_ += 40) {
            WriteTick(t_);
            for (int i = 0; i < 20 && Merd_MgrPass(mgr) > 0; i++) {
            }
        }
    }
    void Pass() { Merd_MgrPass(Merd_MgrGet()); }
    std::string base_;
    CosLogCapture log_;
};
