// The recording engine's test fixture: the real stream caches fed with
// ffmpeg-made H.264 and AAC under a replaced clock, a manager record of the
// test's own, the session functions and the channel steps on the test
// thread, a recording session callback and a stub JPEG hook.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "merd_data.h"
#include "merd_mgr.h"
#include "merd_mgr_int.h"
#include "merd_tree_util.h"

struct Callback {
    uint32_t status;
    stru_CBRD_EVENT_INF inf;
};
inline std::vector<Callback> g_calls;
inline void OnStatus(uint32_t status, uint32_t, stru_CBRD_EVENT_INF *inf, void *) { g_calls.push_back({status, *inf}); }

inline uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
inline int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}

class EngineTest : public MerdTreeFixture {
protected:
    void SetUp() override {
        MerdTreeFixture::SetUp();
        ASSERT_EQ(Merd_MgrSetUp(&mgr_), 0u);
        g_calls.clear();
        Medt_Set_JpegFun(&Jpeg);
        frames_ = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(320, 240, 250)));
        aac_ = mp4test::SplitAdts(CosReadFile<std::vector<uint8_t>>(MerdAacFile()));
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_NE(vch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 320, 240, MEDT_VIDEO_H264), 0u);
        ach_ = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
        ASSERT_EQ(Medt_AStream_SetParameter(ach_, 44100, 1, 16, MEDT_AUDIO_AAC), 0u);
        Medt_VStream_SetPreRecord(0, 0, 10);
        Medt_AStream_SetPreRecord(0, 10);
        start_ = MerdLocal(2024, 6, 3, 12, 0, 0);
        MerdNow() = start_;
    }
    void TearDown() override {
        Merd_MgrCloseChannel(&mgr_);
        Merd_MgrTearDown(&mgr_);
        Medt_VStream_CloseWriteChannel(vch_);
        Medt_AStream_CloseWriteChannel(ach_);
        MerdTreeFixture::TearDown();
    }
    // One video frame at the time (ms since the start) and the audio up to it.
    void WriteTick(uint32_t t) {
        MerdNow() = start_ + t / 1000;
        const MedtFrame &f = frames_[(t / 40) % frames_.size()];
        ASSERT_EQ(Medt_VStream_WriteBitStream(vch_, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                              static_cast<uint32_t>(f.data.size()), t, f.idr ? 1 : 0),
                  0u);
        for (; at_ <= t; at_ += 23) {
            auto &a = aac_[(at_ / 23) % aac_.size()];
            Medt_AStream_WriteBitStream(ach_, a.data(), static_cast<uint32_t>(a.size()), at_);
        }
    }
    // Starts over at a local time: the channel closed, the clock set, the
    // video write channel opened again (its frames' day base follows).
    void RestartAt(int64_t start) {
        Merd_MgrCloseChannel(&mgr_);
        start_ = start;
        MerdNow() = start_;
        t_ = at_ = 0;
        Medt_VStream_CloseWriteChannel(vch_);
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_NE(vch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 320, 240, MEDT_VIDEO_H264), 0u);
    }
    // Writes frames up to the time (ms since the start) and runs the steps.
    void RunTo(uint32_t ms) {
        for (; t_ + 40 <= ms; t_ += 40) {
            WriteTick(t_);
            for (int i = 0; i < 20 && Merd_MgrProcChannels(&mgr_) > 0; i++) {
            }
        }
    }
    uint32_t Start(uint32_t pre, uint32_t duration, uint32_t sign = 0) {
        stru_MERD_MSG msg{};
        msg.uiType = EN_MERD_MSG_SESSION_START;
        msg.uiKind = EN_MERD_KIND_EVENT;
        msg.uiPreRecord = pre;
        msg.uiDuration = duration;
        msg.uiSignId = sign;
        msg.uiSessionId = Merd_MgrNewSessionId(&mgr_);
        msg.ullEventId = uint64_t(MerdNow().load()) << 32 | msg.uiSessionId;
        msg.pfunCallback = reinterpret_cast<void *>(&OnStatus);
        EXPECT_EQ(Merd_SsMgrSessionSetStart(&mgr_, &msg), 0u);
        return msg.uiSessionId;
    }
    uint32_t Describe(uint32_t cam, uint32_t duration) {
        stru_MERD_MSG msg{};
        msg.uiType = EN_MERD_MSG_ADD_DESCRIBE;
        msg.uiKind = EN_MERD_KIND_DESCRIBE;
        msg.uiCamId = cam;
        msg.uiDuration = duration;
        msg.uiTimeTakenNow = 1;
        msg.uiSessionId = Merd_MgrNewSessionId(&mgr_);
        msg.ullEventId = uint64_t(MerdNow().load()) << 32 | msg.uiSessionId;
        return Merd_SsMgrSessionAddDescribe(&mgr_, &msg);
    }
    stru_MERD_CHANNEL *Channel() { return static_cast<stru_MERD_CHANNEL *>(mgr_.stChannels.pstHead->pvData); }
    // The stored record of an event id in the day's event files.
    bool FindRecord(const std::string &day, uint64_t eid, uint32_t startFlag, stru_MERD_EVENT *out) {
        for (uint32_t n = 0; n < 20; n++) {
            bool damaged = false;
            const std::string path = Day(0, day) + "/" + std::to_string(n) + ".event";
            std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(path);
            for (size_t off = 16; off + 96 <= f.size(); off += 96) {
                stru_MERD_EVENT e;
                memcpy(&e, f.data() + off, 96);
                if (e.ullEventId == eid && e.uiStartFlag == startFlag) {
                    *out = e;
                    return true;
                }
            }
            (void)damaged;
        }
        return false;
    }
    // The first frame playback finds at a record's data offset: in the data
    // file of its position, or - for a negative offset - at the offset's
    // absolute value in the data file before it.
    bool FrameAtOffset(const stru_MERD_EVENT &rec, MerdReadFrame *out) {
        const std::string cam = root_ + "/0";
        const int32_t offset = static_cast<int32_t>(rec.uiDataOffset);
        std::string path = cam + "/" + std::to_string(uint32_t(rec.ullPos >> 32)) + "/" +
                           std::to_string(uint32_t(rec.ullPos)) + ".data";
        if (offset < 0) {
            char pre[MERD_PATH_LEN];
            uint64_t prePos = 0;
            uint32_t end = 0;
            if (Merd_CfgPreData(cam.c_str(), rec.ullPos, pre, &prePos, &end) != 0 || end) return false;
            path = pre;
        }
        const uint32_t reader = Merd_OpenDataReader(path.c_str(), 0);
        if (reader == 0) return false;
        std::vector<MerdReadFrame> frames;
        if (Merd_SeekFileByOffset(reader, static_cast<uint32_t>(offset < 0 ? -offset : offset)) == 0)
            MerdReadAll(reader, frames, 10);
        Merd_CloseDataReader(reader);
        auto video = std::find_if(frames.begin(), frames.end(), [](const MerdReadFrame &f) { return f.kind == 1; });
        if (video == frames.end()) return false;
        *out = *video;
        return true;
    }
    // Whether playback of the record starts at its own key frame.
    bool StartsAtItsFrame(const stru_MERD_EVENT &rec) {
        MerdReadFrame f;
        if (!FrameAtOffset(rec, &f)) return false;
        return f.type == 1 && (uint64_t(f.high) << 32 | f.low) == rec.ullTs;
    }
    static int64_t TsMs(uint64_t ts) { return MerdInstant(uint32_t(ts >> 32), uint32_t(ts)); }
    stru_MERD_MGR mgr_{};
    std::vector<MedtFrame> frames_;
    std::vector<std::vector<uint8_t>> aac_;
    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
    int64_t start_ = 0;
    uint32_t t_ = 0;
    uint32_t at_ = 0;
};

