// The per-camera motion detection instance over a newest-picture raw cache.
//
// The raw cache here is a small stand-in with the reader semantics the
// instance relies on: a mode-2 handle gets the newest picture once, and after
// a picture-size reset it gets "changed" once with no picture.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "medt_types.h"
#include "memd.h"
#include "memd_test_scene.h"

namespace {

constexpr uint32_t kThreshold = kMemdThreshold;

// Acts as a newest-picture raw cache per (camera, stream). Write bumps a sequence number, and each
// read handle gets a picture once per sequence, only after releasing the last one through Used.
// Reset makes every handle of that stream report one change with no picture. The static functions
// reach the object through current, which the fixture sets before each test and clears after.
class FakeRawCache {
public:
    struct Cache {
        uint32_t type = 0, w = 0, h = 0;
        // 0 means nothing has been written yet. Handles start at lastSeq 0, so an unwritten cache
        // gives no picture.
        uint32_t seq = 0;
        std::vector<uint8_t> picture;
    };
    struct Handle {
        uint32_t cam, stream;
        uint32_t lastSeq = 0;
        bool changePending = false;
        bool holding = false;
    };

    static FakeRawCache *current;
    std::map<std::pair<uint32_t, uint32_t>, Cache> caches;
    std::vector<std::unique_ptr<Handle>> handles;
    uint32_t streamCount = 1;

    void Open(uint32_t cam, uint32_t stream, uint32_t w, uint32_t h, uint32_t type = MEDT_RAW_YUV) {
        // Opening again replaces the cache with an empty one at sequence 0.
        caches[{cam, stream}] = Cache{type, w, h, 0, {}};
    }
    // A new picture: the I420 luma plane given, chroma flat.
    void Write(uint32_t cam, uint32_t stream, const std::vector<uint8_t> &luma) {
        Cache &c = caches.at({cam, stream});
        // The luma must be exactly w * h bytes. Chroma of value 128 is appended to reach I420
        // size; 640 x 480 gives 307200 + 153600 = 460800 bytes.
        ASSERT_EQ(size_t{c.w} * c.h, luma.size());
        c.picture = luma;
        c.picture.resize(luma.size() * 3 / 2, 128);
        ++c.seq;
    }
    void Reset(uint32_t cam, uint32_t stream, uint32_t w, uint32_t h) {
        Cache &c = caches.at({cam, stream});
        c.w = w;
        c.h = h;
        // The old picture is dropped, so nothing is handed out until a picture of the new size is
        // written.
        c.picture.clear();
        for (auto &hd : handles)
            if (hd->cam == cam && hd->stream == stream) hd->changePending = true;
    }

    static uint32_t GetInfo(uint32_t cam, uint32_t stream, stru_MEMD_RAW_INFO *info) {
        auto it = current->caches.find({cam, stream});
        if (it == current->caches.end()) return 1;
        *info = {it->second.type, it->second.w, it->second.h};
        return 0;
    }
    static void *Create(uint32_t cam, uint32_t stream, uint32_t mode) {
        EXPECT_EQ(MEMD_RAW_READ_NEWEST, mode);
        // With no cache for the pair the handle is null, and Memd_Start then fails with 1.
        if (!current->caches.count({cam, stream})) return nullptr;
        current->handles.push_back(std::make_unique<Handle>(Handle{cam, stream}));
        return current->handles.back().get();
    }
    static uint32_t Delete(void *h) {
        auto &v = current->handles;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->get() == h) {
                v.erase(it);
                return 0;
            }
        }
        // Deleting a handle twice, or one never made, fails the test.
        ADD_FAILURE() << "unknown read handle";
        return 1;
    }
    static uint32_t Read(void *h, unsigned char **pic, uint32_t *stamp, uint32_t *changed) {
        auto *hd = static_cast<Handle *>(h);
        Cache &c = current->caches.at({hd->cam, hd->stream});
        *pic = nullptr;
        *changed = 0;
        // A pending change wins over any picture and is reported only once.
        if (hd->changePending) {
            hd->changePending = false;
            *changed = 1;
            return 0;
        }
        // A caller that reads again without calling Used fails the test here.
        EXPECT_FALSE(hd->holding) << "the previous picture was not released";
        if (c.picture.empty() || c.seq == hd->lastSeq) return 0;
        hd->lastSeq = c.seq;
        hd->holding = true;
        *pic = c.picture.data();
        *stamp = c.seq * 100;  // 100 ms apart
        return 0;
    }
    static uint32_t Used(void *h) {
        static_cast<Handle *>(h)->holding = false;
        return 0;
    }
    // The key and camera are ignored; every camera has streamCount streams.
    static uint32_t Count(uint64_t, uint32_t, uint32_t *count) {
        *count = current->streamCount;
        return 0;
    }
};
FakeRawCache *FakeRawCache::current = nullptr;

