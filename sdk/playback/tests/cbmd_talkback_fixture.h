// This program as the streamer (the transport with all its threads, the
// media module and the player pool) registered with the local P2P test
// server, and a tras_tool viewer subscribed to it with its tunnel up over a
// local slot (tests that define TRAS_TOOL_PATH). Messages of module 11 go
// to CbmdMsgLog.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cbmd_player.h"
#include "cbmd_stream_fixture.h"
#include "cos_test_dir.h"
#include "mecf.h"
#include "tras_media_check.h"
#include "tras_services.h"
#include "tras_tool_pair.h"
#include "tras_tool_proc.h"

template <class F>
inline bool WaitUntil(F cond, int ms = 20000) {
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
        TrasTestStore_Stop();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Cos_PidUnRegister(COS_PID_SA);
    }

    // The viewer up and subscribed, its tunnel and the streamer's peer record
    // in place; call with ASSERT_NO_FATAL_FAILURE. Sets s_, v_, vcid_.
    void ConnectViewer() {
        ASSERT_TRUE(WaitUntil([&] {
            return base_->enServerState.load() == EN_TRAS_SERVER_STATE_ALLOCTED && base_->llidCid.load() != 0;
        })) << "server state " << static_cast<int>(base_->enServerState.load());
        s_ = std::to_string(base_->llidCid.load());
        const std::string comm = "127.0.0.1:" + std::to_string(svc_.p2pPort);
        viewer_ = std::make_unique<ToolProc>(std::vector<std::string>{
            "--role", "viewer", "--work", dir_.Sub("vw"), "--cache", dir_.Sub("vc"), "--authed", "1", "--comm-addr", comm});
        ToolProc &viewer = *viewer_;
        ASSERT_NE("", viewer.Cmd("init"));
        viewer.Cmd("localip 127.0.0.1");
        viewer.Cmd("start");
        v_ = TrasRegCid(viewer);
        ASSERT_NE("", v_);
        ASSERT_TRUE(WaitUntil([&] {
            for (const std::string &l : svc_.P2pLog()) {
                if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                    l.find("\"from\": " + s_ + "}") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
        viewer.Cmd("peerauth " + s_);
        ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer.Cmd("sub " + s_ + " secret 0"));
        ASSERT_TRUE(TrasPollFor(viewer, "tunnel " + s_, "\"bestType\":1"));
        vcid_ = std::stoull(v_);
        ASSERT_TRUE(WaitUntil([&] {
            stru_TRAS_PEER *p = TrasPeerInfo_Find(vcid_);
            return p != nullptr && p->pstBestSlot.load() != nullptr;
        }));
    }
    // The viewer's microphone pushed on a new DC channel; the viewer's
    // channel id, "" after a failure.
    std::string PushMic() {
        const std::string dc = viewer_->Cmd("dc " + s_ + " 0 -1 -1");
        if (JsonInt(dc, "ret") != 0) return "";
        return std::to_string(JsonInt(dc, "channel"));
    }

    CosLogCapture log_;
    CosTestDir dir_;
    TrasServices svc_{"k", dir_.path()};
    stru_TRAS_BASE *base_ = nullptr;
    std::unique_ptr<ToolProc> viewer_;
    std::string s_;  // the streamer's CID
    std::string v_;  // the viewer's
    uint64_t vcid_ = 0;
};

