// Raw video cache: buffer counts and spacing by pre-record and hooks,
// reader start positions, newest-picture and walking reads, the picture
// change protocol, read-state notices and close with a live reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "medt_vraw.h"
#include "medt_vstream.h"
#include "x264_test_hook.h"

namespace {

constexpr uint32_t kW = 64;
constexpr uint32_t kH = 48;
constexpr uint32_t kSize = kW * kH * 3 / 2;

// A picture whose first byte tells which it is.
std::vector<uint8_t> Pic(uint32_t id, uint32_t size = kSize) {
    std::vector<uint8_t> p(size, static_cast<uint8_t>(id * 7));
    p[0] = static_cast<uint8_t>(id);
    return p;
}

uint32_t Write(stru_MEDT_VRAW *raw, uint32_t id, uint32_t stamp, uint32_t size = kSize) {
    std::vector<uint8_t> p = Pic(id, size);
    return Medt_VRaw_WriteData(raw, p.data(), static_cast<uint32_t>(p.size()), stamp);
}

// Reads one picture: its id, or -1 for none. Consumes it when asked.
int Read(stru_MEDT_VRAW_RHANDLE *h, uint32_t *changed = nullptr, bool consume = true, uint32_t *stamp = nullptr) {
    uint8_t *pic = nullptr;
    uint32_t ts = 0;
    uint32_t chg = 0;
    EXPECT_EQ(Medt_VRaw_ReadOneData(h, &pic, &ts, &chg), 0u);
    if (changed != nullptr) *changed = chg;
    if (stamp != nullptr) *stamp = ts;
    if (pic == nullptr) return -1;
    int id = pic[0];
    if (consume) Medt_VRaw_SetFrameUsed(h);
    return id;
}

void *FakeCreate(uint32_t, uint32_t, uint32_t, PFUN_MEDT_ENC_BITOUT, PFUN_MEDT_ENC_NALOUT, void *) {
    return reinterpret_cast<void *>(1);
}

class VrawCacheTest : public MedtRawFixture {};

TEST_F(VrawCacheTest, BufferCountFollowsHooksAndPreRecord) {
    struct Case {
        const char *name;
        bool encoder;
        uint32_t ability;
        bool preRecord;
        uint32_t bufs;
        uint32_t spacing;
    };
    const Case cases[] = {
        {"no encoder hook", false, 0, true, 5, 80},   // pre-record is not switched on without an encoder
        {"encoder, no pre-record", true, 0, false, 5, 80},
        {"encoder, ability 0", true, 0, true, 30, 40},
        {"encoder, ability 1", true, 1, true, 15, 60},
        {"encoder, ability 2", true, 2, true, 8, 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Medt_Hook_Reset();
        if (c.encoder) Medt_Set_VideoEncoderFun(&FakeCreate);
        Cos_SetDeviceAbility(c.ability);
        const int32_t cam = static_cast<int32_t>(&c - cases);
        ASSERT_NE(Medt_VStream_OpenWriteChannel(cam, 0, MEDT_VIDEO_H264), nullptr);
        if (c.preRecord) {
            ASSERT_EQ(Medt_VStream_SetPreRecord(cam, 0, 5), 0u);
        }
        stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(cam, 0, kW, kH, MEDT_RAW_YUV);
        ASSERT_NE(raw, nullptr);
        // Pictures closer than the spacing are dropped; one spaced exactly
        // by it is cached.
        stru_MEDT_VRAW_RHANDLE *h = Medt_VRaw_CreatRHandle(cam, 0, MEDT_VRAW_READ_NEWEST);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(Write(raw, 1, 1000), 0u);
        ASSERT_EQ(Write(raw, 2, 1000 + c.spacing - 1), 0u);
        EXPECT_EQ(Read(h), 1);
        EXPECT_EQ(Read(h), -1);
        ASSERT_EQ(Write(raw, 3, 1000 + c.spacing), 0u);
        EXPECT_EQ(Read(h), 3);
        Medt_VRaw_DeleteReadHandle(h);
        for (uint32_t i = 0; i < 60; i++) ASSERT_EQ(Write(raw, 10 + i, 1000 + c.spacing * (2 + i)), 0u);
        EXPECT_EQ(Medt_VRaw_GetBufCount(raw), c.bufs);
        EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
    }
}

// The video stream cache follows close and re-open: the re-opened cache is
// the one pre-record switches on (a closed one would be left unbuffered).
TEST_F(VrawCacheTest, ReopenedCacheIsTheOneThePreRecordUses) {
    Medt_Set_VideoEncoderFun(&FakeCreate);
    ASSERT_NE(Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264), nullptr);
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 5), 0u);
    stru_MEDT_VRAW *first = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Medt_VRaw_CloseWriteHandle(first), 0u);
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(raw, first);
    // Pre-record off and on again through the stream cache reaches the new
    // cache: 30 buffers at ability 0.
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 0), 0u);
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 5), 0u);
    for (uint32_t i = 0; i < 60; i++) ASSERT_EQ(Write(raw, i, 1000 + 40 * i), 0u);
    EXPECT_EQ(Medt_VRaw_GetBufCount(raw), 30u);
    EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
}