class MemdInst : public ::testing::Test {
protected:
    FakeRawCache cache_;
    stru_MEMD_RAW_FUNS &f_ = Memd_GetRawFuns();
    CosSlot<decltype(f_.pfunGetInfo.load())> s1_{f_.pfunGetInfo, &FakeRawCache::GetInfo};
    CosSlot<decltype(f_.pfunCreatRHandle.load())> s2_{f_.pfunCreatRHandle, &FakeRawCache::Create};
    CosSlot<decltype(f_.pfunDeleteReadHandle.load())> s3_{f_.pfunDeleteReadHandle, &FakeRawCache::Delete};
    CosSlot<decltype(f_.pfunReadOneData.load())> s4_{f_.pfunReadOneData, &FakeRawCache::Read};
    CosSlot<decltype(f_.pfunSetFrameUsed.load())> s5_{f_.pfunSetFrameUsed, &FakeRawCache::Used};
    CosSlot<decltype(f_.pfunCamStreamCount.load())> s6_{f_.pfunCamStreamCount, &FakeRawCache::Count};
    uint32_t savedAbility_ = Cos_GetDeviceAbility();

    void SetUp() override { FakeRawCache::current = &cache_; }
    void TearDown() override {
        // Every handle the instance created must be deleted by the end of the test, including
        // those from failed starts.
        EXPECT_TRUE(cache_.handles.empty()) << "read handles left open";
        Cos_SetDeviceAbility(savedAbility_);
        FakeRawCache::current = nullptr;
    }
};

TEST_F(MemdInst, DetectsABoxMovingInTheUpperHalfOnly) {
    cache_.Open(0, 0, 640, 480);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(0, &inst));
    // MemdRunBoxScenario writes each picture into cache (0, 0) through the lambda.
    MemdRunBoxScenario(inst, [this](const std::vector<uint8_t> &luma) { cache_.Write(0, 0, luma); });
}

TEST_F(MemdInst, PictureSizeChangeRestartsLearning) {
    cache_.Open(1, 0, 640, 480);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(1, &inst));
    uint32_t v = 0;
    // 70 pictures take the counter past 66, so the last value is computed on a still scene.
    for (uint32_t n = 0; n < 70; ++n) {
        cache_.Write(1, 0, MemdScene(-1, 0));
        Memd_Process(inst, 1, kThreshold, &v);
    }
    EXPECT_EQ(0u, Memd_GetDetectResult(1, 0, nullptr));  // computed, still scene

    CosLogCapture log;
    cache_.Reset(1, 0, 320, 240);
    EXPECT_EQ(0u, Memd_Process(inst, 1, kThreshold, &v));  // sees the change, no picture
    EXPECT_TRUE(log.Has("Cfg Change To:[320 X 240]"));
    // A new algorithm is started for the new size: 320 * 240 / 4 = 19200.
    EXPECT_TRUE(log.Has("[320 X 240] :19200 == 19200"));
    std::vector<uint8_t> small(320 * 240, 100);
    // The counter starts again from 0, so the four pictures give 1, 0, 0, 1.
    for (uint32_t n = 0; n < 4; ++n) {
        cache_.Write(1, 0, small);
        Memd_Process(inst, 1, kThreshold, &v);
        EXPECT_EQ(n % 3 == 0 ? 1u : 0u, Memd_GetDetectResult(1, 0, nullptr)) << n;  // learning again
    }
    Memd_Stop(inst);
}

TEST_F(MemdInst, EmptyPollsAreCountedAndLoggedEvery100) {
    cache_.Open(2, 0, 64, 48);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(2, &inst));
    CosLogCapture log;
    uint32_t v = 0;
    // The cache is never written, so every poll finds no picture and returns 0.
    for (uint32_t n = 0; n < 98; ++n) EXPECT_EQ(0u, Memd_Process(inst, 2, 0, &v));
    EXPECT_FALSE(log.Has("no data in detect"));
    Memd_Process(inst, 2, 0, &v);
    // The first log comes on poll 99 and the next on poll 199. Polls 1 to 98 log nothing.
    EXPECT_TRUE(log.Has("no data in detect 99"));
    for (uint32_t n = 0; n < 100; ++n) Memd_Process(inst, 2, 0, &v);
    EXPECT_TRUE(log.Has("no data in detect 199"));
    EXPECT_EQ(2u, log.Count("no data in detect"));
    Memd_Stop(inst);
}

