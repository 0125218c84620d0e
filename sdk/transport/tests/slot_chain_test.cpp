// A slot's send chain over a socket pair: block sizes, the soft limit on
// unforced appends, the hard limit past forced ones, a reader that stops
// and starts again, and tunnel data framing on the best slot.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "cos_log_capture.h"
#include "tras_test_base.h"

namespace {

class SlotChain : public TrasManualBase {
protected:
    void SetUp() override {
        TrasManualBase::SetUp();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
        ASSERT_EQ(0u, Tras_SlotCreateServer(sv_[0], 0, 0, &slot_));
    }
    void TearDown() override {
        TrasManualBase::TearDown();  // closes the slot's end
        close(sv_[1]);
    }
    int32_t Append(uint32_t len, uint8_t force, uint8_t fill = 0) {
        std::vector<uint8_t> block(len, fill);
        const void *p[] = {block.data()};
        return Tras_SlotAddSendBufferV(slot_, p, &len, 1, force);
    }
    // Sends from the chain while the socket takes it (it takes far more
    // than these tests queue).
    void SendAll() {
        uint8_t more = 0;
        for (int i = 0; i < 1000 && Tras_SlotSendBuffer(slot_, &more) >= 0; ++i) {
        }
    }
    std::vector<uint8_t> ReadAvailable() {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = recv(sv_[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
    int sv_[2] = {-1, -1};
    stru_TRAS_SLOT *slot_ = nullptr;
};

TEST_F(SlotChain, BlockSizesAndTheSoftLimit) {
    EXPECT_EQ(4096, Tras_SlotAddSendBuffer(slot_, std::vector<uint8_t>(4096).data(), 4096));
    EXPECT_EQ(-1, Tras_SlotAddSendBuffer(slot_, std::vector<uint8_t>(4097).data(), 4097));
    EXPECT_EQ(0, slot_->ucExtraBufNum.load());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(4096, Append(4096, 1));
    EXPECT_EQ(4, slot_->ucExtraBufNum.load());
    EXPECT_EQ(0, Append(100, 0));  // four extra buffers wait: refused
    EXPECT_EQ(4, slot_->ucExtraBufNum.load());
    EXPECT_EQ(100, Append(100, 1));  // a forced block is queued
    EXPECT_EQ(5, slot_->ucExtraBufNum.load());
    // Once sent and released, unforced appends go through again.
    SendAll();
    const size_t got = ReadAvailable().size();
    EXPECT_EQ(5u * 4096 + 100, got);
    EXPECT_EQ(100, Append(100, 0));
    EXPECT_EQ(0, slot_->ucExtraBufNum.load());
}

TEST_F(SlotChain, ReaderThatStopsBoundsUnforcedTrafficThenGetsEveryByte) {
    // The reader never reads: unforced appends stop at four extra buffers.
    std::vector<uint8_t> sent;
    uint32_t refusals = 0;
    uint8_t maxExtra = 0;
    for (uint32_t i = 0; i < 3000 && refusals < 50; ++i) {
        std::vector<uint8_t> block(1000);
        for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<uint8_t>(i * 7 + k);
        const void *p[] = {block.data()};
        uint32_t len = 1000;
        const int32_t r = Tras_SlotAddSendBufferV(slot_, p, &len, 1, 0);
        if (r == 1000) sent.insert(sent.end(), block.begin(), block.end());
        if (r == 0) ++refusals;
        maxExtra = std::max(maxExtra, slot_->ucExtraBufNum.load());
        uint8_t more = 0;
        Tras_SlotSendBuffer(slot_, &more);
    }
    EXPECT_EQ(50u, refusals);
    EXPECT_LE(maxExtra, 4);
    EXPECT_LE(slot_->uiChainBufNum.load(), 5u);
    // The reader reads again: every queued byte arrives, in order.
    std::vector<uint8_t> got;
    for (int i = 0; i < 10000 && got.size() < sent.size(); ++i) {
        uint8_t more = 0;
        Tras_SlotSendBuffer(slot_, &more);
        const auto part = ReadAvailable();
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(sent.size(), got.size());
    EXPECT_TRUE(sent == got);
}

TEST_F(SlotChain, HeartbeatsWithoutReadingCloseTheSlotAtTheHardLimit) {
    CosLogCapture log;
    // Fill the socket first, so every answer stays in the chain.
    while (Append(4096, 1) == 4096 && slot_->ucExtraBufNum.load() < 2) {
        uint8_t more = 0;
        Tras_SlotSendBuffer(slot_, &more);
    }
    uint8_t more = 0;
    for (int i = 0; i < 200; ++i) Tras_SlotSendBuffer(slot_, &more);
    stru_TRAS_SOCKBUF *buf = slot_->pstRecvBuf;
    const uint8_t hb[] = {0x00, 0x0f, 0x00, 0x04};
    int rounds = 0;
    while (slot_->ucSignal.load() != EN_TRAS_SLOT_SIGNAL_CLOSE && rounds < 200000) {
        std::memcpy(buf->aucData, hb, sizeof(hb));
        buf->usOffset = 0;
        buf->usLen = sizeof(hb);
        TrasTunnel_OnSlotRecv(slot_);
        ++rounds;
    }
    EXPECT_EQ(EN_TRAS_SLOT_SIGNAL_CLOSE, slot_->ucSignal.load());
    EXPECT_LE(slot_->uiChainBufNum.load(), TRAS_SLOT_CHAIN_MAX);
    EXPECT_TRUE(log.Has("send chain at its limit"));
}

TEST_F(SlotChain, DirectSendsBypassTheChainAndAFailureClosesTheSlot) {
    Append(10, 1, 0xAA);  // queued, not sent
    slot_->ucHbMissNum.store(2);
    const uint8_t packet[] = {1, 2, 3};
    EXPECT_EQ(3, Tras_SlotSendData(slot_, packet, sizeof(packet)));
    EXPECT_EQ(0, slot_->ucHbMissNum.load());
    EXPECT_EQ(1, slot_->ucSendActive.load());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), ReadAvailable());
    close(sv_[1]);
    sv_[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // closed by TearDown
    EXPECT_EQ(-1, Tras_SlotSendData(slot_, packet, sizeof(packet)));
    EXPECT_EQ(EN_TRAS_SLOT_SIGNAL_CLOSE, slot_->ucSignal.load());
    EXPECT_EQ(-1, Tras_SlotSendData(slot_, packet, sizeof(packet)));  // no longer connected
}

TEST_F(SlotChain, TunnelDataIsFramedOnTheBestSlot) {
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(77, &peer, &created));
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(0, TrasTunnel_SendMsg(base_, peer, data, sizeof(data), 1));  // no best slot
    EXPECT_EQ(-1, TrasTunnel_SendMsgWithData(base_, peer, data, 6, data, 1, 1));
    slot_->pstPeer.store(peer);
    peer->pstBestSlot.store(slot_);
    EXPECT_EQ(7, TrasTunnel_SendMsg(base_, peer, data, sizeof(data), 1));
    EXPECT_EQ(1, TrasTunnel_SendMsgWithData(base_, peer, data, 6, data + 6, 1, 1));
    EXPECT_EQ(-1, TrasTunnel_SendMsg(base_, peer, data, 4091, 1));  // 4096 with head and trailer
    SendAll();
    const auto got = ReadAvailable();
    const std::vector<uint8_t> want = {0x10, 0x00, 0x00, 0x0c, 1, 2, 3, 4, 5, 6, 7, '#',
                                       0x10, 0x00, 0x00, 0x0c, 1, 2, 3, 4, 5, 6, 7, '#'};
    EXPECT_EQ(want, got);
    peer->pstBestSlot.store(nullptr);
    slot_->pstPeer.store(nullptr);
}

}  // namespace
