// The store started as a module on the test's base path: the recording
// engine's fixture (real caches, replaced clock) plus the real configuration
// store seeded with three cameras of two streams, Merd_Start, and passes of
// the manager run on the test thread while the loop is held.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "mecf.h"
#include "merd_cfg.h"
#include "merd_engine_util.h"

// An event record of a built file.
struct BuiltRec {
    uint64_t eid;
    uint32_t startFlag;
    uint32_t kind;
    uint32_t sign;
    uint32_t property = 0;
    uint32_t stream = 0;
    uint32_t duration = 0;     // ms for a clip
};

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
    // Built trees: only while the loop is held (the test is the writer).

    // One data file of the camera from t0 to t1 (epoch seconds) holding the
    // records after a default start, then a default stop unless the
    // recording runs on into the next file; its data path.
    std::string File(uint32_t cam, int64_t t0, int64_t t1, const std::vector<BuiltRec> &recs, uint32_t bytes = 4000,
                     bool stopped = true) {
        const int64_t back = MerdNow().load();
        MerdNow() = t0;
        char data[MERD_PATH_LEN] = {};
        stru_MERD_EVENT start = MerdEvent(0, 1, 0, t0);
        EXPECT_EQ(Merd_CfgEventAdd(cam, 0, &start, 1, data), 0u);
        std::ofstream(data, std::ios::binary) << std::string(bytes, 'd');
        int64_t t = t0;
        for (const BuiltRec &r : recs) {
            t = std::min(t + 1, t1);
            stru_MERD_EVENT e = MerdEvent(r.eid, r.startFlag, r.kind, t);
            e.uiSignId = r.sign;
            e.uiProperty = r.property;
            e.uiStreamId = r.stream;
            e.uiDuration = r.duration;
            EXPECT_EQ(Merd_CfgEventAdd(cam, 0, &e, 0, nullptr), 0u);
            if (r.startFlag == 1 || r.kind != 1) std::ofstream(Dir(data) + "/" + std::to_string(r.eid) + ".jpg") << "j";
        }
        if (stopped) {
            stru_MERD_EVENT stop = MerdEvent(0, 0, 0, t1);
            EXPECT_EQ(Merd_CfgEventAdd(cam, 0, &stop, 0, nullptr), 0u);
        }
        uint32_t day = 0, num = 0;
        Parse(data, &day, &num);
        EXPECT_EQ(Merd_CfgDateSetStop(cam, day, num, static_cast<uint32_t>(t1)), 0u);
        MerdNow() = back;
        return data;
    }
    static std::string Dir(const std::string &p) { return p.substr(0, p.rfind('/')); }
    static void Parse(const std::string &data, uint32_t *day, uint32_t *num) {
        const std::string dir = Dir(data);
        *day = static_cast<uint32_t>(std::stoul(dir.substr(dir.rfind('/') + 1)));
        *num = static_cast<uint32_t>(std::stoul(data.substr(data.rfind('/') + 1)));
    }
    static bool Exists(const std::string &p) { return Cos_FileIsExist(p.c_str()) || Cos_DirIsExist(p.c_str()); }

    std::string base_;
    CosLogCapture log_;
};
