// Talk-back end to end over loopback: this program is the streamer (the
// transport with all its threads, the media module and the player pool),
// registered with the local P2P test server; a tras_tool viewer subscribes,
// reaches it over a local slot, feeds an ffmpeg-made clip into its live
// caches and pushes its microphone to the streamer on a DC channel. The
// push reaches the DC player (message 5), its audio frames come out of
// Cbmd_Player_GetAudioRaw byte for byte and in order, and the viewer's
// close ends the player (message 0, status 4) and frees its slot.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_stream_fixture.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "mecf.h"
#include "tras_media_check.h"
#include "tras_services.h"
#include "tras_tool_pair.h"
#include "tras_tool_proc.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

template <class F>
bool WaitUntil(F cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class CbmdTalkback : public ::testing::Test {
protected:
    void SetUp() override {
        CbmdMsgLog::Get().Clear();
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CbmdMsgLog::OnMsg));
        ASSERT_EQ(0u, Medt_Init());
        Medt_VideoPlayCache_Init();
        Medt_AudioPlayCache_Init();
        ASSERT_NE(0, svc_.p2pPort);
        TrasTestStore_Reset();
        // Each run's test server allocates anew: no CID of an earlier run.
        TrasTestStore_SetCid(0, "");
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_DefaultDeployCfg(&cfg);
        cfg.ucUpnpEnable = 0;
        cfg.usLanListenPort = 0;
        Tras_SetDeployCfg(&cfg);
        ASSERT_EQ(0u, Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, static_cast<uint32_t>(Cos_Time())));
        ASSERT_EQ(0u, Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, "127.0.0.1:9"));
        const std::string comm = "127.0.0.1:" + std::to_string(svc_.p2pPort);
        ASSERT_EQ(0u, Mecf_ParamSet_CommAddr(MECF_KEYID_OWNER, comm.c_str()));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        base_ = TrasBase_Get();
        ASSERT_EQ(0u, Tras_SetLocalIp("127.0.0.1"));
        ASSERT_EQ(0u, Tras_Start());
        ASSERT_EQ(0u, Cbmd_Init());
    }
    void TearDown() override {
        viewer_.reset();
        Cbmd_Destroy();
        Tras_Destroy();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Cos_PidUnRegister(COS_PID_SA);
    }

    CosLogCapture log_;
    CosTestDir dir_;
    TrasServices svc_{"k", dir_.path()};
    stru_TRAS_BASE *base_ = nullptr;
    std::unique_ptr<ToolProc> viewer_;
};

TEST_F(CbmdTalkback, ViewerAudioComesOutOfThePlayerAndItsCloseFreesTheSlot) {
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir_, 4, &h264, &aac));
    const std::vector<TrasClipFrame> fed = TrasSplitAdts(CosReadFile<std::vector<uint8_t>>(aac));
    ASSERT_GT(fed.size(), 100u);

    // The streamer registered: its CID allocated and published.
    ASSERT_TRUE(WaitUntil([&] {
        return base_->enServerState.load() == EN_TRAS_SERVER_STATE_ALLOCTED && base_->llidCid.load() != 0;
    })) << "server state " << static_cast<int>(base_->enServerState.load()) << " cid " << base_->llidCid.load();
    const std::string s = std::to_string(base_->llidCid.load());
    const std::string comm = "127.0.0.1:" + std::to_string(svc_.p2pPort);
    viewer_ = std::make_unique<ToolProc>(std::vector<std::string>{"--role", "viewer", "--work", dir_.Sub("vw"), "--cache",
                                                                  dir_.Sub("vc"), "--authed", "1", "--comm-addr", comm});
    ToolProc &viewer = *viewer_;
    ASSERT_NE("", viewer.Cmd("init"));
    viewer.Cmd("localip 127.0.0.1");
    viewer.Cmd("start");
    const std::string v = TrasRegCid(viewer);
    ASSERT_NE("", v);
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string &l : svc_.P2pLog()) {
            if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                l.find("\"from\": " + s + "}") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    viewer.Cmd("peerauth " + s);
    ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer.Cmd("sub " + s + " secret 0"));
    ASSERT_TRUE(TrasPollFor(viewer, "tunnel " + s, "\"bestType\":1"));
    const uint64_t vcid = std::stoull(v);
    ASSERT_TRUE(WaitUntil([&] {
        stru_TRAS_PEER *p = TrasPeerInfo_Find(vcid);
        return p != nullptr && p->pstBestSlot.load() != nullptr;
    }));

    // The viewer's microphone pushed to the streamer: the DC player opens.
    ASSERT_EQ(0, JsonInt(viewer.Cmd("feed " + h264 + " " + aac), "ret"));
    const std::string dc = viewer.Cmd("dc " + s + " 0 -1 -1");
    ASSERT_EQ(0, JsonInt(dc, "ret")) << dc;
    const std::string vch = std::to_string(JsonInt(dc, "channel"));
    ASSERT_TRUE(viewer.WaitFor(TrasStreamState(s, vch, 2, 0), 20000));
    CbmdMsg opened;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_DCSTATUS, 1, &opened));
    EXPECT_EQ(2u, opened.status);
    EXPECT_EQ(0u, opened.code);
    EXPECT_EQ(vcid, opened.cid);
    const uint32_t player = Cbmd_HandleOfMsgValue(opened.player);
    ASSERT_NE(0u, player);
    uint32_t sch = 0;
    uint64_t cid = 0;
    ASSERT_EQ(0u, Cbmd_Player_GetDCId(player, &sch, &cid));
    EXPECT_EQ(vcid, cid);

    // The frames as the consumer pulls them, until 120 came.
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (;;) {
                uint8_t *f = nullptr;
                uint32_t len = 0;
                if (Cbmd_Player_GetAudioRaw(player, &f, &len, nullptr, nullptr) != 0 || len == 0) break;
                got.emplace_back(f, f + len);
            }
            return got.size() >= 120;
        },
        30000));
    struct_MEDT_AV_DES des{};
    ASSERT_EQ(0u, Cbmd_Player_GetMediaDes(player, &des));
    EXPECT_EQ(48000u, des.stAudioDes.uiSampleRate);
    EXPECT_EQ(1u, des.stAudioDes.uiChannel);
    EXPECT_EQ(0u, des.stVideoDes.uiVideoType);  // audio only

    // Byte for byte, one after the other through the looping clip.
    size_t at = fed.size();
    for (size_t k = 0; k < fed.size() && at == fed.size(); ++k) {
        if (fed[k].data == got[0]) at = k;
    }
    ASSERT_LT(at, fed.size()) << "first frame not in the clip";
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(fed[(at + i) % fed.size()].data, got[i]) << "frame " << i << " of " << got.size();
    }

    // The viewer closes: status 4 for the player, whose slot frees itself.
    ASSERT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + vch), "ret"));
    CbmdMsg closed;
    ASSERT_TRUE(CbmdMsgLog::Get().WaitFor([&](const std::vector<CbmdMsg> &all) {
        for (const CbmdMsg &m : all) {
            if (m.id == EN_CBMD_SAMSG_PLAYERSTATUS && m.status == 4) {
                closed = m;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(player, Cbmd_HandleOfMsgValue(closed.player));
    EXPECT_EQ(1u, CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_DCSTATUS));
    ASSERT_TRUE(WaitUntil([&] { return Cbmd_Player_GetDCId(player, &sch, &cid) != 0; }));
    EXPECT_TRUE(log_.Has("taskid[" + std::to_string(player) + "] not found"));
    viewer.Cmd("destroy");
}

}  // namespace