TEST_F(VrawCacheTest, OpenRules) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV), raw);
    EXPECT_EQ(Medt_VRaw_OpenWriteHandle(0, 0, kW * 2, kH, MEDT_RAW_YUV), nullptr);
    EXPECT_EQ(Medt_VRaw_OpenWriteHandle(0, 1, 0, kH, MEDT_RAW_YUV), nullptr);
    EXPECT_EQ(Medt_VRaw_OpenWriteHandle(0, 1, kW, kH, MEDT_VIDEO_H264), nullptr);
    struct_MEDT_VIDEO_DES des{};
    ASSERT_EQ(Medt_Vraw_GetInfo(0, 0, &des), 0u);
    EXPECT_EQ(des.uiVideoType, MEDT_RAW_YUV);
    EXPECT_EQ(des.uiWidth, kW);
    EXPECT_EQ(des.uiHeight, kH);
    EXPECT_EQ(Medt_Vraw_GetInfo(0, 1, &des), 1u);
    // A picture longer than the buffers is refused.
    EXPECT_EQ(Write(raw, 1, 1000, kSize + 1), 1u);
    EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
    EXPECT_EQ(Medt_Vraw_GetInfo(0, 0, &des), 1u);
    // A closed record is not reused.
    stru_MEDT_VRAW *again = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again, raw);
    EXPECT_EQ(Write(raw, 2, 2000), 1u);
}

TEST_F(VrawCacheTest, NewestReaderNeverGetsAPictureTwice) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    stru_MEDT_VRAW_RHANDLE *h = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Read(h), -1);
    std::vector<int> got;
    uint32_t stamp = 1000;
    for (uint32_t i = 1; i <= 40; i++) {
        // Bursts of writes between reads, and reads without writes.
        for (uint32_t k = 0; k < i % 3; k++) Write(raw, 100 + i * 3 + k, stamp += 100);
        for (int r = 0; r < 2; r++) {
            int id = Read(h, nullptr, i % 2 == 0);
            if (id >= 0 && (got.empty() || got.back() != id)) got.push_back(id);
            if (id >= 0 && i % 2 != 0) Medt_VRaw_SetFrameUsed(h);
        }
    }
    for (size_t i = 1; i < got.size(); i++) EXPECT_NE(got[i], got[i - 1]);
    // Each read gave the newest picture written before it, never an old one.
    std::vector<int> seen;
    uint32_t ts = 50000;
    for (uint32_t i = 0; i < 10; i++) {
        Write(raw, i, ts += 100);
        EXPECT_EQ(Read(h), static_cast<int>(i));
        EXPECT_EQ(Read(h), -1);
    }
    Medt_VRaw_DeleteReadHandle(h);
    Medt_VRaw_CloseWriteHandle(raw);
}

