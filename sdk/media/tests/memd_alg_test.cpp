// Motion detection algorithm, stream choice and the status table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "memd.h"

namespace {

// The two levels differ by 100, well past the mean difference of 16 a block needs to count as
// changed.
constexpr uint8_t kFlat = 100;
constexpr uint8_t kChanged = 200;
// Counter 64 is the ninth background update and makes the state ready, and 65 is skipped. So 66 is
// the first frame whose value reflects the scene.
constexpr uint32_t kFirstComputed = 66;  // frame counter of the first computed value

struct Plane {
    uint32_t w, h;
    std::vector<uint8_t> y;
    // At least one byte is kept so that even a 0 x 0 plane hands over a usable picture pointer. An
    // empty vector's data() may be null, and Memd_AlgProcess refuses a null picture with 2.
    Plane(uint32_t w_, uint32_t h_, uint8_t v) : w(w_), h(h_), y(std::max<size_t>(size_t{w_} * h_, 1), v) {}
    // Fills the rectangle [x, x + cw) x [r, r + rh).
    void Fill(uint32_t x, uint32_t r, uint32_t cw, uint32_t rh, uint8_t v) {
        // Rows are w bytes apart. Nothing checks bounds, so callers must keep the rectangle inside
        // the plane.
        for (uint32_t i = r; i < r + rh; ++i) std::memset(&y[size_t{i} * w + x], v, cw);
    }
    // Group (gi, gj) of 16 columns x 8 rows in the watched upper half.
    void FillGroup(uint32_t gi, uint32_t gj, uint8_t v) { Fill(gj * 16, gi * 8, 16, 8, v); }
};

// Runs an algorithm through frames 0 .. n-1 of the given plane.
void Feed(stru_MEMD_ALG *alg, const Plane &p, uint32_t frames) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(0u, Memd_AlgProcess(alg, p.y.data(), &v));
}

// Value of the first computed frame, after learning on a flat scene.
uint32_t ValueAfterLearning(const Plane &scene) {
    stru_MEMD_ALG *alg = Memd_AlgStart(scene.w, scene.h);
    EXPECT_NE(nullptr, alg);
    // Gives UINT32_MAX on a failed start, so the caller's comparison fails instead of running on a
    // null algorithm.
    if (alg == nullptr) return UINT32_MAX;
    Feed(alg, Plane(scene.w, scene.h, kFlat), kFirstComputed);
    uint32_t v = UINT32_MAX;
    EXPECT_EQ(0u, Memd_AlgProcess(alg, scene.y.data(), &v));
    EXPECT_EQ(v, alg->uiLastValue);
    Memd_AlgStop(alg);
    return v;
}

TEST(MemdAlg, LearningGivesZeroOnSkippedFramesAndOneOnLookedAtFrames) {
    stru_MEMD_ALG *alg = Memd_AlgStart(640, 480);
    ASSERT_NE(nullptr, alg);
    Plane flat(640, 480, kFlat);
    // Learning frames give 1 when looked at (counters 0, 3 and 6) and 0 when skipped.
    const uint32_t expected[] = {1, 0, 0, 1, 0, 0, 1, 0};
    for (uint32_t n = 0; n < 8; ++n) {
        const uint8_t stateBefore = alg->ucState;
        const std::vector<uint8_t> bgBefore(alg->pucBackground, alg->pucBackground + alg->uiBgSize);
        uint32_t v = 99;
        ASSERT_EQ(0u, Memd_AlgProcess(alg, flat.y.data(), &v));
        EXPECT_EQ(expected[n], v) << "counter " << n;
        if (n % 3 != 0) {  // skipped: only the counter moves
            EXPECT_EQ(stateBefore, alg->ucState);
            EXPECT_EQ(bgBefore, std::vector<uint8_t>(alg->pucBackground, alg->pucBackground + alg->uiBgSize));
        }
    }
    EXPECT_EQ(8u, alg->uiFrameCnt);
    EXPECT_EQ(EN_MEMD_ALG_LEARNING, alg->ucState);
    Memd_AlgStop(alg);
}

