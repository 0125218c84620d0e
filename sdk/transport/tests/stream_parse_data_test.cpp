// A stream's receive of media packets (TrasStream_ParseData): the record's
// marks follow what the packets did (a video loss asks for a key frame once
// and the key frame ends the dropping, end markers become the file-end
// report, received bytes feed the rate counter), nothing is taken without a
// channel or while closing, and a fixed-seed mutation loop over real packets
// stays inside each message.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "tras_base.h"
#include "tras_channel_int.h"
#include "tras_media_rx_fixture.h"
#include "tras_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

class StreamParseData : public TrasMediaRxFixture {
protected:
    void SetUp() override {
        TrasMediaRxFixture::SetUp();
        ch_ = std::make_unique<stru_TRAS_CHANNEL>();
        st_ = std::make_unique<stru_TRAS_STREAM>();
        ch_->ucKind.store(2);
        ch_->uiChannelId = kTrasRxChannel;
        ch_->pstStream = st_.get();
        st_->pstChannel = ch_.get();
        st_->ucType.store(EN_TRAS_STREAM_TYPE_FILE);
        st_->enState.store(EN_TRAS_STREAM_PHASE_OPEN);
        st_->stRx.pstVideo = rx_.pstVideo;
        st_->stRx.pstAudio = rx_.pstAudio;
    }
    void TearDown() override {
        TrasStream_ResetMedia(st_.get());
        TrasMediaRxFixture::TearDown();
    }
    // The packets of one frame of NAL units of these sizes.
    std::vector<Bytes> Frame(std::vector<uint32_t> units, bool key, bool video) {
        static stru_TRAS_FILE_HANDLE f;
        f = {};
        Bytes frame;
        for (uint32_t n : units) {
            Bytes u(n, 0x11);
            if (n > 4) {  // a start code and the NAL head
                u[0] = u[1] = u[2] = 0;
                u[3] = 1;
                u[4] = key ? 0x65 : 0x41;
            }
            f.auiNaluLen[f.uiNaluNum++] = n;
            frame.insert(frame.end(), u.begin(), u.end());
        }
        f.pucFrame = frame.data();
        f.uiFrameBufLen = f.uiFrameLen = static_cast<uint32_t>(frame.size());
        f.ucMediaKind = video ? 1 : 0;
        f.ucKeyFrame = key ? 1 : 0;
        f.enFileState = EN_TRAS_FILE_STATE_PACKING;
        std::vector<Bytes> out;
        while (f.enFileState == EN_TRAS_FILE_STATE_PACKING) {
            const uint32_t n = TrasStream_PackFileFrame(&tx_, &f);
            if (n == 0) break;
            out.emplace_back(f.aucPacket + f.uiPacketOff, f.aucPacket + f.uiPacketOff + n);
        }
        return out;
    }
    Bytes Ends() {
        static stru_TRAS_FILE_HANDLE f;
        f = {};
        TrasStream_PackFileEnd(&tx_, &f, 1);
        return Bytes(f.aucPacket + f.uiPacketOff, f.aucPacket + f.uiPacketOff + f.uiPacketLen);
    }
    // One wire packet (or several back to back: the first only) as the channel hands it on.
    int32_t Parse(const Bytes &p, size_t len = 0) {
        if (len == 0) len = p.size();
        Bytes body(p.begin() + TRAS_MEDIA_BODY_OFF, p.begin() + static_cast<long>(len) - 1);
        return TrasStream_ParseData(st_.get(), body.data(), static_cast<uint32_t>(body.size()));
    }

    stru_TRAS_MEDIA_TX tx_{11, kTrasRxChannel, 2, 0, 0};
    std::unique_ptr<stru_TRAS_CHANNEL> ch_;
    std::unique_ptr<stru_TRAS_STREAM> st_;
};

