// Short-video capture driven pass by pass on the test thread: the real
// stream caches fed with ffmpeg-made H.264, the real short-video settings,
// the clock, tick and sleep slots replaced so days, bursts and pauses need
// no waiting; the files read back with the store's python checker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cbsv.h"
#include "cbsv_cfg.h"
#include "cos_slot.h"
#include "medt_hook.h"
#include "memd.h"
#include "merd_store_util.h"

namespace {

// The tick every task sees through FakeTick; it moves only when a test adds to it, as the burst
// test does by 200 ms per pass.
std::atomic<uint32_t> g_tick{1000};
uint32_t FakeTick() { return g_tick.load(); }
// Returns at once, so any sleep in the code under test costs no time.
uint32_t NoSleep(uint32_t) { return 0; }

// An ffmpeg-made JPEG served as the camera's snapshot.
std::vector<uint8_t> &JpegBytes() {
    // Made once per process: the first call runs ffmpeg and later calls reuse the bytes. A failed
    // ffmpeg leaves them empty, which SetUp's assertion reports before any test runs.
    static std::vector<uint8_t> bytes = [] {
        const std::string path = MedtTempDir() + "/cbsv_pic.jpg";
        CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " + path + " 2>&1");
        return CosReadFile<std::vector<uint8_t>>(path);
    }();
    return bytes;
}
// Ignores the camera arguments and hands out a pointer into the static vector, which lives for the
// whole process; it reports -1 only when no JPEG could be made.
int32_t RealJpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = JpegBytes().data();
    *len = static_cast<uint32_t>(JpegBytes().size());
    return *len > 0 ? 0 : -1;
}

std::string Checker() { return std::string(MERD_TESTS_DIR) + "/merd_data_check.py"; }

}  // namespace

class CbsvTest : public EngineTest {
protected:
    // The conf and cache folders exist and the work and cache paths are set before Mecf_Init and
    // Cbsv_Init. Interval mode with 2 s is the default each test starts from, and RunTo(2000)
    // fills the caches with two seconds of frames before any pass.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_FALSE(JpegBytes().empty());
        Medt_Set_JpegFun(&RealJpeg);
        ASSERT_EQ(Cos_SetWorkPath(dir_.Sub("conf").c_str()), 0u);
        ASSERT_EQ(Cos_DirMake(dir_.Sub("conf").c_str(), EN_COS_FILE_PERM_USR), 0u);
        cache_ = dir_.Sub("cache");
        ASSERT_EQ(Cos_DirMake(cache_.c_str(), EN_COS_FILE_PERM_USR), 0u);
        ASSERT_EQ(Cos_SetCachePath(cache_.c_str()), 0u);
        ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), 0u);
        ASSERT_EQ(Mecf_ParamSet_CamCount(1), 0u);
        ASSERT_EQ(Mecf_ParamSet_StorageMode(2), 0u);
        ASSERT_EQ(Cbsv_Init(), 0u);
        Cbsv_Cfg_SetCloudFlag(MECF_KEYID_OWNER, 1);
        Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, EN_CBSV_MODE_INTERVAL, 2);
        RunTo(2000);
    }
    void TearDown() override {
        // Undone in reverse order of SetUp: tasks closed before the module is destroyed, the paths
        // cleared last.
        Cbsv_CloseAllTasks();
        Cbsv_Destroy();
        Mecf_Destroy();
        Cos_SetCachePath(nullptr);
        Cos_SetWorkPath(nullptr);
        EngineTest::TearDown();
    }
    // One pass at the fake clock's now, frames fed up to it first.
    void PassAt(uint32_t i) {
        // Frames are fed 80 ms past the pass's second. Example: two seconds after start_ this
        // feeds up to 2080 ms, so the frame stamped 2000 is in the cache when the pass runs.
        // Callers cycle i through 1..CBSV_PARA_PASSES.
        RunTo(static_cast<uint32_t>((MerdNow().load() - start_) * 1000) + 80);
        Cbsv_TaskMgrPass(i, MerdNow().load());
    }
    stru_CBSV_TASK_STATE State(uint32_t cam = 0) {
        stru_CBSV_TASK_STATE st{};
        // A failed query marks the test failed but still returns the zeroed state.
        EXPECT_EQ(Cbsv_GetTaskState(cam, &st), 0u);
        return st;
    }
    std::string CamDir(const std::string &day, uint32_t cam = 0) {
        return cache_ + "/shortvideo/" + day + "/" + std::to_string(cam);
    }
    // A finished data file of whole frames with the stamps, made by the store's writer.
    void MakeData(const std::string &path, const std::vector<uint32_t> &stamps) {
        struct_MEDT_AV_DES des{};
        des.stVideoDes = {MEDT_VIDEO_H264, 320, 240};
        const uint32_t w = Merd_Data_OpenWriter(&des);
        ASSERT_NE(w, 0u);
        for (uint32_t s : stamps) {
            const MedtFrame &f = frames_[0];
            ASSERT_GE(Merd_Data_WriteFileByWholeFrame(w, path.c_str(), 1, f.data.data(),
                                                      static_cast<uint32_t>(f.data.size()), 1, s, 0),
                      0);
        }
        ASSERT_EQ(Merd_Data_CloseWriter(w), 0);
    }
    // The file passes the checker and its video decodes; the stamps of its
    // video frames as the store's reader gives them, and whether all are key.
    std::vector<uint32_t> Stamps(const std::string &path, bool *allKey) {
        // Reuses the same frames.json and v.h264 on each call, overwriting them. The checker must
        // pass and ffmpeg must print nothing when decoding the extracted video; allKey is true
        // when the frame list has no "key": 0 entry. Only frames of kind 1 are returned, by their
        // low stamp.
        const std::string json = dir_.Sub("frames.json"), h264 = dir_.Sub("v.h264");
        CosToolResult r = CosRunTool(CosPython() + " " + Checker() + " " + path + " --video " + h264 + " --frames " +
                                     json + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(CosRunTool("ffmpeg -v error -f h264 -i " + h264 + " -f null - 2>&1").out, "") << path;
        *allKey = CosReadFile<std::string>(json).find("\"key\": 0") == std::string::npos;
        std::vector<uint32_t> out;
        const uint32_t reader = Merd_OpenDataReader(path.c_str(), 1);
        EXPECT_NE(reader, 0u);
        if (reader == 0) return out;
        std::vector<MerdReadFrame> frames;
        MerdReadAll(reader, frames, 10);
        Merd_CloseDataReader(reader);
        for (const MerdReadFrame &f : frames)
            if (f.kind == 1) out.push_back(f.low);
        return out;
    }
    std::string cache_;
    // Both slots are replaced for the fixture's lifetime: sleeps return at once and the tick is
    // g_tick.
    CosSlot<uint32_t (*)(uint32_t)> sleep_{Cos_GetThreadFuns().pfunSleep, &NoSleep};
    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &FakeTick};
};