TEST_F(MemdInst, StartFailuresLeaveNothingBehind) {
    CosLogCapture log;
    stru_MEMD_INST *inst = nullptr;
    EXPECT_EQ(2u, Memd_Start(0, nullptr));
    // A null out pointer is refused with 2, and the camera is named in the log.
    EXPECT_TRUE(log.Has("Cam:0"));

    EXPECT_EQ(1u, Memd_Start(4, &inst));  // no raw cache for camera 4
    EXPECT_EQ(nullptr, inst);
    EXPECT_TRUE(log.Has("Medt_Video_CreateReadInst ERROR"));
    EXPECT_TRUE(log.Has("Dev 4 Can't Creat Video Module!"));

    // A cache of a non-raw type is refused. Camera 5's status stays 0, and TearDown checks that no
    // handle remains.
    cache_.Open(5, 0, 640, 480, MEDT_VIDEO_H264);  // not a raw type
    EXPECT_EQ(1u, Memd_Start(5, &inst));
    EXPECT_TRUE(log.Has("No Raw Data: 10100"));
    EXPECT_EQ(0u, Memd_GetDetectResult(5, 0, nullptr));

    // 65536 * 65536 is past 32 bits, so the algorithm refuses it and the start fails with inst
    // left null.
    cache_.Open(6, 0, 65536, 65536);  // too large for the algorithm
    EXPECT_EQ(1u, Memd_Start(6, &inst));
    EXPECT_TRUE(log.Has("Dev 6 Can't Open Motion Module!"));
    EXPECT_EQ(nullptr, inst);

    EXPECT_EQ(2u, Memd_CreateVideoInst(nullptr));
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(pstHandle)) == COS_NULL"));
}

TEST_F(MemdInst, UsesTheStreamNearest640AndReportsIt) {
    // With ability 1 and two streams, 1280 is 640 away from 640 and 640 is 0 away, so stream 1 is
    // used.
    Cos_SetDeviceAbility(1);
    cache_.streamCount = 2;
    cache_.Open(3, 0, 1280, 720);
    cache_.Open(3, 1, 640, 360);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(3, &inst));
    uint32_t stream = 9;
    EXPECT_EQ(0u, Memd_GetStreamID(inst, &stream));
    EXPECT_EQ(1u, stream);
    // A null instance or a null out pointer is refused with 1.
    EXPECT_EQ(1u, Memd_GetStreamID(nullptr, &stream));
    EXPECT_EQ(1u, Memd_GetStreamID(inst, nullptr));
    cache_.Write(3, 1, std::vector<uint8_t>(640 * 360, 50));
    uint32_t count = 0, v = 0;
    Memd_Process(inst, 3, kThreshold, &v);
    // Status is kept under the chosen stream, 1. The first picture is a looked-at learning frame,
    // so it reads 1.
    EXPECT_EQ(1u, Memd_GetDetectResult(3, 1, &count));  // the first frame is looked at
    Memd_Stop(inst);
    // After Stop the entry reads 0.
    EXPECT_EQ(0u, Memd_GetDetectResult(3, 1, &count));
}

TEST_F(MemdInst, MissingInstanceOrOutValueDoesNothing) {
    uint32_t v = 0;
    // A null instance is a no-op returning 0.
    EXPECT_EQ(0u, Memd_Process(nullptr, 0, 0, &v));
    EXPECT_EQ(0u, Memd_Stop(nullptr));
    cache_.Open(7, 0, 64, 48);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(7, &inst));
    cache_.Write(7, 0, std::vector<uint8_t>(64 * 48, 9));
    // The null out value is refused with 0 before the cache is read.
    EXPECT_EQ(0u, Memd_Process(inst, 7, 0, nullptr));
    EXPECT_EQ(1u, Memd_Process(inst, 7, 0, &v));  // the picture is still there to read
    EXPECT_EQ(1u, v);
    // The status table holds the same 1 under camera 7, stream 0.
    EXPECT_EQ(1u, Memd_GetDetectResult(7, 0, nullptr));
    Memd_Stop(inst);
}

}  // namespace
