// The store as a module: start and stop, the refusals of the session
// checks, the message queue's limit, the queued describe and property
// calls, and one session recorded through the public calls and finished by
// the stop. Passes run on the test thread while the loop is held.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "merd_store_util.h"

namespace {

// Replaces the thread-create function in FailedThreadLeavesNoRecord. It returns 1 whatever the
// arguments, so the start's thread creation fails.
uint32_t FailCreate(stru_COS_THREAD *, uint32_t, uint32_t) { return 1; }

// The order matters here. A stop before any start still returns 0 and only logs. A null base
// returns 2 and a 300-character base returns 1, and neither of these leaves a manager behind.
TEST_F(StoreTest, StartAndStop) {
    EXPECT_EQ(Merd_Stop(), 0u);
    EXPECT_TRUE(log_.Has("Module Not Start"));
    EXPECT_EQ(Merd_Start(nullptr), 2u);
    EXPECT_EQ(Merd_Start(std::string(300, 'a').c_str()), 1u);
    EXPECT_EQ(Merd_MgrGet(), nullptr);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    EXPECT_TRUE(log_.Has("Module Start"));
    EXPECT_TRUE(log_.Has("Root Path Not Exist! Maybe The First Run"));
    // The first run creates the base directory with owner-only permissions, octal 0700.
    EXPECT_EQ(MerdMode(base_), 0700u);
    EXPECT_STREQ(Merd_GetBasePath(), base_.c_str());
    stru_MERD_MGR *mgr = Merd_MgrGet();
    // A second start with another path is accepted (returns 0) but changes nothing. The manager
    // pointer and the base path stay those of the first start.
    EXPECT_EQ(Merd_Start("/elsewhere"), 0u);
    EXPECT_TRUE(log_.Has("Module Already Start"));
    EXPECT_EQ(Merd_MgrGet(), mgr);
    EXPECT_EQ(Merd_Stop(), 0u);
    EXPECT_TRUE(log_.Has("Module Stop"));
    EXPECT_EQ(Merd_MgrGet(), nullptr);
    EXPECT_STREQ(Merd_GetBasePath(), "");
    // Once stopped, session calls are refused with 1, and the log line names the session id.
    EXPECT_EQ(Merd_SessionStop(1), 1u);
    EXPECT_TRUE(log_.Has("Module Not Start SessionId:1"));
}

TEST_F(StoreTest, FailedThreadLeavesNoRecord) {
    {
        // The slot lives only in this inner block, so the retry below runs after it has been
        // destroyed.
        CosSlot fail(Cos_GetThreadFuns().pfunThreadCreate, &FailCreate);
        EXPECT_EQ(Merd_Start(base_.c_str()), 1u);
    }
    EXPECT_TRUE(log_.Has("[MERD MGR] Create failed"));
    EXPECT_EQ(Merd_MgrGet(), nullptr);
    // A start that fails leaves no manager, so allocation through the module gives null.
    EXPECT_EQ(Merd_Malloc(8), nullptr);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    EXPECT_NE(Merd_MgrGet(), nullptr);
}

// No Merd_Start comes first. Starting a session starts the module on the cache path, which must
// already exist as a directory, and the session gets number 1.
TEST_F(StoreTest, LazyStartOnCachePath) {
    const std::string cache = dir_.Sub("cache");
    ASSERT_EQ(Cos_SetCachePath(cache.c_str()), 0u);
    ASSERT_EQ(Cos_DirMake(cache.c_str(), EN_COS_FILE_PERM_USR), 0u);
    EXPECT_EQ(Merd_SessionStart(0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1u);
    EXPECT_STREQ(Merd_GetBasePath(), cache.c_str());
    Cos_SetCachePath(nullptr);
}

TEST_F(StoreTest, SessionChecks) {
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    // The table gives the limits: pre up to 60, icon up to 2, duration 0 or at least 10 (5 and 9
    // are refused), sign below 0x7FFFFFFF, camera below 3 and stream below 2.
    struct Case {
        uint32_t cam, stream, sign, pre, duration, icon;
        bool ok;
    } cases[] = {
        {0, 0, 0, 60, 0, 2, true},         {0, 0, 0, 61, 0, 0, false}, {0, 0, 0, 0, 0, 3, false},
        {0, 0, 0, 0, 5, 0, false},         {0, 0, 0, 0, 9, 0, false},  {0, 0, 0, 0, 10, 0, true},
        {0, 0, 0x7FFFFFFE, 0, 0, 0, true}, {0, 0, 0x7FFFFFFF, 0, 0, 0, false},
        {3, 0, 0, 0, 0, 0, false},         {2, 1, 0, 0, 0, 0, true},   {0, 2, 0, 0, 0, 0, false},
        {UINT32_MAX, 0, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cam << "/" << c.stream << " sign " << c.sign << " pre " << c.pre
                                        << " dur " << c.duration << " icon " << c.icon);
        // Merd_CheckParam returns 0 to accept and 1 to refuse.
        EXPECT_EQ(Merd_CheckParam(c.cam, c.stream, c.sign, c.pre, c.duration, c.icon), c.ok ? 0u : 1u);
    }
    // Each refusal log carries the bad value and the allowed count: camera 3 against 3 cameras,
    // stream 2 against 2 streams.
    EXPECT_TRUE(log_.Has("Cam:3 Count:3 "));
    EXPECT_TRUE(log_.Has("Stream:2 Count:2 "));
    // Session numbers from 1, shared with describes; ids of one second differ.
    uint64_t e1 = 0, e2 = 0;
    EXPECT_EQ(Merd_SessionStart(0, 0, 2, 0, 0, 0, &e1, nullptr, nullptr), 1u);
    EXPECT_TRUE(log_.Has("[MSG SEND SESSION START] Cam:0 Stream:0 Session:1 "));
    const uint64_t d = Merd_AddDescribe(0, 0, 0, 600, 1, 2, 0, "slice");
    // The describe takes number 2 from the same counter as sessions. The next session start
    // therefore gets 3, not 2.
    EXPECT_EQ(uint32_t(d), 2u);
    EXPECT_EQ(Merd_SessionStart(0, 0, 2, 0, 0, 0, &e2, nullptr, nullptr), 3u);
    // Both ids were made within the same second, so their high 32 bits match. The low 32 bits hold
    // the numbers 1 and 3.
    EXPECT_EQ(e1 >> 32, e2 >> 32);
    EXPECT_EQ(uint32_t(e2), 3u);
    // The two stamps are 86,400 s apart with the same second argument. The difference of
    // 86,400,000 shows the result is in milliseconds.
    EXPECT_EQ(Merd_RdTsDiff(Merd_MakeRdTs(1000, 5), Merd_MakeRdTs(1000 + 86400, 5)), 86400000u);
}

TEST_F(StoreTest, NamesShorterThan32) {
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    const std::string n31(31, 'n'), n32(32, 'n');
    // Names must be shorter than 32 characters. Merd_AddDescribe signals refusal with id 0, while
    // the property setters return 1.
    EXPECT_NE(Merd_AddDescribe(0, 0, 0, 600, 1, 2, 0, n31.c_str()), 0u);
    EXPECT_EQ(Merd_AddDescribe(0, 0, 0, 600, 1, 2, 0, n32.c_str()), 0u);
    EXPECT_EQ(Merd_AddDescribe(0, 0, 0, 600, 0x7FFFFFFF, 2, 0, "x"), 0u);
    EXPECT_EQ(Merd_AddDescribe(0, 2, 0, 600, 1, 2, 0, "x"), 0u);
    EXPECT_EQ(Merd_SetEventProperty(0, 5, 2, 1, n31.c_str()), 0u);
    EXPECT_EQ(Merd_SetEventProperty(0, 5, 2, 1, n32.c_str()), 1u);
    EXPECT_EQ(Merd_SetDescribeProperty(0, 5, 1, 0, 0, "four"), 0u);
    EXPECT_EQ(Merd_SetDescribeProperty(0, 5, 1, 0, 0, n32.c_str()), 1u);
    stru_CBRD_EVENT_INF inf{};
    // An event info with id 0 is refused and logged.
    EXPECT_EQ(Merd_DelEvent(0, &inf), 1u);
    EXPECT_TRUE(log_.Has("Eid:0 Err"));
    // The whole 31 characters reach the stored record.
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    Feed(3000);
    const uint64_t eid = Merd_AddDescribe(0, 0, 0, 600, 1, 2, 0, "short");
    Feed(4000);
    ASSERT_EQ(Merd_SetDescribeProperty(0, eid, 1, 7, 0, n31.c_str()), 0u);
    // One manager pass on the test thread applies the queued property call before the record is
    // read back from the day's files.
    Pass();
    stru_MERD_EVENT rec{};
    ASSERT_TRUE(FindRecord("20240603", eid, 0, &rec));
    EXPECT_EQ(std::string(rec.aucName), n31);
    EXPECT_EQ(rec.uiProperty, 7u);
}

TEST_F(StoreTest, SixteenthRequestFails) {
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    // The message queue holds 15 busy messages, so stops for ids 100 to 114 each take one slot.
    // The sixteenth request is refused with 1.
    for (uint32_t i = 0; i < 15; i++) ASSERT_EQ(Merd_SessionStop(100 + i), 0u);
    EXPECT_EQ(Merd_SessionStop(200), 1u);
    EXPECT_TRUE(log_.Has("Too Many Busy Msg :15 "));
    EXPECT_TRUE(log_.Has("[MSG SEND SESSION STOP] Cant Get Free Msg"));
    // Other requests are refused too while the queue is full.
    EXPECT_EQ(Merd_DelTime(0, 0, 100), 1u);
    Pass();
    // After one pass the queue has room again, and the same stop is accepted.
    EXPECT_EQ(Merd_SessionStop(200), 0u);
}

// A session through the public calls: its callbacks, a stop refused on the
// manager thread, and a stop while the channel records that leaves every
// data file finished. Frames are written at the loop's pace.
std::atomic<uint32_t> g_started{0}, g_stopped{0};
// Starts at 99, a value that differs from the 1 checked below. The check only passes if the
// callback stored Merd_Stop's result.
std::atomic<uint32_t> g_stopFromCallback{99};
// Status 1 counts starts. Status 2 calls Merd_Stop from inside the callback, and the test expects
// that call to be refused with 1 and the refusal to be logged.
void OnPublicStatus(uint32_t status, uint32_t, stru_CBRD_EVENT_INF *, void *) {
    if (status == 1) g_started++;
    if (status == 2) {
        g_stopFromCallback = Merd_Stop();
        g_stopped++;
    }
}

TEST_F(StoreTest, SessionThroughPublicCalls) {
    g_started = g_stopped = 0;
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    const uint32_t id = Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, &OnPublicStatus);
    ASSERT_EQ(id, 1u);
    Feed(20000);
    EXPECT_EQ(g_started.load(), 1u);
    ASSERT_NE(Merd_SessionStart(0, 0, 8, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    // Up to here passes ran on the test thread. Releasing the hold lets the manager run on its own
    // thread, which is where the stop callback and its Merd_Stop call happen.
    Merd_MgrHold(false);
    ASSERT_EQ(Merd_SessionStop(id), 0u);
    // Frames are written 40 ms apart in stream time up to at least 24,000 ms and until the stop
    // callback has fired. The assertion caps the wait at 60,000 ms.
    for (uint32_t t = 20000; t < 24000 || g_stopped.load() == 0; t += 40) {
        ASSERT_LT(t, 60000u);
        WriteTick(t);
        Cos_Sleep(5);
    }
    EXPECT_EQ(g_stopped.load(), 1u);
    EXPECT_EQ(g_stopFromCallback.load(), 1u);
    EXPECT_TRUE(log_.Has("Module Stop Refused On Its Own Thread "));
    // The other session still records: the stop ends it and the channel.
    ASSERT_EQ(Merd_Stop(), 0u);
    EXPECT_TRUE(log_.Has("Module Stop"));
    const std::string data = Day(0, "20240603") + "/0.data";
    CosToolResult chk = MerdCheckFile(data);
    EXPECT_EQ(chk.status, 0) << chk.out;
    CosToolResult tree = MerdTree("decode", root_);
    ASSERT_EQ(tree.status, 0) << tree.out;
    EXPECT_NE(tree.out.find("), (0, 0, 0, "), std::string::npos) << tree.out;
}

// A second start on the same base loads what the first left and records on.
TEST_F(StoreTest, RestartOnSameBase) {
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    Feed(5000);
    ASSERT_EQ(Merd_Stop(), 0u);
    log_.Clear();
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    // The base already exists from the first run, so the first-run message must not appear again.
    EXPECT_FALSE(log_.Has("Root Path Not Exist"));
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    Feed(9000);
    ASSERT_EQ(Merd_Stop(), 0u);
    CosToolResult tree = MerdTree("crash", base_ + "/record");
    EXPECT_EQ(tree.status, 0) << tree.out;
    // The test checks both 0.data and 1.data on the same day, one for each run.
    for (const char *n : {"0", "1"}) {
        CosToolResult chk = MerdCheckFile(base_ + "/record/0/20240603/" + n + ".data");
        EXPECT_EQ(chk.status, 0) << n << chk.out;
    }
}

}  // namespace
