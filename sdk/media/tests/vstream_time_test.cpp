// Time stamps of the video stream cache under a replaced wall clock in
// Europe/Berlin: first frame, midnight, both DST changes, stamps going
// backwards and jumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cos_test_time.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "medt_test_util.h"

namespace {

// Fake clock in milliseconds, shared by every test here and set by each test before its first
// write. FakeTime hands the cache whole seconds by integer division, so 40 ms steps reach it only
// when a second boundary is crossed. For example, 1000 to 1999 ms all read as 1 s.
std::atomic<int64_t> g_nowMs{0};
int64_t FakeTime() { return g_nowMs.load() / 1000; }

class VStreamTimeTest : public MedtFixture {
protected:
    void SetUp() override {
        // tzset re-reads TZ, so CosLocalEpoch and localtime_r in this process follow Berlin rules,
        // DST dates included.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        MedtFixture::SetUp();
        ch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_SECOND);
        ASSERT_NE(ch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetParameter(ch_, 64, 64, MEDT_VIDEO_SECOND), 0u);
        // Writes below pass MEDT_SRC_APP. A channel whose source type differs drops the frame with
        // a warning, as the write tests show.
        ch_->uiSrcType.store(MEDT_SRC_APP);  // as after a first reader
    }
    // Writes one frame with the producer stamp; the clock moves by stepMs.
    void Write(uint32_t stamp, bool iframe) {
        // The content does not matter: the channel is a MEDT_VIDEO_SECOND one, which takes the
        // bytes as one whole frame.
        uint8_t frame[8] = {};
        // An ASSERT in this void helper returns only from the helper; the calling test carries on.
        ASSERT_EQ(Medt_VStream_WriteBitStream(ch_, MEDT_SRC_APP, frame, sizeof(frame), stamp, iframe ? 1 : 0), 0u);
    }
    // Milliseconds since local midnight, as the first-frame test's expected value shows.
    uint32_t Cur() const { return ch_->stTs.uiCurStamp; }
    // Epoch seconds of the local midnight that Cur counts from.
    uint32_t Day() const { return ch_->stTs.uiDayBase; }
    // Runs n frames of 40 ms (clock and stamp), an I-frame every 25, checking
    // that the stamp never steps back.
    void Run(uint32_t n, uint32_t *stamp) {
        for (uint32_t i = 0; i < n; i++) {
            // Day is in seconds and Cur in milliseconds, so both are folded into one millisecond
            // value. A midnight rebase then does not count as a step back. At 23:59:59.960 the
            // value is D*1000 + 86399960; just after midnight it is (D+86400)*1000 + 0, which is
            // larger.
            uint64_t before = static_cast<uint64_t>(Day()) * 1000 + Cur();
            g_nowMs += 40;
            *stamp += 40;
            // frame_ is post-incremented, so frames 0, 25, 50 and so on are sent as I-frames.
            Write(*stamp, frame_++ % 25 == 0);
            uint64_t after = static_cast<uint64_t>(Day()) * 1000 + Cur();
            ASSERT_GE(after, before) << "stamp stepped back at frame " << i;
        }
    }
    stru_MEDT_VWRITE_CHANNEL *ch_ = nullptr;
    uint32_t frame_ = 0;
    uint32_t dayAtStart_ = 0;
};

TEST_F(VStreamTimeTest, FirstFrameTakesTheLocalTimeOfDay) {
    // Points the platform time function at FakeTime, so the cache reads the test clock.
    CosSlot slot(Cos_GetTimeFuns().pfunTime, &FakeTime);
    g_nowMs = CosLocalEpoch(2026, 6, 10, 14, 30, 15) * 1000;
    Write(987654, true);
    EXPECT_EQ(Day(), static_cast<uint32_t>(CosLocalEpoch(2026, 6, 10, 0, 0, 0)));
    // The time of day 14:30:15 gives 52215 s, which is 52215000 ms. The 654 is the producer stamp
    // 987654 modulo 1000, so the sub-second part comes from the stamp.
    EXPECT_EQ(Cur(), (14u * 3600 + 30 * 60 + 15) * 1000 + 654);
    // Taking the first frame counts as one time reset.
    EXPECT_EQ(Medt_AStream_GetTimeReset(), 1u);
}