// Four passes 2 s apart in 2 s interval mode each write one frame, 40 ms apart in stamp. The files
// must carry 0600 and their folder 0700.
TEST_F(CbsvTest, IntervalModeWritesFramesAndTheDayPicture) {
    for (uint32_t n = 0; n < 4; n++) {
        PassAt(n % CBSV_PARA_PASSES + 1);
        MerdNow() += 2;
    }
    // The stamp the next frame would get: four frames at 0, 40, 80 and 120.
    EXPECT_EQ(State().uiFrameStamp, 160u);
    // Closing the tasks finishes the data file before it is read back.
    Cbsv_CloseAllTasks();
    const std::string dir = CamDir("20240603");
    const std::string data = dir + "/1.data", jpg = dir + "/1.jpg";
    ASSERT_TRUE(Cos_FileIsExist(data.c_str()));
    ASSERT_TRUE(Cos_FileIsExist(jpg.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(CosRunTool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + jpg + " 2>&1").out,
              "mjpeg");
    EXPECT_EQ(CosRunTool("ffmpeg -v error -i " + jpg + " -f null - 2>&1").out, "");
    bool key = false;
    EXPECT_EQ(Stamps(data, &key), (std::vector<uint32_t>{0, 40, 80, 120}));
    EXPECT_TRUE(key);
}

// Mode 0 with count 0 runs interval mode at 20 s: for 19 one-second passes the last check stays at
// t0, and at the 20th it moves to t0 + 20.
TEST_F(CbsvTest, EnableWithModeZeroRunsTheIntervalModeAt20s) {
    Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, 0, 0);
    PassAt(1);
    const int64_t t0 = State().llLastTime;
    for (uint32_t s = 1; s <= 20; s++) {
        MerdNow() += 1;
        PassAt(s % CBSV_PARA_PASSES + 1);
        EXPECT_EQ(State().llLastTime, s < 20 ? t0 : t0 + 20) << s;
    }
}

