// tras_tool as a streamer with the test peer as its viewer (tests that
// define TRAS_TOOL_PATH): an ffmpeg-made source pair to feed it (640x480
// 25 fps baseline H.264 with a key frame every second, 48 kHz mono AAC),
// the tool started with its listen port up, and the peer's tunnel to it in
// PROC. The test's folder, the tool and the peer go with the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "tras_media_check.h"
#include "tras_test_peer.h"
#include "tras_tool_proc.h"


class TrasStreamerTest : public ::testing::Test {
protected:
    // The source pair, that many seconds long: src.h264 and src.aac.
    void MakeSources(int seconds) { TrasMakeSources(dir_, seconds, &h264_, &aac_); }
    // The threaded tool as streamer (CID 1001) with the peer's (CID 2002)
    // tunnel in PROC; the peer's flag byte 1 gives kind-2 heads, 0 kind 1.
    // connectExtra: more fields of the peer's connect command.
    void StartStreamer(int flag = 1, const std::string &connectExtra = "") {
        tool_ = std::make_unique<ToolProc>(std::vector<std::string>{"--role", "streamer", "--work", dir_.Sub("w"),
                                                                    "--cache", dir_.Sub("c"), "--authed", "1",
                                                                    "--cid", "1001", "--cpass", "pw"});
        ASSERT_NE("", tool_->Cmd("init"));
        tool_->Cmd("localip 127.0.0.1");
        tool_->Cmd("start");
        const int port = TrasListenPort(*tool_);
        ASSERT_GT(port, 0);
        peer_.Ok("{\"op\":\"connect\",\"port\":" + TrasNum(port) + connectExtra + "}");
        peer_.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":" + TrasNum(flag) + ",\"src\":2002,\"dst\":1001}");
        ASSERT_EQ(1u, peer_.Read(1).size());
        // In PROC with its best slot set: the stream calls need both.
        bool proc = false;
        for (int i = 0; i < 100 && !proc; ++i) {
            const std::string t = tool_->Cmd("tunnel 2002");
            proc = t.find("EN_TRAS_PEER_STATE_PROC") != std::string::npos && JsonInt(t, "bestType") > 0;
            if (!proc) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(proc);
    }
    // The tool's event line of a stream state of the peer's channel.
    static std::string Event(int ch, int state, int code) {
        return "{\"event\":\"stream\",\"cid\":\"2002\",\"channel\":" + TrasNum(ch) + ",\"state\":" + TrasNum(state) +
               ",\"code\":" + TrasNum(code) + "}";
    }

    CosTestDir dir_;
    std::string h264_;
    std::string aac_;
    std::unique_ptr<ToolProc> tool_;
    TrasTestPeer peer_;
};
