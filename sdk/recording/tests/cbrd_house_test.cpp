// Storage housekeeping on the real store: a disk check with the OS layer's
// disk-size slot reporting a short volume removes the oldest days (today's
// kept), the N-day deletion runs once per local day, and the older on-disk
// layouts move into the store without overwriting or losing anything.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cbrd_test_util.h"
#include "cos_file.h"
#include "cos_run_tool.h"
#include "cos_slot.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;

// Reports 100 free of 1000 total. The logged line shows a level of 150, so the pass must free 150
// - 100 = 50.
uint32_t ShortDisk(const char *, uint64_t *freeMb, uint64_t *totalMb) {
    *freeMb = 100;
    *totalMb = 1000;
    return 0;
}

// `du -sb` gives a byte total followed by a tab and the path; stoull reads only the leading
// number.
uint64_t DuSb(const std::string &dir) {
    const CosToolResult r = CosRunTool("du -sb " + dir);
    EXPECT_EQ(r.status, 0) << r.out;
    return std::stoull(r.out);
}

class CbrdHouseTest : public CbrdTest {
protected:
    // Day directories sit under root_/camera/yyyymmdd.
    std::string Day(uint32_t cam, const char *day) { return root_ + "/" + std::to_string(cam) + "/" + day; }
};

TEST_F(CbrdHouseTest, DiskCheckRemovesOldestDaysKeepingToday) {
    // Four old days and today's clip each take 20 MiB, so any two days free only 40 MiB.
    const int days[] = {25, 26, 27, 28};
    for (int d : days)
        File(0, MerdLocal(2024, 10, d, 10), MerdLocal(2024, 10, d, 10, 10), {{d * 10ull, 1, 1, 2}}, 20 * kMiB);
    const std::string today =
        File(0, MerdLocal(2024, 11, 1, 8), MerdLocal(2024, 11, 1, 8, 10), {{9, 1, 1, 2}}, 20 * kMiB);
    // Noon on Nov 1 makes the 08:00 file that day's recording, which the check must keep.
    MerdNow() = MerdLocal(2024, 11, 1, 12);
    const uint64_t before = DuSb(base_);
    // Points the OS layer's disk-size slot at ShortDisk, so the pass sees a volume short of space.
    CosSlot slot(Cos_GetFileFuns().pfunGetDiskSize, &ShortDisk);
    Merd_MgrHold(false);  // the store's thread runs the reclaim
    Cbrd_MgrPass(base, 0);
    EXPECT_TRUE(log_.Has("[D_A_FILE] Space Free 100 Interval:150  Need Delete:50"));
    // Removal goes oldest day first. Two 20 MiB days fall short of 50, yet Oct 28 and today still
    // stand.
    EXPECT_GE(before - DuSb(base_), 50ull * kMiB);
    EXPECT_FALSE(Exists(Day(0, "20241025")));
    EXPECT_FALSE(Exists(Day(0, "20241026")));
    EXPECT_TRUE(Exists(Day(0, "20241028")));
    EXPECT_TRUE(Exists(today));
    // Enough free space: nothing more.
    log_.Clear();
    // Plenty free here, so the second pass logs no need to delete and removes nothing.
    CosSlot roomy(Cos_GetFileFuns().pfunGetDiskSize, +[](const char *, uint64_t *f, uint64_t *t) -> uint32_t {
        *f = 600;
        *t = 100000;
        return 0;
    });
    Cbrd_MgrPass(base, 0);
    EXPECT_FALSE(log_.Has("Need Delete"));
    EXPECT_TRUE(Exists(Day(0, "20241028")));
}

