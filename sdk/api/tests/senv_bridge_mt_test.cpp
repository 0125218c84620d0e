// The environment adapter against the real OS layer (the business base's
// start stands in, starting and ending the OS layer as the real one does):
// module 3 on "FerryThread", messages from a C-side module in send order,
// messages without a delegate dropped, and failed starts that leave nothing
// running.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../os/tools/cos_smoke_support.h"
#include "api_fakes.h"
#include "cos_log_capture.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_test_dir.h"
#include "sa_streamer_msg.h"
#include "sa_streamer_senv.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 60s;           // generous bound for awaited events
constexpr uint32_t kCSide = 40;        // a C module of the test
constexpr uint32_t kMessages = 1000;
constexpr uint32_t kKeySeq = 1, kKeyWide = 2;

std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Receives module 3's messages; what it saw is read under its lock.
class Recorder : public Sa_Streamer_Senv_Delegate {
public:
    uint32_t onRecvMsg(Sa_Streamer_Msg &msg) override {
        std::string thread = ThreadName();
        std::lock_guard<std::mutex> lock(mu);
        threads.push_back(thread);
        srcs.push_back(msg.srcPid());
        ids.push_back(msg.msg());
        seqs.push_back(msg.getUIWithTag(kKeySeq));
        wides.push_back(msg.getXXLSizeWithTag(kKeyWide));
        cv.notify_all();
        return 0;
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kLimit, [&] { return ids.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> threads;
    std::vector<uint32_t> srcs, ids, seqs;
    std::vector<uint64_t> wides;
};

class SenvBridge : public ::testing::Test {
protected:
    void SetUp() override {
        ApiFake::Reset();
        Senv().setDelegate(nullptr);
    }
    void TearDown() override {
        Senv().setDelegate(nullptr);
        ApiFake::Reset();
        EXPECT_FALSE(CosSmokeHasThread("FerryThread"));
    }
    static Sa_Streamer_Senv &Senv() { return Sa_Streamer_Senv::defaultSenv(); }
    uint32_t Start(const char *symbol = "sym") {
        return Senv().initModuleWithWorkPath(work_.c_str(), cache_.c_str(), "co-id", "co-key", "app-id", symbol);
    }
    std::string SysInitCall(const char *symbol = "sym") const {
        return "Cbbs_SysInit(0,\"" + work_ + "\",\"" + cache_ + "\",\"co-id\",\"co-key\",\"app-id\"," +
               ApiFake::Arg(symbol) + ")";
    }
    // Text of every run log written under the cache folder.
    std::string RunLogs() const {
        std::string all;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(cache_, ec)) {
            if (!e.is_regular_file() || e.path().filename().string().find("qox_run") == std::string::npos) continue;
            std::ifstream f(e.path());
            std::stringstream s;
            s << f.rdbuf();
            all += s.str();
        }
        return all;
    }

    CosTestDir dir_;
    std::string work_ = dir_.Sub("work");
    std::string cache_ = dir_.Sub("cache");
};

TEST_F(SenvBridge, ModuleMessagesReachTheDelegateOnTheFerryInSendOrder) {
    Recorder rec;
    Senv().setDelegate(&rec);
    ASSERT_EQ(0u, Start());
    EXPECT_STREQ("PID_SA", Cos_PidGetName(3));
    EXPECT_EQ(&Cbsa_OnRecvMsg, Cos_PidGetMsgFun(3));
    EXPECT_EQ(nullptr, Cos_PidGetDRunFun(3));
    EXPECT_EQ(&Cos_FerryThreadSendMsg, Cos_PidGetSendFun(3));
    EXPECT_TRUE(CosSmokeThreadsRunning({"FerryThread"}));
    EXPECT_EQ(1u, Start());   // a second start leaves the running SDK alone

    for (uint32_t i = 0; i < kMessages; ++i) {
        stru_COS_MSG *msg = Cos_MsgAlloc(kCSide, 3, 0, 0, 100 + i);
        ASSERT_NE(nullptr, msg);
        Cos_MsgAddUI(msg, kKeySeq, i);
        if (i % 2 == 0) Cos_MsgAddXXLSize(msg, kKeyWide, 0x100000000ULL + i);
        ASSERT_EQ(0u, Cos_MsgSend(msg));
    }
    ASSERT_TRUE(rec.WaitFor(kMessages));
    EXPECT_EQ(0u, Senv().destroyModule());
    EXPECT_TRUE(CosSmokeThreadsGone({"FerryThread"}));

    std::lock_guard<std::mutex> lock(rec.mu);
    ASSERT_EQ(kMessages, rec.ids.size());
    for (uint32_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ("FerryThread", rec.threads[i]) << i;
        ASSERT_EQ(kCSide, rec.srcs[i]) << i;
        ASSERT_EQ(100 + i, rec.ids[i]) << i;
        ASSERT_EQ(i, rec.seqs[i]) << i;
        // An absent wide key reads as all bits set.
        ASSERT_EQ(i % 2 == 0 ? 0x100000000ULL + i : UINT64_MAX, rec.wides[i]) << i;
    }
    EXPECT_EQ((std::vector<std::string>{SysInitCall(), "Cbbs_SysDestroy()"}), ApiFake::Calls());
}

TEST_F(SenvBridge, WithoutADelegateMessagesAreDroppedWithZero) {
    {
        CosLogCapture log;
        stru_COS_MSG *msg = Cos_MsgAlloc(kCSide, 3, 0, 0, 1);
        EXPECT_EQ(0u, Cbsa_OnRecvMsg(msg));
        Cos_MsgFree(msg);   // still the caller's: the ferry frees it after the handler
        EXPECT_EQ(2u, Cbsa_OnRecvMsg(nullptr));
        EXPECT_TRUE(log.Has("inparam err ((_VOID *)pstMsg) == COS_NULL"));
    }
    // Through the ferry: queued messages are handled (and freed) by the stop.
    ASSERT_EQ(0u, Start());
    for (uint32_t i = 0; i < 100; ++i) {
        stru_COS_MSG *msg = Cos_MsgAlloc(kCSide, 3, 0, 0, i);
        Cos_MsgAddStr(msg, kKeySeq, "dropped");
        ASSERT_EQ(0u, Cos_MsgSend(msg));
    }
    EXPECT_EQ(0u, Senv().destroyModule());
}

// The delegate may be set and cleared while messages flow: each message
// goes to the delegate of its moment or nowhere, in order.
TEST_F(SenvBridge, DelegateChangesWhileMessagesFlow) {
    ASSERT_EQ(0u, Start());
    Recorder a, b;
    for (uint32_t i = 0; i < kMessages; ++i) {
        if (i % 100 == 0) Senv().setDelegate(i % 300 == 0 ? nullptr : (i % 200 == 0 ? &a : &b));
        stru_COS_MSG *msg = Cos_MsgAlloc(kCSide, 3, 0, 0, i);
        Cos_MsgAddUI(msg, kKeySeq, i);
        ASSERT_EQ(0u, Cos_MsgSend(msg));
    }
    Senv().setDelegate(&a);
    stru_COS_MSG *last = Cos_MsgAlloc(kCSide, 3, 0, 0, kMessages);
    Cos_MsgAddUI(last, kKeySeq, kMessages);
    ASSERT_EQ(0u, Cos_MsgSend(last));
    // The marker is the last message: once a delegate saw it, all were handled.
    ASSERT_TRUE(a.WaitFor(1));
    {
        std::unique_lock<std::mutex> lock(a.mu);
        ASSERT_TRUE(a.cv.wait_for(lock, kLimit, [&] { return !a.seqs.empty() && a.seqs.back() == kMessages; }));
    }
    EXPECT_EQ(0u, Senv().destroyModule());
    for (Recorder *r : {&a, &b}) {
        std::lock_guard<std::mutex> lock(r->mu);
        EXPECT_TRUE(std::is_sorted(r->seqs.begin(), r->seqs.end()));
        EXPECT_EQ(std::adjacent_find(r->seqs.begin(), r->seqs.end()), r->seqs.end());
        for (const std::string &t : r->threads) ASSERT_EQ("FerryThread", t);
    }
}

TEST_F(SenvBridge, FailedSdkStartLeavesNothingRunning) {
    CosLogCapture log;
    ApiFake::SetResult("Cbbs_SysInit", 1);
    EXPECT_EQ(1u, Start(nullptr));
    EXPECT_EQ((std::vector<std::string>{SysInitCall(nullptr)}), ApiFake::Calls());
    EXPECT_FALSE(CosSmokeHasThread("FerryThread"));
    EXPECT_EQ(nullptr, Cos_PidGetMsgFun(3));
    EXPECT_FALSE(log.Has("Cos_FerryThreadStart"));
}

TEST_F(SenvBridge, FailedFerryStartTearsTheSdkDownAgain) {
    ApiFake::SetAfterSysInit([] { CosSmokeThreadRefusal::Install("FerryThread"); });
    EXPECT_EQ(1u, Start());
    CosSmokeThreadRefusal::Remove();
    EXPECT_EQ((std::vector<std::string>{SysInitCall(), "Cbbs_SysDestroy()"}), ApiFake::Calls());
    EXPECT_EQ(nullptr, Cos_PidGetMsgFun(3));
    EXPECT_TRUE(CosSmokeThreadsGone(CosSmokeSdkThreads()));
    EXPECT_NE(std::string::npos, RunLogs().find("call fun:(Cos_FerryThreadStart) err<1>"));
}

}  // namespace