TEST(MemdAlg, ReadyAfterTheEighthBlendAndFirstValueAtCounter66) {
    stru_MEMD_ALG *alg = Memd_AlgStart(640, 480);
    ASSERT_NE(nullptr, alg);
    Plane flat(640, 480, kFlat);
    Feed(alg, flat, 64);
    EXPECT_EQ(EN_MEMD_ALG_LEARNING, alg->ucState);
    uint32_t v = 0;
    Memd_AlgProcess(alg, flat.y.data(), &v);  // counter 64: the ninth update
    EXPECT_EQ(1u, v);
    EXPECT_EQ(EN_MEMD_ALG_READY, alg->ucState);
    EXPECT_EQ(9u, alg->uiBgUpdates);
    Memd_AlgProcess(alg, flat.y.data(), &v);  // 65: skipped
    EXPECT_EQ(0u, v);
    Plane moved(640, 480, kFlat);
    // Every pixel of the upper 240 rows changes, so all 1200 groups differ and the value is 100.
    moved.Fill(0, 0, 640, 240, kChanged);
    Memd_AlgProcess(alg, moved.y.data(), &v);  // 66: computed
    EXPECT_EQ(100u, v);
    Memd_AlgStop(alg);
}

TEST(MemdAlg, ValueFollowsTheCountOfFullyChangedGroups) {
    struct Case {
        const char *name;
        uint32_t groups;        // fully changed 16 x 8 groups in the upper half
        bool lastPartial;       // one more group with 15 of its 16 blocks changed
        uint32_t expected;
    } cases[] = {
        {"none", 0, false, 0}, {"five", 5, false, 0}, {"six", 6, false, 1},
        {"six and a partial", 6, true, 1}, {"551", 551, false, 100}, {"all", 1200, false, 100},
    };
    for (const Case &c : cases) {
        Plane scene(640, 480, kFlat);
        // The upper half of 640 x 480 holds 40 x 30 = 1200 groups. Group g lies at row g / 40,
        // column g % 40, so 551 groups fill rows 0 to 12 and 31 groups of row 13.
        for (uint32_t g = 0; g < c.groups; ++g) scene.FillGroup(g / 40, g % 40, kChanged);
        if (c.lastPartial) {
            // The partial group sits at index groups + 1, leaving index groups untouched. A 4 x 2
            // patch, one of its 16 blocks, is set back to flat.
            const uint32_t g = c.groups + 1;
            scene.FillGroup(g / 40, g % 40, kChanged);
            scene.Fill((g % 40) * 16, (g / 40) * 8, 4, 2, kFlat);  // one block stays
        }
        // Six full groups give 1 and five give 0. The partial group added to six changes nothing.
        EXPECT_EQ(c.expected, ValueAfterLearning(scene)) << c.name;
    }
}

TEST(MemdAlg, OnlyTheUpperHalfIsWatched) {
    struct Case {
        const char *name;
        uint32_t firstRow, rows;
        uint32_t expected;
    } cases[] = {
        {"unchanged", 0, 0, 0},
        {"upper half differs everywhere", 0, 240, 100},
        {"lower half differs everywhere", 240, 240, 0},
    };
    for (const Case &c : cases) {
        Plane scene(640, 480, kFlat);
        // Changing the whole lower half gives 0, because only rows 0 to 239 are compared.
        if (c.rows) scene.Fill(0, c.firstRow, 640, c.rows, kChanged);
        EXPECT_EQ(c.expected, ValueAfterLearning(scene)) << c.name;
    }
}

TEST(MemdAlg, BlockThresholdIsAMeanDifferenceAbove16) {
    // Against a background of exactly 100: +16 is no change, +17 is; a
    // darkening's magnitude rounds up, so -16.25 on average already counts.
    struct Case {
        int32_t delta[4];  // the block's four samples minus the background
        uint32_t expected;
    } cases[] = {
        {{16, 16, 16, 16}, 0}, {{17, 17, 17, 17}, 100}, {{17, 17, 17, 16}, 0},
        {{-16, -16, -16, -16}, 0}, {{-17, -16, -16, -16}, 100}, {{-17, -17, -17, -17}, 100},
    };
    for (const Case &c : cases) {
        stru_MEMD_ALG *alg = Memd_AlgStart(640, 480);
        ASSERT_NE(nullptr, alg);
        Feed(alg, Plane(640, 480, kFlat), kFirstComputed);
        // The background is pinned at exactly 100, so each delta is measured against a known
        // value.
        std::memset(alg->pucBackground, kFlat, alg->uiBgSize);
        Plane scene(640, 480, kFlat);
        // Only the upper 240 rows get deltas: even rows use delta[0] and delta[1], odd rows
        // delta[2] and delta[3]. Columns 4j + 1 and 4j + 3 stay flat.
        for (uint32_t r = 0; r < 240; ++r)
            for (uint32_t col = 0; col < 640; col += 4) {
                // Samples at columns 4j and 4j + 2 of rows 2i and 2i + 1.
                scene.y[size_t{r} * 640 + col] = static_cast<uint8_t>(kFlat + c.delta[(r % 2) * 2]);
                scene.y[size_t{r} * 640 + col + 2] = static_cast<uint8_t>(kFlat + c.delta[(r % 2) * 2 + 1]);
            }
        uint32_t v = 0;
        // Trace: 17, 17, 17, 16 sum to 67, and 67 / 4 truncates to 16, which is not above 16, so
        // 0. For -17, -16, -16, -16 the sum is -65, whose magnitude 16.25 rounds up to 17, so 100.
        Memd_AlgProcess(alg, scene.y.data(), &v);
        EXPECT_EQ(c.expected, v) << c.delta[0] << " " << c.delta[3];
        Memd_AlgStop(alg);
    }
}

