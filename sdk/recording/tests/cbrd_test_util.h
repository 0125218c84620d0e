// The recording module's test fixture: the store's own fixture (real caches
// fed with ffmpeg-made H.264 and AAC, the configuration store with three
// cameras, a replaced clock under Europe/Berlin, the store's loop held so
// the test runs its passes), the business settings stores seeded fresh, a stand-in of the
// object interface that records every message of module 4 as a line, and the
// module initialised and started on the test's base with its manager held.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cbrd_bus_seed.h"
#include "cbrd_int.h"
#include "cos_pid.h"
#include "mecf_int.h"
#include "merd_select.h"
#include "merd_store_util.h"

// The configuration store's stand-in for its service-list parsers (the
// store's own test entry): marks services supported by their bits.
uint32_t Mecf_ServiceSupportPut(uint64_t ullKeyId, uint32_t uiMask);

// The own device's cloud-recording service switched on.
inline void CbrdCloudServiceOn() {
    ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, 1), 0u);
    ASSERT_EQ(Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1), 0u);
}

// Cloud support listed for the alarm-recording business and the cloud
// recorder stopped: a notice goes as far as its log line and, for a recorded
// event, its day-file record under the cache path, and no upload starts.
inline void CbrdCloudNoticesOnly(const std::string &cache) {
    CbrdCloudServiceOn();
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0), 0u);
    stru_MECF_SUPPORT_ITEM item{};
    item.stCloud.uiPresent = 1;
    ASSERT_EQ(Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item), 0u);
    ASSERT_EQ(Cbrd_CloudMgrStop(), 0u);
    ASSERT_EQ(Cos_SetCachePath(cache.c_str()), 0u);
    ASSERT_EQ(Cos_DirMake((cache + "/cloudv3").c_str(), EN_COS_FILE_PERM_USR), 0u);
}

// Module 3's stand-in: each message becomes "ID k=v k=v ...", synchronously
// on the sending thread (a send hook), so a test reads them without waiting.
class CbrdSa {
public:
    CbrdSa() {
        Lines().clear();
        Cos_PidRegister(CBRD_PID_SA, "PID_SA", nullptr, nullptr);
        Cos_PidSetSendFun(CBRD_PID_SA, &OnSend);
    }
    ~CbrdSa() { Cos_PidUnRegister(CBRD_PID_SA); }
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(Mu());
        std::vector<std::string> out;
        out.swap(Lines());
        return out;
    }

private:
    static std::mutex &Mu() {
        static std::mutex mu;
        return mu;
    }
    static std::vector<std::string> &Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static uint32_t OnSend(stru_COS_MSG *msg) {
        std::string line = std::to_string(msg->uiMsgId);
        stru_COS_LIST_ITER it{};
        for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
             v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it)))
            line += " " + std::to_string(v->uiKey) + "=" + std::to_string(v->unValue.uiValue);
        {
            std::lock_guard<std::mutex> lock(Mu());
            if (msg->uiSrcPid == CBRD_PID) Lines().push_back(line);
        }
        Cos_MsgFree(msg);
        return 0;
    }
};

class CbrdTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(Cos_DirMake(base_.c_str(), EN_COS_FILE_PERM_USR), 0u);
        ASSERT_EQ(Mecf_ParamSet_StorageMode(2), 0u);
        cbrdseed::Start();
        Cbrd_MgrHold(true);
        ASSERT_EQ(Cbrd_Init(), 0u);
        ASSERT_EQ(Cbrd_Prop_SetRecordPath(base_.c_str()), 0u);
        ASSERT_EQ(Cbrd_Start(), 0u);
        base = Cbrd_GetMgr();
        ASSERT_NE(base, nullptr);
        CbrdSa::Take();
    }
    void TearDown() override {
        Cbrd_Destroy();
        Cbrd_MgrHold(false);
        Cos_SetCachePath(nullptr);
        cbrdseed::Stop();
        StoreTest::TearDown();
    }
    // Loads the timing tasks and reads the schedules, as the thread does first.
    void Load() {
        ASSERT_EQ(Cbrd_MgrLoadChannel(base), 0u);
        ASSERT_EQ(Cbrd_MgrRefreshAllTasks(base), 0u);
    }
    stru_CBRD_CHANNEL_NODE *Task(uint32_t kind, int32_t cam, int32_t stream = 0) {
        CosLockGuard lock(&base->stMutex);
        stru_COS_LIST_ITER it{};
        for (auto *t = static_cast<stru_CBRD_CHANNEL_NODE *>(Cos_ListLoopHead(&base->stChannelList, &it)); t;
             t = static_cast<stru_CBRD_CHANNEL_NODE *>(Cos_ListLoopNext(&base->stChannelList, &it)))
            if (t->uiKind == kind && t->iCamId == cam && t->iStreamId == stream) return t;
        return nullptr;
    }
    // Events (or describes) of camera 0 of a sign, oldest first.
    std::vector<stru_CBRD_EVENT_INF> Select(bool describe, uint32_t sign) {
        stru_COS_LIST *l = describe ? Merd_SelectDescribeEx(0, -1, static_cast<int32_t>(sign), 0, 0, INT32_MAX, 0, 0)
                                    : Merd_SelectEventEx(0, -1, sign, 0, 0, INT32_MAX, 0, 0);
        std::vector<stru_CBRD_EVENT_INF> out;
        if (l == nullptr) return out;
        stru_COS_LIST_ITER it{};
        for (auto *n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopHead(l, &it)); n;
             n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopNext(l, &it)))
            if (n->stInf.ullEventId != 0) out.push_back(n->stInf);  // skip the data's default records
        Merd_FreeSelectList(l);
        return out;
    }
    stru_CBRD_BASE *base = nullptr;
    CbrdSa sa_;
};
