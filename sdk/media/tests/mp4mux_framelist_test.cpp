// MP4 writer entry points for frames given as piece chains and as one
// simple Annex B buffer; files read back with the MP4 reader.
#include <gtest/gtest.h>

#include <deque>

#include "cos_file.h"
#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

// A hand-built chain of frame pieces over byte blocks the chain owns.
class Chain {
public:
    // A piece: startCode marks a NAL unit's first piece (behind 00 00 00 01).
    Chain &Add(const Bytes &payload, bool startCode, bool nal = true) {
        Bytes &b = data_.emplace_back();
        if (startCode) b = {0, 0, 0, 1};
        b.insert(b.end(), payload.begin(), payload.end());
        stru_MEDT_AVFRAME &p = pieces_.emplace_back();
        p.ucStartCode = startCode ? 1 : 0;
        p.ucNalFlag = nal ? 1 : 0;
        p.usLen = static_cast<uint16_t>(b.size());
        p.pucData = b.data();
        p.pstNext = nullptr;
        if (pieces_.size() > 1) pieces_[pieces_.size() - 2].pstNext = &p;
        return *this;
    }
    const stru_MEDT_AVFRAME *Head() const { return &pieces_.front(); }

private:
    std::deque<Bytes> data_;                  // deques keep addresses stable
    std::deque<stru_MEDT_AVFRAME> pieces_;
};

struct ReadBack {
    std::vector<std::vector<Bytes>> video;  // NAL units without start codes
    std::vector<Bytes> audio;               // as handed out
};

ReadBack Read(const std::string &path) {
    ReadBack r;
    for (const Frame &f : ReadFrames(path)) {
        if (f.kind == MEFC_MP4DMX_KIND_AUDIO) {
            r.audio.push_back(f.pieces.at(0));
        } else {
            r.video.push_back(Nals(f));
        }
    }
    return r;
}

class Mp4MuxPieces : public Mp4Test {
protected:
    CosTestDir dir_;
};

TEST_F(Mp4MuxPieces, PieceChainsBecomeSamples) {
    std::string path = dir_.Sub("vfn.mp4");
    uint32_t h = Mefc_Mp4Muxer_OpenFile(path.c_str(), 64, 64);
    Bytes idr = Slice(true, 0, 60), p = Slice(false, 1, 50);
    Bytes sei = {0x06, 0x05, 0x01, 0x80};

    Chain noKey;
    noKey.Add(p, true);
    EXPECT_EQ(0, Mefc_Mp4Muxer_VFNWrite(h, noKey.Head(), 0));
    EXPECT_EQ(0u, Cos_FileIsExist(path.c_str()));

    Chain notNal;
    notNal.Add(idr, true, false);
    EXPECT_EQ(-1, Mefc_Mp4Muxer_VFNWrite(h, notNal.Head(), 0));

    // SPS, PPS, an SEI (left out) and the IDR slice split over two pieces.
    Chain key;
    key.Add(kSps, true).Add(kPps, true).Add(sei, true);
    key.Add(Bytes(idr.begin(), idr.begin() + 25), true).Add(Bytes(idr.begin() + 25, idr.end()), false);
    EXPECT_EQ(static_cast<int32_t>(12 + kSps.size() + kPps.size() + idr.size()), Mefc_Mp4Muxer_VFNWrite(h, key.Head(), 0));
    Chain next;
    next.Add(Bytes(p.begin(), p.begin() + 10), true).Add(Bytes(p.begin() + 10, p.end()), false);
    EXPECT_EQ(static_cast<int32_t>(4 + p.size()), Mefc_Mp4Muxer_VFNWrite(h, next.Head(), 40));

    // An AAC frame over two pieces, the ADTS header in the first.
    Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3};
    Chain audio;
    audio.Add(adts, false, false).Add(Bytes{4, 5, 6}, false, false);
    EXPECT_EQ(6, Mefc_Mp4Muxer_AFNWrite(h, audio.Head(), 0));
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);

    ReadBack r = Read(path);
    ASSERT_EQ(2u, r.video.size());
    EXPECT_TRUE((std::vector<Bytes>{kSps, kPps, idr}) == r.video[0]);
    EXPECT_TRUE((std::vector<Bytes>{p}) == r.video[1]);
    ASSERT_EQ(1u, r.audio.size());
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), Bytes(r.audio[0].begin() + 7, r.audio[0].end()));
}

TEST_F(Mp4MuxPieces, SimpleBuffersSplitAtFourByteStartCodes) {
    std::string path = dir_.Sub("simple.mp4");
    uint32_t h = Mefc_Mp4Muxer_OpenFile(path.c_str(), 64, 64);
    Bytes idr = Slice(true, 0, 80), p = Slice(false, 1, 50);
    Bytes pFirst = JoinAnnexB({p});
    EXPECT_EQ(0, Mefc_Mp4Muxer_VideoWriteSimple(h, pFirst.data(), static_cast<uint32_t>(pFirst.size()), 0));
    Bytes key = JoinAnnexB({kSps, kPps, idr});
    EXPECT_GT(Mefc_Mp4Muxer_VideoWriteSimple(h, key.data(), static_cast<uint32_t>(key.size()), 0), 0);
    // A slice is stored whole, start codes inside it included.
    Bytes two = JoinAnnexB({p, p});
    EXPECT_EQ(static_cast<int32_t>(two.size()), Mefc_Mp4Muxer_VideoWriteSimple(h, two.data(),
                                                                             static_cast<uint32_t>(two.size()), 40));
    Bytes bad = {0, 0, 1, 0x41, 1, 2, 3};
    EXPECT_EQ(-1, Mefc_Mp4Muxer_VideoWriteSimple(h, bad.data(), static_cast<uint32_t>(bad.size()), 80));
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
    ReadBack r = Read(path);
    ASSERT_EQ(2u, r.video.size());
    EXPECT_TRUE((std::vector<Bytes>{kSps, kPps, idr}) == r.video[0]);
    ASSERT_EQ(1u, r.video[1].size());
    EXPECT_EQ(Bytes(two.begin() + 4, two.end()), r.video[1][0]);
}

}  // namespace
