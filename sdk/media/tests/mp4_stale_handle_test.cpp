// A writer or reader handle kept after its file was closed and its slot was
// taken again is refused by every call that takes a handle, and the call
// leaves the new owner of the slot untouched.
#include <gtest/gtest.h>

#include <functional>

#include "cos_log_capture.h"
#include "mefc_mp4box.h"
#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

class Mp4StaleHandle : public Mp4Test {
protected:
    // Writes a file of n frames (key frame first) through its own handle.
    std::string Write(const std::string &name, uint32_t n) {
        std::string path = dir_.Sub(name);
        std::vector<Bytes> frames;
        for (uint32_t i = 0; i < n; i++) {
            frames.push_back(i == 0 ? JoinAnnexB({kSps, kPps, Slice(true, 0)}) : JoinAnnexB({Slice(false, i)}));
        }
        EXPECT_GT(MuxStreams(path, 64, 64, frames, {}), 0);
        return path;
    }
    CosTestDir dir_;
};

TEST_F(Mp4StaleHandle, KeptMuxerHandleIsRefusedAfterReuse) {
    const uint32_t old = Mefc_Mp4Muxer_OpenFile(dir_.Sub("old.mp4").c_str(), 64, 64);
    ASSERT_NE(0u, old);
    EXPECT_EQ(-1, Mefc_Mp4Muxer_CloseFile(old, 0));  // nothing written
    const uint32_t now = Mefc_Mp4Muxer_OpenFile(dir_.Sub("new.mp4").c_str(), 64, 64);
    ASSERT_EQ(old % MEFC_MP4_SLOTS, now % MEFC_MP4_SLOTS);  // the same slot, taken again
    ASSERT_NE(old, now);

    const Bytes key = JoinAnnexB({kSps, kPps, Slice(true, 0)});
    const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3, 4};
    const uint8_t *nal[] = {key.data()};
    const uint32_t nalLen[] = {static_cast<uint32_t>(key.size())};
    uint8_t payload[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    stru_MEDT_AVFRAME piece{};
    piece.ucStartCode = 1;
    piece.uiNalSize = sizeof(payload);
    piece.usLen = sizeof(payload);
    piece.pucData = payload;
    const auto len = [](const Bytes &b) { return static_cast<uint32_t>(b.size()); };
    const std::vector<std::function<int32_t(uint32_t)>> calls = {
        [](uint32_t h) { return Mefc_Mp4Muxer_SetAudioType(h, MEDT_AUDIO_AAC); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_VideoWrite(h, key.data(), len(key), 0); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_NaluWrite(h, 1, nal, nalLen, 0); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_AudioWrite(h, adts.data(), len(adts), 0); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_AacWrite(h, adts.data(), len(adts)); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_G711Write(h, adts.data(), len(adts)); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_VideoWriteSimple(h, key.data(), len(key), 0); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_VFNWrite(h, &piece, 0); },
        [&](uint32_t h) { return Mefc_Mp4Muxer_AFNWrite(h, &piece, 0); },
        [](uint32_t h) { return Mefc_Mp4Muxer_CloseFile(h, 0); },
    };
    CosLogCapture log;
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(-1, calls[i](old)) << "call " << i;
    EXPECT_EQ(calls.size(), log.Count("not found"));

    // The new owner never saw the stale calls: its file holds its own frame only.
    ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(now, key.data(), len(key), 0), 0);
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(now, 0), 0);
    EXPECT_EQ(1u, ReadFrames(dir_.Sub("new.mp4")).size());
}

TEST_F(Mp4StaleHandle, KeptDemuxerHandleIsRefusedAfterReuse) {
    const std::string a = Write("a.mp4", 3), b = Write("b.mp4", 5);
    uint32_t bufLen = 0;
    const uint32_t old = Mefc_Mp4DeMuxer_OpenFile(a.c_str(), &bufLen);
    ASSERT_NE(0u, old);
    EXPECT_EQ(1, Mefc_Mp4DeMuxer_CloseFile(old));
    const uint32_t now = Mefc_Mp4DeMuxer_OpenFile(b.c_str(), &bufLen);
    ASSERT_EQ(old % MEFC_MP4_SLOTS, now % MEFC_MP4_SLOTS);
    ASSERT_NE(old, now);

    Bytes buf(bufLen);
    uint32_t num = 0, lens[MEFC_MP4DMX_MAX_PIECES], ts = 0, off = 0, u[4];
    uint8_t kind = 0, key = 0, sets[256];
    const std::vector<std::function<int32_t(uint32_t)>> calls = {
        [&](uint32_t h) { return Mefc_Mp4DeMuxer_ReadFrame(h, buf.data(), &num, lens, &kind, &ts, &off, &key); },
        [](uint32_t h) { return Mefc_Mp4DeMuxer_SeekFile(h, 40); },
        [](uint32_t h) { return Mefc_Mp4DeMuxer_SetCyclePlay(h, 1); },
        [&](uint32_t h) { return Mefc_Mp4DeMuxer_GetVideoDes(h, &u[0], &u[1], &u[2], sets, &u[3], &num); },
        [&](uint32_t h) { return Mefc_Mp4DeMuxer_GetAudioDes(h, &u[0], &u[1], &u[2], &u[3]); },
        [](uint32_t h) { return Mefc_Mp4DeMuxer_CloseFile(h); },
    };
    CosLogCapture log;
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(-1, calls[i](old)) << "call " << i;
    EXPECT_EQ(calls.size(), log.Count("not found"));

    // The new reader starts at its first frame and reads the whole of b.
    size_t frames = 0;
    while (Mefc_Mp4DeMuxer_ReadFrame(now, buf.data(), &num, lens, &kind, &ts, &off, &key) > 0) frames++;
    EXPECT_EQ(5u, frames);
    EXPECT_EQ(1, Mefc_Mp4DeMuxer_CloseFile(now));
}

}  // namespace