TEST_F(CbsvTest, NumberingContinuesAfterTheHighestKeptFile) {
    struct Case {
        const char *name;
        bool cut;  // 7.data lost its end (a killed writer)
    };
    for (const Case &c : {Case{"finished", false}, Case{"cut mid-packet", true}}) {
        SCOPED_TRACE(c.name);
        Cbsv_CloseAllTasks();
        MerdNow() += 2;  // a new key frame in the cache
        const std::string dir = CamDir("20240603");
        // Each case starts from an empty folder, so the first case's 8.data cannot affect the
        // second.
        Cos_DirRecurRmv(dir.c_str());
        ASSERT_EQ(CosRunTool("mkdir -p " + dir).status, 0);
        MakeData(dir + "/1.data", {0, 40});
        MakeData(dir + "/2.data", {0});
        MakeData(dir + "/7.data", {0, 40, 80, 400});
        if (c.cut) {
            struct stat st {};
            ASSERT_EQ(stat((dir + "/7.data").c_str(), &st), 0);
            // Cut into the trailer, the index and the last packet.
            ASSERT_EQ(truncate((dir + "/7.data").c_str(), st.st_size - 32 - 12 - 30), 0);
        }
        // Names that are not "<n>.data" must neither raise the number nor be touched.
        std::ofstream(dir + "/x.data") << "x";
        std::ofstream(dir + "/7.data.bak") << "b";
        PassAt(1);
        stru_CBSV_TASK_STATE st = State();
        // 8 follows the highest kept number, 7, not the count of files or the gap after 2.
        EXPECT_EQ(st.uiFileNum, 8u);
        EXPECT_EQ(std::string(st.aucPath), dir + "/8.data");
        // Continues after 7.data's last frame (repaired first when cut); one
        // frame written in this pass.
        uint32_t low = 0, high = 0;
        ASSERT_EQ(Merd_GetFileLastTime((dir + "/7.data").c_str(), &low, &high), 0u);
        if (!c.cut) {
            EXPECT_EQ(low, 400u);
        }
        // The next stamp follows 7.data's last frame, plus one frame written in this pass.
        // Example: finished file, low 400, gives 400 + 40 + 40 = 480.
        EXPECT_EQ(st.uiFrameStamp, low + 40u + 40u);
        for (const char *n : {"1.data", "2.data", "7.data", "x.data", "7.data.bak"})
            EXPECT_TRUE(Cos_FileIsExist((dir + "/" + n).c_str())) << n;
        EXPECT_EQ(CosRunTool(CosPython() + " " + Checker() + " " + dir + "/7.data 2>&1").status, 0);
    }
}

// A 3.data the store cannot read is renamed 3.data.bad and the new file becomes 4. After closing,
// the next file is 5: 3 stays taken even with no 3.data left.
TEST_F(CbsvTest, AnUnreadablePreviousFileIsKeptAsBadAndItsNumberStaysTaken) {
    Cbsv_CloseAllTasks();
    const std::string dir = CamDir("20240603");
    ASSERT_EQ(CosRunTool("mkdir -p " + dir).status, 0);
    std::ofstream(dir + "/3.data") << "not a data file";
    PassAt(1);
    EXPECT_EQ(State().uiFileNum, 4u);
    EXPECT_EQ(State().uiFrameStamp, 40u);  // started at 0, one frame written
    EXPECT_TRUE(Cos_FileIsExist((dir + "/3.data.bad").c_str()));
    Cbsv_CloseAllTasks();
    PassAt(1);
    EXPECT_EQ(State().uiFileNum, 5u);
}