TEST_F(CbrdHouseTest, NDayDeletionOncePerLocalDay) {
    // Four days at 10:00, each holding two entries, so the checks can watch whole days disappear.
    for (int d : {20, 24, 25, 27})
        File(0, MerdLocal(2024, 10, d, 10), MerdLocal(2024, 10, d, 10, 10),
             {{d * 10ull, 1, 1, 2}, {d * 10ull, 0, 1, 2}});
    MerdNow() = MerdLocal(2024, 11, 2, 12);
    // Clears the remembered day, so the first deletion below counts as a new local day.
    CbrdDelNDayReset();
    auto run = [&](int64_t now, uint32_t n) {
        CbrdDelNDayAt(now, n);
        Pass();
        return Select(false, 2).size();
    };
    // Nov 1 09:00 minus 7 days is Oct 25 09:00; Oct 20 and Oct 24 are older and go, leaving 2.
    EXPECT_EQ(run(MerdLocal(2024, 11, 1, 9), 7), 2u);      // before Oct 25 09:00
    // Same local day, so nothing runs, even though the cutoff of Oct 25 23:59 would now reach Oct
    // 25.
    EXPECT_EQ(run(MerdLocal(2024, 11, 1, 23, 59), 7), 2u);  // same day: nothing
    // A new day with a cutoff of Oct 26 00:30, so the Oct 25 day goes and 1 remains.
    EXPECT_EQ(run(MerdLocal(2024, 11, 2, 0, 30), 7), 1u);   // past midnight: Oct 25 goes
    EXPECT_EQ(run(MerdLocal(2024, 11, 3, 0, 30), 365), 1u); // out of range: nothing
}

