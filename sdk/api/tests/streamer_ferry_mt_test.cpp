// The streamer object with module messages arriving through the real ferry:
// which thread each kind of call runs on, and the singleton destroyed while
// a module and the transport keep sending (clean under the sanitizers: no
// queued call and no ferry call outlives the object).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "../../os/tools/cos_smoke_support.h"
#include "cos_pid.h"
#include "sa_streamer_senv.h"
#include "streamer_test_support.h"

namespace {

using namespace streamer_test;

std::string ThreadOf(const std::vector<std::string> &calls, const std::string &call) {
    for (const auto &c : calls)
        if (c.rfind(call, 0) == 0) return c.substr(c.rfind('@') + 1);
    return "(none)";
}

TEST(StreamerFerry, CallsRunOnTheFerryOrTheCallbackQueue) {
    CosTestDir dir;
    std::string work = dir.Sub("work"), cache = dir.Sub("cache");
    ApiFake::Reset();
    stru_CBBS_NTY_DEVICEINF dev{};
    dev.pucDeviceName = "Office";
    ApiFake::Outs outs;
    outs.deviceInf = &dev;
    ApiFake::SetOuts(outs);
    App app;
    {
        Kiv_Streamer s;
        app.AttachTo(s);
        s.initStreamerWithWorkPath(work.c_str(), cache.c_str(), "1.0");
        std::vector<std::string> before = CosSmokeSdkThreads();
        before.push_back("FerryThread");
        EXPECT_TRUE(CosSmokeThreadsGone(before));
        ASSERT_EQ(0, s.setLoginInfoWithCompanyID("co-id", "co-key", "app-id", nullptr));
        EXPECT_TRUE(CosSmokeThreadsRunning({"FerryThread", "dispatch_stream"}));
        LogTap tap;
        EXPECT_EQ(0u, Msg(0, 1).UI(1, 2).Send());                              // device name
        EXPECT_EQ(0u, Msg(11, 10).UI(32, 1).Handle(8, 0x42).Send());           // video collect flag
        EXPECT_EQ(0u, Msg(15, 0).UI(0, 5).UI(3, 0).Send());                    // online
        EXPECT_EQ(0u, Msg(4, 1).UI(0, 1).UI(1, 0).UI(8, 1).Send());            // recording started
        ASSERT_TRUE(app.WaitFor("onRecordStart()"));
        std::vector<std::string> calls = app.Calls();
        EXPECT_EQ("FerryThread", ThreadOf(calls, "onDeviceNameChange(\"Office\")"));
        EXPECT_EQ("dispatch_stream", ThreadOf(calls, "onLoginResult(2,0,0)"));
        EXPECT_EQ("dispatch_stream", ThreadOf(calls, "onAuthResult(5,0)"));
        EXPECT_EQ("dispatch_stream", ThreadOf(calls, "onRecordStart()"));
        // The media part handled the collect flag on the ferry before the
        // next message was taken.
        std::vector<LogTap::Line> lines = tap.Lines();
        size_t media = lines.size(), next = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (media == lines.size() && lines[i].text.find("recv VideoCompressStateUpdate channelid[66]") !=
                                             std::string::npos)
                media = i;
            if (next == lines.size() && lines[i].text.find("SA Recv a Msg 0 From srcPid[15]") != std::string::npos)
                next = i;
        }
        ASSERT_LT(media, lines.size());
        EXPECT_EQ("FerryThread", lines[media].thread);
        EXPECT_LT(media, next);
    }
    EXPECT_TRUE(CosSmokeThreadsGone({"FerryThread", "dispatch_stream"}));
    ApiFake::Reset();
}

TEST(StreamerFerry, DestroyWhileMessagesAndCustomDataFlow) {
    CosTestDir dir;
    std::string work = dir.Sub("work"), cache = dir.Sub("cache");
    ApiFake::Reset();
    stru_CBBS_NTY_DEVICEINF dev{};
    dev.pucDeviceName = "Office";
    ApiFake::Outs outs;
    outs.deviceInf = &dev;
    ApiFake::SetOuts(outs);
    auto app = std::make_unique<App>();
    Kiv_Streamer *s = Kiv_Streamer::defaultStreamer();
    app->AttachTo(*s);
    s->initStreamerWithWorkPath(work.c_str(), cache.c_str(), "1.0");
    ASSERT_EQ(0, s->setLoginInfoWithCompanyID("co-id", "co-key", "app-id", nullptr));
    PFUN_CBCD_ONRECVCUSTOMDATA custom = ApiFake::CustomDataFun();
    ASSERT_NE(nullptr, custom);

    // The queue is held until both senders are done, so that they finish
    // inside the teardown's drain, before the SDK below them goes.
    constexpr int kMessages = 3000;
    std::promise<void> sendersDone;
    std::shared_future<void> done = sendersDone.get_future().share();
    s->notifyMsgToUser([done] { done.wait(); });
    std::atomic<int> started{0};
    std::thread module([&] {
        started.fetch_add(1);
        for (int i = 0; i < kMessages; ++i) {
            switch (i % 4) {
                case 0: Msg(0, 1).UI(1, 2).Send(); break;                              // on the ferry
                case 1: Msg(15, 0).UI(0, i % 11).UI(3, 0).Send(); break;               // queued
                case 2: Msg(6, 110).XXL(0, 1).UI(1, 110).XXL(2, i).Send(); break;      // queued, then answered
                default: Msg(11, 12).Handle(8, 0x42).Send(); break;                    // media part, on the ferry
            }
        }
    });
    std::thread transport([&] {
        started.fetch_add(1);
        char buf[16];
        for (int i = 0; i < kMessages; ++i) {
            std::snprintf(buf, sizeof buf, "data%d", i);
            custom(7, reinterpret_cast<const uint8_t *>(buf), static_cast<uint32_t>(std::strlen(buf)));
        }
    });
    std::thread waiter([&] {
        module.join();
        transport.join();
        sendersDone.set_value();
    });
    while (started.load() < 2) std::this_thread::yield();
    Kiv_Streamer::destroy();
    waiter.join();

    EXPECT_EQ(nullptr, Sa_Streamer_Senv::defaultSenv().delegate());
    EXPECT_EQ(nullptr, Cos_PidGetMsgFun(3));
    EXPECT_TRUE(CosSmokeThreadsGone({"FerryThread", "dispatch_stream"}));
    size_t seen = app->Calls().size();
    app.reset();   // nothing may call it any more
    EXPECT_LE(seen, static_cast<size_t>(kMessages) * 3);
    ApiFake::Reset();
}

}  // namespace
