// Tunnel tests' shared fixture: a manual base with the own CID set, a
// listener standing in for the device's listen port, the test peer's slots
// accepted on it and driven to PROC, the passes run by the test; and a
// tcpdump capture of one loopback port, decoded by the test peer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "tras_capture.h"
#include "tras_test_base.h"
#include "tras_test_peer.h"

// The tunnel messages of a capture, decoded by the test peer: each with
// its direction (to the given port or from it) and bytes.
struct TrasCapturedMsg {
    bool toPort = false;
    std::vector<uint8_t> bytes;
};
inline std::vector<TrasCapturedMsg> TrasDecodeCapture(const std::string &file, uint16_t port) {
    const auto out = CosRunTool(CosPython() + " " + CosTestSourceDir() + "/servers/tunnel_peer.py --decode " + file);
    std::vector<TrasCapturedMsg> msgs;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t to = 0;
        const char *hex = "";
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "to"), &to);
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "hex"), &hex);
        msgs.push_back({to == port, TrasUnhex(hex != nullptr ? hex : "")});
        iTrd_Json_Delete(j);
    }
    return msgs;
}

class TrasTunnelFixture : public TrasManualBase {
protected:
    static constexpr uint64_t kOwn = 1001;
    static constexpr uint64_t kPeerCid = 2002;

    void SetUp() override {
        TrasManualBase::SetUp();
        base_->llidCid.store(kOwn);
        Cos_InetFDCreate(&rs_);
        Cos_InetFDCreate(&ws_);
    }
    void TearDown() override {
        TrasManualBase::TearDown();
        Cos_InetFDFree(rs_);
        Cos_InetFDFree(ws_);
    }
    static int64_t Now() { return Tras_GetMonoSec(); }
    void Flow(int n = 1) {
        for (int i = 0; i < n; ++i) {
            TrasTunnel_ProcessState(base_, Now());
            TrasTunnel_ProcessSlotState(base_, Now());
        }
    }
    int32_t Recv() { return TrasTunnel_ProcessRecv(base_, rs_, ws_); }
    void Send(int n = 3) {
        uint32_t pending = 0;
        for (int i = 0; i < n; ++i) TrasTunnel_ProcessSend(base_, &pending);
    }
    // Receive passes until the condition holds (each idle pass waits 500 ms).
    template <class F>
    bool RecvUntil(F f, int tries = 8) {
        for (int i = 0; i < tries && !f(); ++i) Recv();
        return f();
    }
    // Lets the passes release and free every closed slot.
    void Reap() {
        Recv();
        Send(1);
        Flow();
    }
    stru_TRAS_SLOT *Accept(TrasTestPeer &peer) {
        peer.Ok("{\"op\":\"connect\",\"port\":" + TrasNum(listener_.port) + "}");
        uint32_t addr = 0;
        uint16_t port = 0;
        const int fd = listener_.Accept(&addr, &port);
        EXPECT_GE(fd, 0);
        stru_TRAS_SLOT *slot = nullptr;
        EXPECT_EQ(0u, Tras_SlotCreateServer(fd, addr, port, &slot));
        Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
        return slot;
    }
    stru_TRAS_SLOT *FindSlot(uint8_t type) {
        CosLockGuard lock(&base_->hSlotMutex);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base_->stSlotList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base_->stSlotList, &it))) {
            if (s->ucSlotType.load() == type) return s;
        }
        return nullptr;
    }
    static std::string TestCmd(uint64_t src, uint64_t dst, int kind = 1) {
        return "{\"op\":\"test\",\"kind\":" + std::to_string(kind) + ",\"flag\":1,\"src\":" + TrasNum(src) +
               ",\"dst\":" + TrasNum(dst) + "}";
    }
    // Accepted slot through the test to PROC; the peer's test response read
    // (and handed back when asked for).
    stru_TRAS_SLOT *DialogueToProc(TrasTestPeer &peer, TrasPeerMsg *response = nullptr) {
        stru_TRAS_SLOT *slot = Accept(peer);
        peer.Ok(TestCmd(kPeerCid, kOwn));
        EXPECT_TRUE(RecvUntil([&] { return slot->ucSlotType.load() == EN_TRAS_SLOT_TYPE_LOCAL_IN; }));
        Send();
        const auto rsp = peer.Read(1);
        EXPECT_EQ(1u, rsp.size());
        if (response != nullptr && !rsp.empty()) *response = rsp[0];
        Flow(3);
        EXPECT_EQ(EN_TRAS_SLOT_STATE_PROC, slot->enState.load());
        return slot;
    }

    COS_FDSET rs_ = nullptr;
    COS_FDSET ws_ = nullptr;
    TrasTestListener listener_;
};