TEST_F(CbrdHouseTest, OlderLayoutsMoveIntoTheStore) {
    // Renders a test pattern of the given length as an H.264 MP4, so the import has real durations
    // to read.
    auto clip = [](const std::string &path, int seconds) {
        const CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t " +
                                           std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p " + path);
        ASSERT_EQ(r.status, 0) << r.out;
    };
    // Container duration in milliseconds, truncated.
    auto probe = [](const std::string &path) {
        const CosToolResult r =
            CosRunTool("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + path);
        return static_cast<uint32_t>(std::stod(r.out) * 1000);
    };
    // Old layouts: alarm clips and pictures flat in alarmvideo, and timing clips in per-day
    // folders. 19990101 is a day the import must leave in place.
    const std::string old = base_ + "/alarmvideo", timing = base_ + "/timing/20240302";
    ASSERT_EQ(Cos_DirMake(old.c_str(), EN_COS_FILE_PERM_USR), 0u);
    ASSERT_EQ(Cos_DirMake((base_ + "/timing").c_str(), EN_COS_FILE_PERM_USR), 0u);
    ASSERT_EQ(Cos_DirMake(timing.c_str(), EN_COS_FILE_PERM_USR), 0u);
    ASSERT_EQ(Cos_DirMake((base_ + "/timing/19990101").c_str(), EN_COS_FILE_PERM_USR), 0u);
    clip(old + "/20240301_101500_alarm.mp4", 3);
    std::ofstream(old + "/20240301_101500_alarm.jpg") << "jpeg";
    std::ofstream(old + "/readme.txt") << "stays";
    clip(timing + "/20240302_080000_timing_Cam1.mp4", 2);
    std::ofstream(timing + "/20240302_080000_timing_Cam1.jpg") << "jpeg";
    std::ofstream(base_ + "/timing/19990101/19990101_000000_timing_Cam0.mp4") << "old";
    // A clash: the target of the move already exists (the same clip, moved before).
    ASSERT_EQ(Cos_DirMake((base_ + "/alarm").c_str(), EN_COS_FILE_PERM_USR), 0u);
    ASSERT_EQ(Cos_DirMake((base_ + "/alarm/20240301").c_str(), EN_COS_FILE_PERM_USR), 0u);
    // The move target already holds a 4 s clip. The source holds the text "newer", so any
    // overwrite or loss shows.
    clip(base_ + "/alarm/20240301/20240301_121500_alarm_Cam0.mp4", 4);
    std::ofstream(old + "/20240301_121500_alarm.mp4") << "newer";
    // Durations are probed before the load, which moves these files away.
    const uint32_t alarmMs = probe(old + "/20240301_101500_alarm.mp4");
    const uint32_t clashMs = probe(base_ + "/alarm/20240301/20240301_121500_alarm_Cam0.mp4");
    const uint32_t timingMs = probe(timing + "/20240302_080000_timing_Cam1.mp4");

    Merd_MgrHold(false);
    // Loading the store runs the import of the older layouts.
    ASSERT_EQ(Cbrd_CompLoad(base_.c_str()), 0u);

    // Nothing overwritten or lost: the clash's source, the odd file and the
    // out-of-range day stay.
    std::ifstream clash(old + "/20240301_121500_alarm.mp4");
    std::string text;
    clash >> text;
    EXPECT_EQ(text, "newer");
    EXPECT_TRUE(Exists(old + "/readme.txt"));
    EXPECT_TRUE(Exists(base_ + "/timing/19990101/19990101_000000_timing_Cam0.mp4"));
    EXPECT_FALSE(Exists(timing));  // emptied by the import
    EXPECT_FALSE(Exists(old + "/20240301_101500_alarm.mp4"));
    Merd_MgrHold(true);

    // Lists the camera's events of one type, skips nodes whose event id is 0, and frees the list.
    auto events = [](uint32_t cam, uint32_t sign) {
        std::vector<stru_CBRD_EVENT_INF> out;
        stru_COS_LIST *l = Merd_SelectEventEx(cam, -1, sign, 0, 0, INT32_MAX, 0, 0);
        stru_COS_LIST_ITER it{};
        for (auto *n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopHead(l, &it)); n;
             n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopNext(l, &it)))
            if (n->stInf.ullEventId != 0) out.push_back(n->stInf);
        Merd_FreeSelectList(l);
        return out;
    };
    const auto alarms = events(0, EN_CBRD_RECORD_TYPE_ALARM);
    ASSERT_EQ(alarms.size(), 2u);
    // Events come in start order, and the clip already at the clash target is indexed as well.
    EXPECT_EQ(alarms[0].uiStartTime, MerdLocal(2024, 3, 1, 10, 15, 0));
    // Within 1000 ms of what ffprobe measured.
    EXPECT_NEAR(Merd_RdTsDiff(alarms[0].ullStartTs, alarms[0].ullStopTs), alarmMs, 1000);
    EXPECT_EQ(alarms[1].uiStartTime, MerdLocal(2024, 3, 1, 12, 15, 0));
    EXPECT_NEAR(Merd_RdTsDiff(alarms[1].ullStartTs, alarms[1].ullStopTs), clashMs, 1000);
    const auto timings = events(1, EN_CBRD_RECORD_TYPE_TIMING);
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].uiStartTime, MerdLocal(2024, 3, 2, 8, 0, 0));
    EXPECT_NEAR(Merd_RdTsDiff(timings[0].ullStartTs, timings[0].ullStopTs), timingMs, 1000);
}

TEST(CbrdCompatName, OldNamesBecomeTypedNames) {
    struct Case {
        const char *in;
        uint32_t ret;
        const char *out;
    } cases[] = {
        {"20240301_101500_alarm.mp4", 0, "20240301_101500_alarm_Cam0.mp4"},
        {"20240301_101500_alarm.jpg", 0, "20240301_101500_alarm_Cam0.jpg"},
        {"20240301_101500.mp4", 0, "20240301_101500_timing_Cam0.mp4"},
        {"20240301_101500_mp4.txt", 0, ""},   // matched by the ending only
        {"2024030x_101500_a.mp4", 0, ""},     // not a date-time
        {"short.mp4", 1, ""},
    };
    for (const Case &c : cases) {
        // Zero-filled, so an expected empty string means the call wrote nothing.
        char out[CBRD_NAME_LEN] = {};
        // Only a name too short to hold a date-time returns 1; names it merely fails to match
        // return 0 and leave out empty.
        EXPECT_EQ(Cbrd_Compatible20FileName(c.in, out), c.ret) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

}  // namespace
