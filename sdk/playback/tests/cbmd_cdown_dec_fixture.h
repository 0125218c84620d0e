// Downloaded-packet decoding over the real play caches: a decoder for one
// player, readers of its two caches, a packet builder in the slicer's
// format, and the slices the test servers' generator makes from an
// ffmpeg-made clip.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cbmd_cdown_int.h"
#include "cos_run_tool.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "medt_playcache.h"
#include "medt_types.h"

namespace cdowndec {

using Bytes = std::vector<uint8_t>;

class OsEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0u, Cos_SysInit(dir_.Sub("work").c_str(), dir_.Sub("cache").c_str())); }
    void TearDown() override { Cos_SysDeInit(); }

private:
    CosTestDir dir_;
};

inline void PutBe16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void PutBe32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// One packet: medium, flags (position and type), sequence, extension; a
// first packet (flags bit 6 clear) carries frame length and time pair.
struct Pkt {
    uint8_t medium = CBMD_CDOWN_PKT_VIDEO;
    uint8_t flags = 0x81;
    uint16_t seq = 0;
    bool ext = false;
    uint32_t frameLen = 0;
    uint32_t ms = 0;
    uint32_t sec = 0;
    Bytes data;
    size_t cutTo = 0;  // non-zero: the packet cut to this many bytes
};

inline Bytes Build(const Pkt &p) {
    Bytes body{p.flags, static_cast<uint8_t>(p.ext ? 0x81 : 0)};
    PutBe16(body, p.seq);
    if (p.ext) PutBe32(body, 0xDEADBEEF);
    if ((p.flags & 0x40) == 0) {
        PutBe32(body, p.frameLen);
        PutBe32(body, p.ms);
        PutBe32(body, p.sec);
    }
    body.insert(body.end(), p.data.begin(), p.data.end());
    if (p.cutTo != 0) body.resize(p.cutTo - 4);
    Bytes out{'$', p.medium};
    PutBe16(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The packets of one frame cut into pieces of at most `piece` bytes.
inline std::vector<Pkt> Frame(uint8_t medium, uint8_t type, const Bytes &f, uint16_t *seq, uint32_t ms, uint32_t sec,
                              bool ext = false, size_t piece = 1400) {
    std::vector<Pkt> out;
    const size_t n = f.empty() ? 1 : (f.size() + piece - 1) / piece;
    for (size_t k = 0; k < n; ++k) {
        Pkt p;
        p.medium = medium;
        p.flags = static_cast<uint8_t>(type | (k + 1 == n ? 0x80 : 0) | (k != 0 ? 0x40 : 0));
        p.seq = (*seq)++;
        p.ext = ext;
        p.frameLen = static_cast<uint32_t>(f.size());
        p.ms = ms;
        p.sec = sec;
        const size_t at = k * piece;
        p.data.assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(std::min(f.size(), at + piece)));
        out.push_back(p);
    }
    return out;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

struct Got {
    Bytes data;
    uint32_t type = 0;
    uint32_t sec = 0;  // time word 1
    uint32_t ms = 0;   // time word 2
};

// Play caches, the decoder module and one decoder with readers on both
// caches of player kPlayer.
class DecTest : public ::testing::Test {
protected:
    static constexpr uint32_t kPlayer = 0x5EED0001;

    void SetUp() override {
        ASSERT_EQ(0u, Medt_VideoPlayCache_Init());
        ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
        ASSERT_EQ(0u, Cbmd_Cdown_DecPackectInit());
    }
    void TearDown() override {
        CloseDec();
        EXPECT_EQ(0u, Cbmd_Cdown_DecPackectDestroy());
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
    }
    static struct_MEDT_AV_DES Des(bool video = true, bool audio = true, uint32_t w = 320, uint32_t h = 240) {
        struct_MEDT_AV_DES d{};
        if (video) d.stVideoDes = {MEDT_VIDEO_H264_NALU, w, h};
        if (audio) d.stAudioDes = {MEDT_AUDIO_AAC, 16000, 1, 16};
        return d;
    }
    void OpenDec(const struct_MEDT_AV_DES &d) {
        dec_ = Cbmd_CDown_DecPktAlloc(kPlayer, &d);
        ASSERT_NE(nullptr, dec_);
        if (d.stVideoDes.uiVideoType != 0) rv_ = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kPlayer);
        if (d.stAudioDes.uiAudioType != 0) ra_ = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kPlayer);
    }
    void CloseDec() {
        if (rv_ != nullptr) Medt_VPlay_DeleteReadHandle(rv_);
        if (ra_ != nullptr) Medt_APlay_DeleteReadHandle(ra_);
        rv_ = ra_ = nullptr;
        if (dec_ != nullptr) EXPECT_EQ(0, Cbmd_CDown_DecPktFree(dec_));
        dec_ = nullptr;
    }
    int32_t Dec(const Bytes &b) { return Cbmd_CDown_DecPkt(dec_, b.data(), static_cast<uint32_t>(b.size())); }
    // Every frame the readers can read now.
    std::vector<Got> ReadVideo() {
        std::vector<Got> out;
        for (;;) {
            uint8_t *f = nullptr;
            Got g;
            uint32_t len = 0, fill = 0, err = 0;
            if (Medt_VPlay_ReadFrame(rv_, &f, &len, &g.sec, &g.ms, &g.type, &fill, &err) < 0 || len == 0) break;
            g.data.assign(f, f + len);
            out.push_back(g);
        }
        return out;
    }
    std::vector<Got> ReadAudio() {
        std::vector<Got> out;
        for (;;) {
            uint8_t *f = nullptr;
            Got g;
            uint32_t len = 0, fill = 0, err = 0;
            if (Medt_APlay_ReadFrame(ra_, &f, &len, &g.sec, &g.ms, &fill, &err) < 0 || len == 0) break;
            g.data.assign(f, f + len);
            out.push_back(g);
        }
        return out;
    }

    stru_CBMD_CDOWN_DECPKT *dec_ = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *rv_ = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *ra_ = nullptr;
};

}  // namespace cdowndec
