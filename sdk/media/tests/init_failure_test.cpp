// A mutex that cannot be created makes the media module's init fail: the
// failed call is logged, what was made before it is undone, and a later init
// with working mutexes starts normally. The failure is injected through the
// platform's mutex slot, at every creation in turn; ASan's leak check sees
// what an undo forgot.
#include <gtest/gtest.h>

#include <functional>

#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_playcache.h"
#include "medt_vraw.h"
#include "medt_vstream.h"

namespace {

// Runs init with the n-th creation failing, for n = 0, 1, ... until init
// needs no more creations than are allowed; returns how many inits failed.
int FailEachCreation(const std::function<uint32_t()> &init, const std::function<void()> &destroy) {
    int failures = 0;
    for (int allowed = 0;; allowed++) {
        uint32_t ret = COS_OK;
        CosLogCapture logs;
        {
            CosMutexCreateLimit limit(allowed);
            ret = init();
        }
        if (ret == COS_OK) {
            destroy();
            return failures;
        }
        EXPECT_TRUE(logs.Has("call fun:(Cos_MutexCreate) err")) << "creation " << allowed;
        failures++;
        // Nothing is left half made: a normal init and teardown work.
        EXPECT_EQ(init(), COS_OK) << "creation " << allowed;
        destroy();
    }
}

class InitFailureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Cos_MemInit(), 0u); }
    void TearDown() override { Cos_MemDeInit(); }
};

TEST_F(InitFailureTest, StreamCachesUndoWhatTheyMade) {
    int failures = FailEachCreation([] { return Medt_Init(); }, [] { Medt_Destroy(); });
    // The video, audio, raw and short-video caches each make their locks.
    EXPECT_GE(failures, 7);
}

TEST_F(InitFailureTest, PlayCachesUndoWhatTheyMade) {
    EXPECT_EQ(FailEachCreation([] { return Medt_VideoPlayCache_Init(); }, [] { Medt_VideoPlayCache_Destroyed(); }), 3);
    EXPECT_EQ(FailEachCreation([] { return Medt_AudioPlayCache_Init(); }, [] { Medt_AudioPlayCache_Destroyed(); }), 2);
}

// A write channel or raw cache whose locks cannot be made is not opened (and
// gives back its memory); the next open with working mutexes succeeds.
TEST_F(InitFailureTest, WriteChannelsNeedTheirLocks) {
    ASSERT_EQ(Medt_Init(), COS_OK);
    for (int allowed = 0; allowed < 2; allowed++) {
        CosLogCapture logs;
        {
            CosMutexCreateLimit limit(allowed);
            EXPECT_EQ(Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264), nullptr) << "creation " << allowed;
            if (allowed == 0) {
                EXPECT_EQ(Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC), nullptr);
                EXPECT_EQ(Medt_VRaw_OpenWriteHandle(0, 0, 64, 48, MEDT_RAW_YUV), nullptr);
            }
        }
        EXPECT_TRUE(logs.Has("call fun:(Cos_MutexCreate) err"));
    }
    EXPECT_NE(Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264), nullptr);
    EXPECT_NE(Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC), nullptr);
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, 64, 48, MEDT_RAW_YUV);
    EXPECT_NE(raw, nullptr);
    Medt_VRaw_CloseWriteHandle(raw);
    Medt_Destroy();
}

}  // namespace