TEST_F(VrawCacheTest, WalkingReaderStartsAtSecondOldestAndWalksInOrder) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    for (uint32_t i = 1; i <= 4; i++) Write(raw, i, 1000 + 100 * i);
    stru_MEDT_VRAW_RHANDLE *walk = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_WALK);
    stru_MEDT_VRAW_RHANDLE *newest = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(Read(newest), 4);
    // Reading does not consume: the same picture until it is set used.
    EXPECT_EQ(Read(walk, nullptr, false), 2);
    EXPECT_EQ(Read(walk), 2);
    EXPECT_EQ(Read(walk), 3);
    EXPECT_EQ(Read(walk), 4);
    EXPECT_EQ(Read(walk), -1);  // waiting at the tail
    for (uint32_t i = 5; i <= 12; i++) {
        Write(raw, i, 1000 + 100 * i);
        EXPECT_EQ(Read(walk), static_cast<int>(i));
    }
    // A picture handed out stays intact while the writer recycles around
    // it; once it has left the cache the reader goes on from the newest.
    EXPECT_EQ(Read(walk, nullptr, false), -1);
    Write(raw, 13, 3000);
    uint8_t *pic = nullptr;
    uint32_t ts = 0;
    uint32_t chg = 0;
    ASSERT_EQ(Medt_VRaw_ReadOneData(walk, &pic, &ts, &chg), 0u);
    ASSERT_NE(pic, nullptr);
    for (uint32_t i = 14; i <= 30; i++) Write(raw, i, 3000 + 100 * (i - 13));
    EXPECT_EQ(pic[0], 13);
    EXPECT_EQ(pic[kSize - 1], static_cast<uint8_t>(13 * 7));
    EXPECT_EQ(Read(walk), -1);
    // The held buffer was one of five: once the other four held 14..17,
    // pictures were dropped until the reader let go.
    EXPECT_EQ(Read(walk), 17);
    Write(raw, 31, 6000);
    EXPECT_EQ(Read(walk), 31);
    EXPECT_LE(Medt_VRaw_GetBufCount(raw), 5u);
    Medt_VRaw_DeleteReadHandle(walk);
    Medt_VRaw_DeleteReadHandle(newest);
    Medt_VRaw_CloseWriteHandle(raw);
}