TEST(MemdAlg, BlendOfWhiteOverWhiteStaysWhite) {
    stru_MEMD_ALG *alg = Memd_AlgStart(64, 32);
    ASSERT_NE(nullptr, alg);
    // All 80 frames are flat white, so every blend mixes 255 with 255 and must not lose a level.
    Feed(alg, Plane(64, 32, 255), 80);  // background taken, then 10 blends
    for (uint32_t i = 0; i < alg->uiBgSize; ++i) ASSERT_EQ(255, alg->pucBackground[i]) << i;
    Memd_AlgStop(alg);
}

TEST(MemdAlg, PicturesNarrowerOrLowerThan16GiveZero) {
    const uint32_t sizes[][2] = {{15, 480}, {640, 15}, {8, 8}, {1, 1}, {0, 0}};
    for (const auto &s : sizes) {
        // The scene is 255 against a learned 100, so only the size rule can make the value 0.
        // Start must also accept these sizes, 0 x 0 included, since ValueAfterLearning expects an
        // algorithm.
        Plane scene(s[0], s[1], 255);
        EXPECT_EQ(0u, ValueAfterLearning(scene)) << s[0] << "x" << s[1];
    }
}

TEST(MemdAlg, MissingArgumentsAreRefused) {
    stru_MEMD_ALG *alg = Memd_AlgStart(32, 32);
    ASSERT_NE(nullptr, alg);
    Plane p(32, 32, 0);
    uint32_t v = 7;
    // A refused call returns 2 and still writes 0 to any out value it was given.
    EXPECT_EQ(2u, Memd_AlgProcess(nullptr, p.y.data(), &v));
    EXPECT_EQ(0u, v);
    v = 7;
    EXPECT_EQ(2u, Memd_AlgProcess(alg, nullptr, &v));
    EXPECT_EQ(0u, v);
    // With no out value the frame isn't counted: uiFrameCnt stays 0 after all three refusals.
    EXPECT_EQ(2u, Memd_AlgProcess(alg, p.y.data(), nullptr));
    EXPECT_EQ(0u, alg->uiFrameCnt);
    EXPECT_EQ(2u, Memd_AlgStop(nullptr));
    EXPECT_EQ(0u, Memd_AlgStop(alg));
}

TEST(MemdAlg, StartLogsSizesAndRefusesAreasBeyond32Bits) {
    CosLogCapture log;
    stru_MEMD_ALG *alg = Memd_AlgStart(640, 480);
    ASSERT_NE(nullptr, alg);
    // The background holds a quarter of the pixel count: 640 * 480 / 4 = 76800.
    EXPECT_TRUE(log.Has("[640 X 480] :76800 == 76800"));
    EXPECT_EQ(76800u, alg->uiBgSize);
    Memd_AlgStop(alg);
    // 65536 * 65536 = 4294967296, one past UINT32_MAX, so the area can't be held in 32 bits and
    // Start returns null.
    EXPECT_EQ(nullptr, Memd_AlgStart(65536, 65536));
}

// ------------------------------------------------------------- stream choice

struct FakeRaw {
    static inline uint32_t streamCount = 2;
    static inline uint32_t widths[2] = {0, 0};
    static inline uint32_t infoReads = 0;
    static uint32_t Count(uint64_t keyId, uint32_t, uint32_t *count) {
        EXPECT_EQ(MEMD_OWN_KEYID, keyId);
        *count = streamCount;
        return 0;
    }
    static uint32_t Info(uint32_t, uint32_t stream, stru_MEMD_RAW_INFO *info) {
        ++infoReads;
        *info = {21100 + stream, widths[stream], widths[stream] * 3 / 4};
        return 0;
    }
};

class MemdStreamChoice : public ::testing::Test {
protected:
    CosSlot<uint32_t (*)(uint32_t, uint32_t, stru_MEMD_RAW_INFO *)> info_{Memd_GetRawFuns().pfunGetInfo,
                                                                            &FakeRaw::Info};
    CosSlot<uint32_t (*)(uint64_t, uint32_t, uint32_t *)> count_{Memd_GetRawFuns().pfunCamStreamCount,
                                                                 &FakeRaw::Count};
    uint32_t savedAbility_ = Cos_GetDeviceAbility();
    void TearDown() override { Cos_SetDeviceAbility(savedAbility_); }
};

