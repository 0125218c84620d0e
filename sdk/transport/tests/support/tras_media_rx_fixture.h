// Receive-side fixture of the media packet tests: the media module, the play
// caches of one channel with a reader each, and the reassembly record over
// them; Feed hands a whole wire packet on as the channel layer does.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "cos_mem.h"
#include "medt.h"
#include "medt_playcache.h"
#include "tras_media_clip.h"
#include "tras_stream_pkt.h"

constexpr uint32_t kTrasRxChannel = 7;

// Play caches of one channel, the reassembly record over them, and readers.
class TrasMediaRxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        ASSERT_EQ(Medt_VideoPlayCache_Init(), 0u);
        ASSERT_EQ(Medt_AudioPlayCache_Init(), 0u);
        Open(2, 0);
    }
    void TearDown() override {
        Close();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Cos_MemDeInit();
    }
    void Open(uint8_t kind, uint8_t live, uint32_t streamType = 0) {
        TrasStream_InitMediaRx(
            &rx_, kind, live, kTrasRxChannel, 0x0102,
            Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kTrasRxChannel, streamType, MEDT_VIDEO_H264_NALU, 480, 640),
            Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kTrasRxChannel, streamType, MEDT_AUDIO_AAC, 48000, 1, 16));
        ASSERT_NE(rx_.pstVideo, nullptr);
        ASSERT_NE(rx_.pstAudio, nullptr);
        vrd_ = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, kTrasRxChannel);
        ard_ = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, kTrasRxChannel);
        ASSERT_NE(vrd_, nullptr);
        ASSERT_NE(ard_, nullptr);
    }
    void Close() {
        TrasStream_ResetMediaRx(&rx_);
        if (vrd_) Medt_VPlay_DeleteReadHandle(vrd_);
        if (ard_) Medt_APlay_DeleteReadHandle(ard_);
        if (rx_.pstVideo) Medt_VPlay_deleteWriteHandle(rx_.pstVideo);
        if (rx_.pstAudio) Medt_APlay_deleteWriteHandle(rx_.pstAudio);
        vrd_ = nullptr;
        ard_ = nullptr;
        rx_.pstVideo = rx_.pstAudio = nullptr;
    }
    // A whole wire packet as the channel layer hands it on: "$" to before "#".
    int32_t Feed(const std::vector<uint8_t> &p) {
        if (p.size() < TRAS_MEDIA_BODY_OFF + 1) return TrasStream_ParseMedia(&rx_, nullptr, 0);
        std::vector<uint8_t> body(p.begin() + TRAS_MEDIA_BODY_OFF, p.end() - 1);  // exactly its length: an overread is caught
        return TrasStream_ParseMedia(&rx_, body.data(), static_cast<uint32_t>(body.size()));
    }
    std::vector<TrasPlayFrame> Video() { return TrasReadPlayFrames(vrd_, true); }
    std::vector<TrasPlayFrame> Audio() { return TrasReadPlayFrames(ard_, false); }

    stru_TRAS_MEDIA_RX rx_{};
    stru_MEDT_PLAY_READ_HANDLE *vrd_ = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *ard_ = nullptr;
};

