// A viewer on the real transport for the recording module's replies: the
// transport base in manual mode as a streamer (CID 1001), the transport's
// test peer (tunnel_peer.py) connected to a loopback listener standing in
// for the listen port and its tunnel driven to PROC; the test runs the
// transport's passes. Each command-class message the peer receives is one
// reply: its text and the NUL the module sends with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cos_inet.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_int.h"
#include "tras_slot.h"
#include "tras_test_peer.h"

class CbrdViewerPeer {
public:
    static constexpr uint64_t kOwn = 1001;
    static constexpr uint64_t kViewer = 2002;

    // Brings the tunnel up; false (with a failure recorded) when it did not.
    bool Connect() {
        if (Tras_SetManualMode(1) != 0 || Tras_Init(EN_TRAS_BASE_STREAMER) != 0) return false;
        base_ = TrasBase_Get();
        if (base_ == nullptr) return false;
        base_->llidCid.store(kOwn);
        Cos_InetFDCreate(&rs_);
        Cos_InetFDCreate(&ws_);
        peer_.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(listener_.port) + "}");
        uint32_t addr = 0;
        uint16_t port = 0;
        const int fd = listener_.Accept(&addr, &port);
        stru_TRAS_SLOT *slot = nullptr;
        if (fd < 0 || Tras_SlotCreateServer(fd, addr, port, &slot) != 0) return false;
        Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
        peer_.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":1,\"src\":" + std::to_string(kViewer) +
                 ",\"dst\":" + std::to_string(kOwn) + "}");
        for (int i = 0; i < 8 && slot->ucSlotType.load() != EN_TRAS_SLOT_TYPE_LOCAL_IN; ++i) Recv();
        Send();
        if (peer_.Read(1).size() != 1) return false;  // the test response
        for (int i = 0; i < 3; ++i) Flow();
        return slot->enState.load() == EN_TRAS_SLOT_STATE_PROC;
    }
    ~CbrdViewerPeer() {
        if (base_ != nullptr) Tras_Destroy();
        Tras_SetManualMode(0);
        if (rs_ != nullptr) Cos_InetFDFree(rs_);
        if (ws_ != nullptr) Cos_InetFDFree(ws_);
    }
    // The replies that reach the viewer: exactly `count` of them, each read
    // with a generous limit; with count 0, those that come within a short
    // look (a check that nothing was sent).
    std::vector<std::string> Replies(size_t count) {
        std::vector<std::string> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(count == 0 ? 1 : 20);
        while (std::chrono::steady_clock::now() < end && (count == 0 || out.size() < count)) {
            Send();
            for (const TrasPeerMsg &m : peer_.Read(static_cast<int>(count == 0 ? 1 : count - out.size()), 0.2)) {
                // Tunnel data: head, class, service and channel, the bytes, "#".
                if (m.type != 0x1000 || m.bytes.size() < 11) continue;
                const uint16_t cls = static_cast<uint16_t>(m.bytes[4] << 8 | m.bytes[5]);
                if (cls != 0x4000) continue;
                const std::string body(m.bytes.begin() + 10, m.bytes.end() - 1);
                EXPECT_FALSE(body.empty());
                EXPECT_EQ('\0', body.empty() ? 'x' : body.back()) << "the reply carries its NUL";
                out.push_back(body.substr(0, body.find('\0')));
            }
        }
        EXPECT_EQ(count, out.size());
        return out;
    }

private:
    void Flow() {
        TrasTunnel_ProcessState(base_, Tras_GetMonoSec());
        TrasTunnel_ProcessSlotState(base_, Tras_GetMonoSec());
    }
    void Recv() { TrasTunnel_ProcessRecv(base_, rs_, ws_); }
    void Send() {
        uint32_t pending = 0;
        for (int i = 0; i < 3; ++i) TrasTunnel_ProcessSend(base_, &pending);
    }

    stru_TRAS_BASE *base_ = nullptr;
    COS_FDSET rs_ = nullptr;
    COS_FDSET ws_ = nullptr;
    TrasTestListener listener_;
    TrasTestPeer peer_;
};