TEST_F(VStreamTimeTest, MidnightKeepsTheClockAndRebasesToTheNewDay) {
    CosSlot slot(Cos_GetTimeFuns().pfunTime, &FakeTime);
    // Starts one minute before midnight. 2600 frames of 40 ms span 104 s, so the run ends 44 s
    // into 11 June; hence the day check and Cur under 120 s at the end.
    g_nowMs = CosLocalEpoch(2026, 6, 10, 23, 59, 0) * 1000;
    uint32_t stamp = 5000;
    Write(stamp, true);
    frame_ = 1;
    for (uint32_t i = 0; i < 2600; i++) {
        g_nowMs += 40;
        stamp += 40;
        Write(stamp, frame_++ % 25 == 0);
        // Seconds the cache reports (day base plus whole seconds of Cur). On every frame this must
        // stay within 1 s of the fake clock, across the rebase too.
        int64_t cacheSecs = static_cast<int64_t>(Day()) + Cur() / 1000;
        ASSERT_LE(std::llabs(cacheSecs - g_nowMs.load() / 1000), 1) << "frame " << i;
    }
    EXPECT_EQ(Day(), static_cast<uint32_t>(CosLocalEpoch(2026, 6, 11, 0, 0, 0)));
    EXPECT_LT(Cur(), 120u * 1000);
}

struct DstCase {
    const char *name;
    // Local start time of the case; the seconds field is always 0.
    int mo, d, h, mi;
};

class VStreamDstTest : public VStreamTimeTest, public ::testing::WithParamInterface<DstCase> {};

TEST_P(VStreamDstTest, StampNeverStepsBackAndConverges) {
    const DstCase &c = GetParam();
    CosSlot slot(Cos_GetTimeFuns().pfunTime, &FakeTime);
    // Each case starts shortly before that night's DST change in Berlin.
    g_nowMs = CosLocalEpoch(2026, c.mo, c.d, c.h, c.mi, 0) * 1000;
    uint32_t stamp = 100;
    Write(stamp, true);
    dayAtStart_ = Day();
    frame_ = 1;
    // Past the change, then an hour of shift closed at half speed.
    Run(4000 + 185000, &stamp);
    time_t now = static_cast<time_t>(g_nowMs.load() / 1000);
    struct tm lt {};
    localtime_r(&now, &lt);
    int64_t localSecs = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    // The run ends in the early morning of the same day, so the day base must not move.
    EXPECT_EQ(Day(), dayAtStart_);
    // After the run the cache's time of day must sit within 2 s of the real local time, so the
    // one-hour DST shift has been absorbed.
    EXPECT_LE(std::llabs(static_cast<int64_t>(Cur() / 1000) - localSecs), 2);
}

// The case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Berlin, VStreamDstTest,
                         ::testing::Values(DstCase{"spring_forward", 3, 29, 1, 59},
                                           DstCase{"fall_back", 10, 25, 2, 59}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VStreamTimeTest, BackwardsStampAdvancesFiftyAndJumpsAreLogged) {
    CosSlot slot(Cos_GetTimeFuns().pfunTime, &FakeTime);
    g_nowMs = CosLocalEpoch(2026, 6, 10, 12, 0, 0) * 1000;
    Write(10000, true);
    uint32_t cur = Cur();
    // A stamp 1000 ms behind the previous one must not move Cur back; the cache advances it by
    // exactly 50 ms instead.
    Write(9000, false);
    EXPECT_EQ(Cur(), cur + 50);
    CosLogCapture logs;
    // 10001 lies 1001 ms past the previous stamp 9000, which the log names a jump.
    Write(9000 + 1001, false);
    EXPECT_TRUE(logs.Has("data time stamp is jump [1001] write data err,10001 9000 "));
    // 40 ms past the previous stamp 10001 is a normal step, so no jump line may appear.
    Write(10041, false);
    EXPECT_FALSE(logs.Has("data time stamp is jump [40]"));
}

}  // namespace