TEST_F(StreamParseData, ALossAsksForAKeyFrameOnceAndTheKeyFrameEndsIt) {
    for (const Bytes &p : Frame({3000}, true, true)) ASSERT_EQ(Parse(p), 0);
    EXPECT_EQ(st_->ucIFrame.load(), 0);
    std::vector<Bytes> lossy = Frame({3000}, false, true);
    ASSERT_EQ(Parse(lossy[0]), 0);
    ASSERT_EQ(Parse(lossy[2]), -1);  // the middle piece never came
    EXPECT_EQ(st_->ucIFrame.load(), TRAS_STREAM_IFRAME_TOSEND);
    st_->ucIFrame.store(TRAS_STREAM_IFRAME_SENT);  // the flow thread sent it
    for (const Bytes &p : Frame({900}, false, true)) EXPECT_EQ(Parse(p), -1);
    EXPECT_EQ(st_->ucIFrame.load(), TRAS_STREAM_IFRAME_SENT);  // asked once only
    for (const Bytes &p : Frame({900}, true, true)) ASSERT_EQ(Parse(p), 0);
    EXPECT_EQ(st_->ucIFrame.load(), 0);
    EXPECT_EQ(Video().size(), 2u);
    EXPECT_GT(st_->auiRateCnt[1].load(), 3900u);
    EXPECT_EQ(st_->ullRecvBytes.load(), st_->auiRateCnt[1].load());
}

TEST_F(StreamParseData, EndMarkersBecomeTheFileEndReportAndNothingIsTakenWhenClosed) {
    const Bytes ends = Ends();
    ASSERT_EQ(ends.size(), 2 * TRAS_MEDIA_END_LEN);
    ASSERT_EQ(Parse(ends, TRAS_MEDIA_END_LEN), 0);
    EXPECT_EQ(st_->ucFileEnd.load(), TRAS_STREAM_FILEEND_VIDEO);
    ASSERT_EQ(Parse(Bytes(ends.begin() + TRAS_MEDIA_END_LEN, ends.end())), 0);
    EXPECT_EQ(st_->ucFileEnd.load(), TRAS_STREAM_FILEEND_VIDEO | TRAS_STREAM_FILEEND_AUDIO);

    const Bytes p = Frame({500}, true, true)[0];
    st_->enState.store(EN_TRAS_STREAM_PHASE_CLOSING);
    EXPECT_EQ(Parse(p), 0);
    st_->enState.store(EN_TRAS_STREAM_PHASE_OPEN);
    st_->pstChannel = nullptr;
    EXPECT_EQ(Parse(p), 0);
    st_->pstChannel = ch_.get();
    EXPECT_EQ(st_->ullRecvBytes.load(), 0u);
    EXPECT_TRUE(Video().empty());
}

TEST_F(StreamParseData, MutatedPacketsStayInsideTheirMessage) {
    std::vector<Bytes> seeds = Frame({20, 4, 3000}, true, true);
    for (Bytes &p : Frame({2900}, false, true)) seeds.push_back(p);
    for (Bytes &p : Frame({700}, false, false)) seeds.push_back(p);
    const Bytes ends = Ends();
    seeds.emplace_back(ends.begin(), ends.begin() + TRAS_MEDIA_END_LEN);
    std::mt19937 rng(20261215);
    for (int round = 0; round < 30000; ++round) {
        if (round % 7500 == 0) {
            ch_->ucKind.store(round / 7500 % 2 == 0 ? 2 : 1);
            st_->ucType.store(round / 15000 == 0 ? EN_TRAS_STREAM_TYPE_FILE : EN_TRAS_STREAM_TYPE_LIVE);
        }
        Bytes m = seeds[rng() % seeds.size()];
        const int flips = static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        size_t len = m.size();
        if (rng() % 4 == 0) len = TRAS_MEDIA_BODY_OFF + 1 + rng() % (m.size() - TRAS_MEDIA_BODY_OFF);
        const int32_t r = Parse(m, len);
        ASSERT_TRUE(r == -1 || r == 0 || r == 1) << r;
        if (round % 64 == 0) {
            Video();
            Audio();
        }
    }
}

}  // namespace
