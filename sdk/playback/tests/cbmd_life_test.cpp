// The media module without its transport: every entry before init is a
// quiet failure, init refuses to run without the transport, and the reader
// notices post their messages with the values the object interface reads.
#include <gtest/gtest.h>

#include "cbmd_stream_fixture.h"

namespace {

// Registered during static initialisation, so gtest runs this environment's setup before any test
// in this binary.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

class CbmdLife : public ::testing::Test {
protected:
    // Clears messages left by earlier tests, then routes everything posted to COS_PID_SA into
    // CbmdMsgLog, which is where the tests read messages back.
    void SetUp() override {
        CbmdMsgLog::Get().Clear();
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CbmdMsgLog::OnMsg));
    }
    // Unregisters the id so the next test's SetUp can register it again and get 0.
    void TearDown() override { Cos_PidUnRegister(COS_PID_SA); }
};

TEST_F(CbmdLife, BeforeInitNothingActsAndInitNeedsTheTransport) {
    CosLogCapture log;
    // Before init, Destroy answers 0 while the other entries below answer 1.
    EXPECT_EQ(0u, Cbmd_Destroy());
    EXPECT_EQ(1u, Cbmd_Lock());
    EXPECT_EQ(1u, Cbmd_UnLock());
    EXPECT_EQ(1u, Cbmd_SetLiveRequestNty(1));
    EXPECT_EQ(1u, Cbmd_SetDCRequestNty(1));
    // The push start also answers 0 before init, like Destroy, and unlike the 1 of the stop and
    // accept entries.
    EXPECT_EQ(0u, Cbmd_Psh_StartPushStream(2002, 0, 0, 0));
    EXPECT_EQ(1u, Cbmd_Psh_StopPushStream(33));
    EXPECT_EQ(1u, Cbmd_AcceptLiveRequest(33, 1));
    // None of the four stream states may reach the channel lookup before init, so the lookup's
    // failure line must never appear.
    for (uint32_t state : {1u, 2u, 3u, 4u}) Cbmd_OnStreamState(2002, 3, state, 0);
    EXPECT_FALSE(log.Has("can't find this channel"));

    // The precondition for the refusal: no transport base exists, so Init fails and logs "regist
    // err ".
    ASSERT_EQ(nullptr, TrasBase_Get());
    EXPECT_EQ(1u, Cbmd_Init());
    EXPECT_TRUE(log.Has("regist err "));
    // After the failed Init the module still counts as uninitialised, so Lock keeps answering 1.
    EXPECT_EQ(1u, Cbmd_Lock());
    EXPECT_EQ(0u, Cbmd_Destroy());
}

struct NoticeCase {
    const char *name;
    uint32_t (*post)(void *);
    uint32_t id;
    uint32_t flag;   // key 32
};

// The kind argument selects the medium: 1 is video and any other value is audio. Only the low byte
// of the first argument is the flag, so 0x101 gives flag 1.
const NoticeCase kNotices[] = {
    {"first video reader", [](void *h) { return Cbmd_NtyCollectFlag(h, 1, 1); }, EN_CBMD_SAMSG_VIDEOCOLLECT, 1},
    {"last video reader", [](void *h) { return Cbmd_NtyCollectFlag(h, 0, 1); }, EN_CBMD_SAMSG_VIDEOCOLLECT, 0},
    {"first audio reader, low byte", [](void *h) { return Cbmd_NtyCollectFlag(h, 0x101, 2); },
     EN_CBMD_SAMSG_AUDIOCOLLECT, 1},
    {"other kind counts as audio", [](void *h) { return Cbmd_NtyCollectFlag(h, 0, 7); }, EN_CBMD_SAMSG_AUDIOCOLLECT, 0},
    {"key frame", [](void *h) { return Cbmd_NtyKeyFrame(h); }, EN_CBMD_SAMSG_KEYFRAME, UINT32_MAX},
};

TEST_F(CbmdLife, ReaderNoticesBecomeMessagesToTheObjectInterface) {
    int channel = 0;
    void *h = &channel;
    for (const NoticeCase &c : kNotices) {
        SCOPED_TRACE(c.name);
        CbmdMsgLog::Get().Clear();
        // A NULL handle is refused with 1 and posts nothing, which the single-message check below
        // confirms.
        EXPECT_EQ(1u, c.post(nullptr));
        ASSERT_EQ(0u, c.post(h));
        // Messages arrive asynchronously, so wait until at least one has been logged.
        ASSERT_TRUE(CbmdMsgLog::Get().WaitFor([](const std::vector<CbmdMsg> &m) { return !m.empty(); }));
        const auto all = CbmdMsgLog::Get().All();
        ASSERT_EQ(1u, all.size());  // the NULL handle posted nothing
        EXPECT_EQ(c.id, all[0].id);
        EXPECT_EQ(c.flag, all[0].flag);
        EXPECT_EQ(h, all[0].handle);
    }
    CbmdMsgLog::Get().Clear();
    // The channel event follows the same NULL rule, but its argument arrives in the message's
    // value field, not in flag.
    EXPECT_EQ(1u, Cbmd_NtyChannelEvent(nullptr, 7));
    ASSERT_EQ(0u, Cbmd_NtyChannelEvent(h, 7));
    CbmdMsg m;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_CHANNELEVENT, 1, &m));
    EXPECT_EQ(h, m.handle);
    EXPECT_EQ(7u, m.value);
}

}  // namespace