// Starts at 23:59:50; the passes at +0 and +2 s write stamps 0 and 40. The +20 s step lands at
// 00:00:12 of the next day, which must open that day's folder with 1.data, a fresh stamp and a new
// 1.jpg, leaving the old day's file with its two frames.
TEST_F(CbsvTest, MidnightStartsANewDayFolderFile1AndPicture) {
    struct Case {
        int64_t before;
        const char *oldDay;
        const char *newDay;
    };
    for (const Case &c : {Case{MerdLocal(2024, 10, 26, 23, 59, 50), "20241026", "20241027"},
                          Case{MerdLocal(2024, 3, 30, 23, 59, 50), "20240330", "20240331"}}) {
        SCOPED_TRACE(c.newDay);
        Cbsv_CloseAllTasks();
        RestartAt(c.before);
        RunTo(2000);
        PassAt(1);
        MerdNow() += 2;
        PassAt(2);
        EXPECT_EQ(State().uiFrameStamp, 80u);
        MerdNow() += 20;  // past midnight
        PassAt(1);
        stru_CBSV_TASK_STATE st = State();
        EXPECT_EQ(std::string(st.aucPath), CamDir(c.newDay) + "/1.data");
        EXPECT_EQ(st.uiFrameStamp, 40u);
        EXPECT_TRUE(Cos_FileIsExist((CamDir(c.newDay) + "/1.jpg").c_str()));
        bool key = false;
        EXPECT_EQ(Stamps(CamDir(c.oldDay) + "/1.data", &key), (std::vector<uint32_t>{0, 40}));
    }
}

// Under steady level-20 motion the check gaps must run five each of 1, 2, 3, 4, 6 and 9 s and then
// 10 s. Those 31 gaps span 135 s, which fits in 150 one-second passes.
TEST_F(CbsvTest, MotionChecksSlowDownUnderSteadyMotion) {
    Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, EN_CBSV_MODE_MOTION, 0);
    ASSERT_EQ(Memd_SetDetectResult(0, 0, MEMD_STATUS_MARK, 20), 0u);
    std::vector<int64_t> checks;
    for (uint32_t p = 0; p < 150; p++) {
        PassAt(p % CBSV_PARA_PASSES + 1);
        const int64_t last = State().llLastTime;
        if (checks.empty() || checks.back() != last) checks.push_back(last);
        MerdNow() += 1;
    }
    std::vector<int64_t> gaps;
    for (size_t n = 1; n < checks.size(); n++) gaps.push_back(checks[n] - checks[n - 1]);
    std::vector<int64_t> want;
    for (int64_t g : {1, 2, 3, 4, 6, 9}) want.insert(want.end(), 5, g);
    ASSERT_GE(gaps.size(), want.size() + 1);
    EXPECT_EQ(std::vector<int64_t>(gaps.begin(), gaps.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(gaps[want.size()], 10);
}

// Per case: a level-40 check starts a burst of 10 frames that the following checks do not restart;
// level 20 takes one frame per check; level 3 takes one per 11 checks, so 22 checks give 2; level
// 101 takes none.
TEST_F(CbsvTest, MotionLevelsChooseTheBursts) {
    // Each step: the level the checks see, the passes run, seconds and
    // milliseconds of tick between passes; the frames the task takes.
    struct Step {
        uint32_t level;
        uint32_t passes;
        uint32_t sec;
        uint32_t tickMs;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        uint32_t saves;
    };
    Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, EN_CBSV_MODE_MOTION, 0);
    const std::vector<Case> cases = {
        // One check at 40, then checks that start no burst: 10 frames, one per 200 ms.
        {"level 40", {{40, 1, 0, 0}, {101, 12, 0, 200}}, 10},
        {"level 20 per check", {{20, 4, 1, 0}}, 4},
        {"level 3: one per 11 checks", {{3, 22, 2, 0}}, 2},
        {"level 101 none", {{101, 12, 2, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Closing the tasks lets each case count its saves from zero, which the exact totals at
        // the end depend on.
        Cbsv_CloseAllTasks();
        uint32_t i = 0;
        uint32_t prev = 0;
        for (const Step &s : c.steps) {
            ASSERT_EQ(Memd_SetDetectResult(0, 0, MEMD_STATUS_MARK, s.level), 0u);
            for (uint32_t n = 0; n < s.passes; n++) {
                MerdNow() += s.sec;
                g_tick += s.tickMs;
                PassAt(i++ % CBSV_PARA_PASSES + 1);
                const uint32_t tries = State().uiSaveTries;
                // Only steps that advance the tick by 200 ms limit a pass to one new frame; with 0
                // s steps the clock gives the burst no time.
                if (s.tickMs > 0) {
                    EXPECT_LE(tries - prev, 1u);  // a burst takes one frame per 200 ms
                }
                prev = tries;
            }
        }
        EXPECT_EQ(State().uiSaveTries, c.saves);
        // Every case must end with its burst used up, not just with the expected save count.
        EXPECT_EQ(State().uiBurstLeft, 0u);
    }
}