TEST_F(MemdStreamChoice, NearestTo640Within192) {
    struct Case {
        uint32_t ability, streams, w0, w1, expected;
        bool readsInfo;
    } cases[] = {
        {1, 2, 1280, 640, 1, true},  {2, 2, 1280, 480, 1, true}, {1, 2, 1280, 320, 0, true},
        {1, 2, 640, 640, 0, true},   {1, 2, 600, 680, 0, true},  {1, 2, 320, 832, 1, true},
        {1, 2, 320, 833, 0, true},   {0, 2, 1280, 640, 0, false}, {1, 1, 1280, 640, 0, false},
    };
    // Trace with distance |w - 640| and a limit of 192: 1280/480 gives 160, so stream 1. 1280/320
    // gives 640 and 320, both beyond the limit, so stream 0. Ties at 0 and at 40 keep stream 0.
    // 832 is 192 away and wins; 833 is 193 away and doesn't. Ability 0 or a single stream skips
    // the info reads and gives 0.
    for (const Case &c : cases) {
        Cos_SetDeviceAbility(c.ability);
        FakeRaw::streamCount = c.streams;
        FakeRaw::widths[0] = c.w0;
        FakeRaw::widths[1] = c.w1;
        FakeRaw::infoReads = 0;
        uint32_t stream = 77, rawType = 0;
        EXPECT_EQ(0u, Memd_SelectStreamID(3, &rawType, &stream));
        EXPECT_EQ(c.expected, stream) << c.w0 << "/" << c.w1 << " ability " << c.ability;
        EXPECT_EQ(c.readsInfo ? 2u : 0u, FakeRaw::infoReads);
        if (c.readsInfo) { EXPECT_EQ(21101u, rawType); }  // the last stream read
    }
    EXPECT_EQ(2u, Memd_SelectStreamID(0, nullptr, nullptr));
}

TEST_F(MemdStreamChoice, EachNewChoiceIsLogged) {
    Cos_SetDeviceAbility(1);
    FakeRaw::streamCount = 2;
    FakeRaw::widths[0] = 704;
    FakeRaw::widths[1] = 640;
    CosLogCapture log;
    uint32_t stream = 0;
    Memd_SelectStreamID(2, nullptr, &stream);
    EXPECT_EQ(1u, stream);
    // Each stream's width is logged with the camera number given. 704 is 64 away and 640 is 0
    // away, so stream 1 is chosen.
    EXPECT_TRUE(log.Has("Cam:2 Stream:0  Width:704"));
    EXPECT_TRUE(log.Has("Cam:2 Stream:1  Width:640"));
}

// ------------------------------------------------------------- status table

TEST(MemdStatus, EntriesOutOfRangeOrNotRunningReadZero) {
    uint32_t count = 42;
    EXPECT_EQ(0u, Memd_GetDetectResult(7, 1, &count));  // never started
    EXPECT_EQ(42u, count);
    // Camera 8 and stream 2 are out of range. Setting them returns 1, and reading them returns 0
    // without touching count.
    EXPECT_EQ(1u, Memd_SetDetectResult(8, 0, MEMD_STATUS_MARK, 5));
    EXPECT_EQ(1u, Memd_SetDetectResult(0, 2, MEMD_STATUS_MARK, 5));
    EXPECT_EQ(0u, Memd_GetDetectResult(8, 0, &count));
    EXPECT_EQ(0u, Memd_GetDetectResult(0, 2, &count));
    EXPECT_EQ(42u, count);
}

TEST(MemdStatus, WritesCountAndMarkGatesReads) {
    uint32_t before = 0, after = 0;
    // A marked write of 0 gives the starting counter. A second marked write of 37 raises the
    // counter by one and becomes the value read.
    ASSERT_EQ(0u, Memd_SetDetectResult(5, 1, MEMD_STATUS_MARK, 0));
    Memd_GetDetectResult(5, 1, &before);
    ASSERT_EQ(0u, Memd_SetDetectResult(5, 1, MEMD_STATUS_MARK, 37));
    EXPECT_EQ(37u, Memd_GetDetectResult(5, 1, &after));
    EXPECT_EQ(before + 1, after);
    EXPECT_EQ(37u, Memd_GetDetectResult(5, 1, nullptr));
    ASSERT_EQ(0u, Memd_SetDetectResult(5, 1, 0, 37));  // stopped: the value is hidden
    EXPECT_EQ(0u, Memd_GetDetectResult(5, 1, &after));
}

}  // namespace