TEST_F(VrawCacheTest, PictureChangeWaitsForWalkingReaderThenResizes) {
    struct Case {
        const char *name;
        uint32_t w, h, type;
        bool change;
    };
    const Case cases[] = {
        {"same size and type", kW, kH, 0, false},
        {"type alone (4:2:0 to 4:2:2)", kW, kH, MEDT_RAW_422_MIN, true},
        {"larger", kW * 2, kH * 2, 0, true},
        {"smaller", kW / 2, kH / 2, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t cam = static_cast<int32_t>(&c - cases);
        stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(cam, 0, kW, kH, MEDT_RAW_YUV);
        for (uint32_t i = 1; i <= 3; i++) Write(raw, i, 1000 + 100 * i);
        stru_MEDT_VRAW_RHANDLE *walk = Medt_VRaw_CreatRHandle(cam, 0, MEDT_VRAW_READ_WALK);
        stru_MEDT_VRAW_RHANDLE *newest = Medt_VRaw_CreatRHandle(cam, 0, MEDT_VRAW_READ_NEWEST);
        EXPECT_EQ(Read(walk), 2);
        ASSERT_EQ(Medt_VRaw_RestSetPictureInf(raw, c.w, c.h, c.type), 0u);
        const uint32_t newType = c.type != 0 ? c.type : MEDT_RAW_YUV;
        const uint32_t newSize = Medt_VRaw_PictureSize(c.w, c.h, newType);
        // Until the walking reader has seen the change, pictures are dropped.
        EXPECT_EQ(Write(raw, 10, 2000, newSize), 0u);
        uint32_t changed = 0;
        int id = Read(walk, &changed);
        if (!c.change) {
            EXPECT_EQ(changed, 0u);
            EXPECT_EQ(id, 3);
        } else {
            EXPECT_EQ(changed, 1u);
            EXPECT_EQ(id, -1);
            EXPECT_EQ(Read(walk, &changed), -1);
            EXPECT_EQ(changed, 0u);
            EXPECT_EQ(Read(newest, &changed), -1);
            EXPECT_EQ(changed, 1u);
        }
        EXPECT_EQ(Write(raw, 11, 2100, newSize), 0u);
        if (c.change) {
            EXPECT_EQ(Read(walk), 11);
            EXPECT_EQ(Read(newest), 11);
            struct_MEDT_VIDEO_DES des{};
            ASSERT_EQ(Medt_Vraw_GetInfo(cam, 0, &des), 0u);
            EXPECT_EQ(des.uiWidth, c.w);
            EXPECT_EQ(des.uiVideoType, newType);
            // Pictures of the new size fit the buffers.
            EXPECT_EQ(Write(raw, 12, 2200, newSize), 0u);
            EXPECT_EQ(Read(walk), 12);
        }
        Medt_VRaw_DeleteReadHandle(walk);
        Medt_VRaw_DeleteReadHandle(newest);
        Medt_VRaw_CloseWriteHandle(raw);
    }
}

TEST_F(VrawCacheTest, ReadStateNoticesAndHandleLimit) {
    MedtHookLog::Register();
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    const std::string first = "readstate " + MedtHookLog::Ptr(raw) + " 1 1";
    const std::string last = "readstate " + MedtHookLog::Ptr(raw) + " 0 1";
    std::vector<stru_MEDT_VRAW_RHANDLE *> handles;
    for (int i = 0; i < MEDT_VRAW_MAX_READERS; i++) {
        handles.push_back(Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST));
        ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_EQ(Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST), nullptr);
    EXPECT_EQ(Medt_VRaw_CreatRHandle(0, 1, MEDT_VRAW_READ_NEWEST), nullptr);  // no such cache
    EXPECT_EQ(MedtHookLog::Count(first), 1u);
    for (auto *h : handles) EXPECT_EQ(Medt_VRaw_DeleteReadHandle(h), 0u);
    EXPECT_EQ(MedtHookLog::Count(last), 1u);
    EXPECT_EQ(Medt_VRaw_DeleteReadHandle(handles[0]), 1u);
    // Records are reused.
    stru_MEDT_VRAW_RHANDLE *again = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    EXPECT_NE(std::find(handles.begin(), handles.end(), again), handles.end());
    EXPECT_EQ(MedtHookLog::Count(first), 2u);
    Medt_VRaw_DeleteReadHandle(again);
    Medt_VRaw_CloseWriteHandle(raw);
}

TEST_F(VrawCacheTest, CloseLeavesReadersHarmless) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    for (uint32_t i = 1; i <= 3; i++) Write(raw, i, 1000 + 100 * i);
    stru_MEDT_VRAW_RHANDLE *h = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_WALK);
    EXPECT_EQ(Read(h, nullptr, false), 2);
    ASSERT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
    uint8_t *pic = nullptr;
    uint32_t ts = 0;
    uint32_t chg = 0;
    EXPECT_EQ(Medt_VRaw_ReadOneData(h, &pic, &ts, &chg), 1u);
    EXPECT_EQ(pic, nullptr);
    EXPECT_EQ(Medt_VRaw_SetFrameUsed(h), 1u);
    EXPECT_EQ(Medt_VRaw_DeleteReadHandle(h), 0u);
}

TEST_F(VrawCacheTest, CloseKeepsPicturesReadersStillUse) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
    for (uint32_t i = 1; i <= 3; i++) Write(raw, i, 1000 + 100 * i);
    stru_MEDT_VRAW_RHANDLE *newest = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    stru_MEDT_VRAW_RHANDLE *walk = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_WALK);
    uint8_t *pic = nullptr;
    ASSERT_EQ(Medt_VRaw_ReadOneData(newest, &pic, nullptr, nullptr), 0u);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(Read(walk, nullptr, false), 2);
    ASSERT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
    // The reader is still working on its picture (an encoder, the detector).
    EXPECT_EQ(std::vector<uint8_t>(pic, pic + kSize), Pic(3));
    EXPECT_EQ(Medt_VRaw_GetBufCount(raw), 2u);
    EXPECT_EQ(Medt_VRaw_DeleteReadHandle(newest), 0u);
    EXPECT_EQ(Medt_VRaw_GetBufCount(raw), 1u);
    // The walking reader's buffer goes with the module (leak-checked).
}

}  // namespace
