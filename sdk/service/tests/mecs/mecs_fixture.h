// The cloud-storage client over the real configuration store (started
// without files' thread on a fresh work path) and the network stand-ins:
// own CID 4242, account "alice"/"pw1", cloud address
// "http://127.0.0.1:8080/cloud". The resource manager runs threadless (the
// test drives its passes) on a tick the test advances; sleeps of the test's
// own thread return at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "cos_thread.h"
#include "mecf.h"
#include "mecf_int.h"  // Mecf_SetThreadless: the store without its thread, for tests
#include "mecs_fake_net.h"
#include "mecs_int.h"

inline std::atomic<uint32_t> g_mecsTick{0};
inline std::thread::id g_mecsOwner;
inline uint32_t (*g_mecsRealSleep)(uint32_t) = nullptr;
inline uint32_t MecsTestTick() { return g_mecsTick.load(); }
inline uint32_t MecsTestSleep(uint32_t ms) {
    if (std::this_thread::get_id() != g_mecsOwner) return g_mecsRealSleep != nullptr ? g_mecsRealSleep(ms) : 0;
    return 0;
}

constexpr uint64_t kMecsCid = 4242;

class MecsStore : public ::testing::Test {
protected:
    void SetUp() override {
        mecs_fake::Reset();
        Cos_SetWorkPath(dir_.path().c_str());
        Mecf_SetThreadless(true);
        ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), COS_OK);
        ASSERT_EQ(Mecf_ParamSet_Cid(kMecsCid, "cp"), COS_OK);
        ASSERT_EQ(Mecf_ParamSet_User("alice", "pw1"), COS_OK);
        ASSERT_EQ(Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "http://127.0.0.1:8080/cloud"), COS_OK);
    }
    void TearDown() override {
        Mecs_Destroy();
        Mecs_ResStop();
        Mecs_ResSetThreadless(false);
        Mecf_Destroy();
        Mecf_SetThreadless(false);
        Cos_SetWorkPath(nullptr);
    }
    CosTestDir dir_;
    CosLogCapture log_;
};

class MecsRes : public MecsStore {
protected:
    void SetUp() override {
        g_mecsTick.store(Cos_GetTickCount() + 1000);
        g_mecsOwner = std::this_thread::get_id();
        g_mecsRealSleep = sleep_.old();
        MecsStore::SetUp();
        Seed();
        Mecs_ResSetThreadless(true);
        ASSERT_EQ(Mecs_ResStart(), COS_OK);
    }
    // Changes to the store before the manager starts.
    virtual void Seed() {}
    // Ready, the secret sent, the posts so far forgotten.
    static void Ready() {
        Passes(1);
        ASSERT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
        mecs_fake::ClearPosts();
    }
    static void Advance(uint32_t ms) { g_mecsTick.fetch_add(ms); }
    // Passes of the thread, 200 ms of tick each.
    static void Passes(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            Mecs_ResProcPass();
            Advance(200);
        }
    }
    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &MecsTestTick};
    CosSlot<uint32_t (*)(uint32_t)> sleep_{Cos_GetThreadFuns().pfunSleep, &MecsTestSleep};
};
