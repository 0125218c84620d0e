// Playback lookups: event start and stop searched across files and days
// (2024-10-27 under Europe/Berlin), next and previous data files with their
// end flags, over trees built with the store's own index and event
// functions and over a real recording whose writer ended a 40 MiB data
// file; the data position of a time over a finished real recording.
#include <gtest/gtest.h>

#include <string>

#include "merd_store_util.h"

namespace {

class LookupTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    }
    static uint64_t Pos(uint32_t day, uint32_t num) { return uint64_t(day) << 32 | num; }
    const stru_CBRD_EVENT_INF *At(uint64_t pos, uint64_t eid = 1) {
        at_ = stru_CBRD_EVENT_INF{};
        at_.ullEventId = eid;
        at_.ullDataPos = pos;
        return &at_;
    }
    stru_CBRD_EVENT_INF at_{};
};

TEST_F(LookupTest, StopsNextAndPreviousFiles) {
    const int64_t now = MerdLocal(2024, 10, 28, 12, 0);
    MerdNow() = now;
    const uint64_t A = 11, B = 12, C = 13, D = 14, R = 15;
    File(0, MerdLocal(2024, 10, 26, 10, 0), MerdLocal(2024, 10, 26, 10, 59), {{A, 1, 1, 2}}, 4000, false);
    File(0, MerdLocal(2024, 10, 26, 11, 0), MerdLocal(2024, 10, 26, 11, 59), {{A, 0, 1, 2}, {B, 1, 1, 8}}, 4000,
         false);
    File(0, MerdLocal(2024, 10, 27, 0, 0), MerdLocal(2024, 10, 27, 0, 30), {{B, 0, 1, 8}});
    File(0, MerdLocal(2024, 10, 27, 10, 0), MerdLocal(2024, 10, 27, 11, 0), {{C, 1, 1, 2}, {D, 0, 2, 1}});
    File(0, MerdLocal(2024, 10, 28, 9, 0), MerdLocal(2024, 10, 28, 9, 30), {{R, 1, 1, 2}}, 4000, false);
    MerdNow() = now;
    struct Case {
        const char *what;
        uint64_t eid, pos;
        int64_t stop;  // epoch seconds, 0 running
    } cases[] = {
        {"stop in the next file", A, Pos(20241026, 0), MerdLocal(2024, 10, 26, 11, 0, 1)},
        {"stop in file 0 of the next day", B, Pos(20241026, 1), MerdLocal(2024, 10, 27, 0, 0, 1)},
        {"a default stop ends the search", C, Pos(20241027, 1), MerdLocal(2024, 10, 27, 11, 0)},
        {"running", R, Pos(20241028, 0), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stru_CBRD_EVENT_INF inf{};
        inf.uiCamId = 7;
        ASSERT_EQ(Merd_GetEventProperty(0, c.eid, c.pos, &inf), 0u);
        EXPECT_EQ(inf.ullEventId, c.eid);
        EXPECT_EQ(inf.ullDataPos, c.pos);
        EXPECT_EQ(inf.uiCamId, 7u);  // left as it was
        EXPECT_EQ(inf.uiStopTime, static_cast<uint32_t>(c.stop));
        EXPECT_EQ(inf.ullStopTs == 0, c.stop == 0);
        EXPECT_NE(inf.ullStartTs, 0u);
    }
    stru_CBRD_EVENT_INF inf{};
    EXPECT_EQ(Merd_GetEventProperty(0, 99, Pos(20241026, 0), &inf), 1u);
    EXPECT_EQ(Merd_GetEventProperty(2, A, Pos(20241026, 0), &inf), 1u);

    char path[MERD_PATH_LEN];
    uint32_t end = 9;
    stru_CBRD_EVENT_INF out{};
    ASSERT_EQ(Merd_GetNextData(0, At(Pos(20241026, 0)), path, &out, &end), 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(std::string(path), Day(0, "20241026") + "/1.data");
    EXPECT_EQ(out.ullDataPos, Pos(20241026, 1));
    ASSERT_EQ(Merd_GetNextData(0, At(Pos(20241026, 1)), path, &out, &end), 0u);
    EXPECT_EQ(std::string(path), Day(0, "20241027") + "/0.data");
    EXPECT_EQ(out.ullDataPos, Pos(20241027, 0));
    ASSERT_EQ(Merd_GetNextData(0, At(Pos(20241027, 0)), path, &out, &end), 0u);
    EXPECT_EQ(end, 1u);
    EXPECT_EQ(Merd_GetNextData(0, At(Pos(20241028, 0)), path, &out, &end), 1u);
    // Previous of file 0: the previous day's last entry.
    ASSERT_EQ(Merd_GetPreData(0, At(Pos(20241027, 0)), path, &out, &end), 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(std::string(path), Day(0, "20241026") + "/1.data");
    EXPECT_EQ(out.ullDataPos, Pos(20241026, 1));
    ASSERT_EQ(Merd_GetPreData(0, At(Pos(20241027, 1)), path, &out, &end), 0u);
    EXPECT_EQ(end, 1u);
    EXPECT_EQ(Merd_GetPreData(0, At(Pos(20241026, 0)), path, &out, &end), 1u);

    int32_t off = -5;
    ASSERT_EQ(Merd_GetData(0, At(Pos(20241026, 1), B), path, &off), 0u);
    EXPECT_EQ(std::string(path), Day(0, "20241026") + "/1.data");
    EXPECT_EQ(off, 0);
    ASSERT_EQ(Merd_GetEventPos(0, Pos(20241027, 1), path), 0u);
    EXPECT_STREQ(path, "record/0/20241027/1.event");

    ASSERT_EQ(Merd_Stop(), 0u);
    EXPECT_EQ(Merd_GetEventProperty(0, A, Pos(20241026, 0), &inf), 1u);
    EXPECT_TRUE(log_.Has("Module Not Start "));
}

// Marks the day folder's index entry of that file number deleted, as a
// deletion killed between marking and removing leaves it. Call with
// ASSERT_NO_FATAL_FAILURE.
void MarkDeleted(const std::string &dayDir, uint32_t num) {
    const std::string index = dayDir + "/record.cfg";
    std::vector<uint8_t> bytes = CosReadFile<std::vector<uint8_t>>(index);
    stru_MERD_DATE_ENTRY e;
    size_t at = 16;
    for (; at + sizeof(e) <= bytes.size(); at += sizeof(e)) {
        memcpy(&e, bytes.data() + at, sizeof(e));
        if (e.uiFileNum == num) break;
    }
    ASSERT_LE(at + sizeof(e), bytes.size());
    e.uiValid = 0;
    memcpy(bytes.data() + at, &e, sizeof(e));
    CosWriteFile(index, bytes);
}

// A day entry marked deleted while its files are still there (a deletion
// killed between marking and removing, or a newest entry the load dropped):
// the previous-file lookup stops at it, within a day and across days, and
// never hands out its file.
TEST_F(LookupTest, PreviousFileStopsAtADeletedEntry) {
    MerdNow() = MerdLocal(2024, 10, 28, 12, 0);
    File(0, MerdLocal(2024, 10, 26, 23, 0), MerdLocal(2024, 10, 26, 23, 59), {{21, 1, 1, 2}}, 4000, false);
    File(0, MerdLocal(2024, 10, 27, 0, 0), MerdLocal(2024, 10, 27, 10, 0), {}, 4000, false);
    File(0, MerdLocal(2024, 10, 27, 10, 0), MerdLocal(2024, 10, 27, 11, 0), {{21, 0, 1, 2}});
    struct Case {
        const char *what;
        const char *day;   // of the entry marked deleted (file 0)
        uint64_t from;
    } cases[] = {
        {"within a day", "20241027", Pos(20241027, 1)},
        {"across days", "20241026", Pos(20241027, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = Day(0, c.day) + "/0.data";
        char path[MERD_PATH_LEN];
        uint32_t end = 9;
        stru_CBRD_EVENT_INF out{};
        ASSERT_EQ(Merd_GetPreData(0, At(c.from), path, &out, &end), 0u);
        ASSERT_EQ(end, 0u);
        ASSERT_EQ(std::string(path), data);
        ASSERT_NO_FATAL_FAILURE(MarkDeleted(Day(0, c.day), 0));
        ASSERT_TRUE(Exists(data));
        path[0] = '\0';
        out = stru_CBRD_EVENT_INF{};
        EXPECT_EQ(Merd_GetPreData(0, At(c.from), path, &out, &end), 1u);
        EXPECT_NE(std::string(path), data);
        EXPECT_EQ(out.ullDataPos, 0u);
    }
}

// The mirror: the next-file lookup does not read on into a file whose day
// entry is marked deleted, within a day or into the next day.
TEST_F(LookupTest, NextFileStopsAtADeletedEntry) {
    MerdNow() = MerdLocal(2024, 10, 28, 12, 0);
    File(0, MerdLocal(2024, 10, 26, 23, 0), MerdLocal(2024, 10, 26, 23, 59), {{21, 1, 1, 2}}, 4000, false);
    File(0, MerdLocal(2024, 10, 27, 0, 0), MerdLocal(2024, 10, 27, 10, 0), {}, 4000, false);
    File(0, MerdLocal(2024, 10, 27, 10, 0), MerdLocal(2024, 10, 27, 11, 0), {{21, 0, 1, 2}});
    struct Case {
        const char *what;
        uint64_t from;
        const char *day;  // of the next file
        uint32_t num;
    } cases[] = {
        {"within a day", Pos(20241027, 0), "20241027", 1},
        {"across days", Pos(20241026, 0), "20241027", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = Day(0, c.day) + "/" + std::to_string(c.num) + ".data";
        char path[MERD_PATH_LEN];
        uint32_t end = 9;
        stru_CBRD_EVENT_INF out{};
        ASSERT_EQ(Merd_GetNextData(0, At(c.from), path, &out, &end), 0u);
        ASSERT_EQ(end, 0u);
        ASSERT_EQ(std::string(path), data);
        ASSERT_NO_FATAL_FAILURE(MarkDeleted(Day(0, c.day), c.num));
        ASSERT_TRUE(Exists(data));
        path[0] = '\0';
        out = stru_CBRD_EVENT_INF{};
        EXPECT_EQ(Merd_GetNextData(0, At(c.from), path, &out, &end), 1u);
        EXPECT_EQ(out.ullDataPos, 0u);
    }
}

// A torn last record: no next file for now, nothing repaired.
TEST_F(LookupTest, TornTailGivesNoNextFile) {
    MerdNow() = MerdLocal(2024, 10, 28, 12, 0);
    File(0, MerdLocal(2024, 10, 26, 10, 0), MerdLocal(2024, 10, 26, 10, 59), {{5, 1, 1, 2}}, 4000, false);
    File(0, MerdLocal(2024, 10, 26, 11, 0), MerdLocal(2024, 10, 26, 11, 59), {});
    const std::string ev = Day(0, "20241026") + "/0.event";
    { std::ofstream(ev, std::ios::app | std::ios::binary) << std::string(40, 'x'); }
    const std::string md5 = CosRunTool("md5sum " + ev).out;
    char path[MERD_PATH_LEN];
    uint32_t end = 0;
    stru_CBRD_EVENT_INF out{};
    EXPECT_EQ(Merd_GetNextData(0, At(Pos(20241026, 0)), path, &out, &end), 1u);
    EXPECT_EQ(CosRunTool("md5sum " + ev).out, md5);
}

TEST_F(LookupTest, DataByTimeOverARecording) {
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    Feed(20000);
    // A finished file: its key-frame index is in its trailer.
    ASSERT_EQ(Merd_Stop(), 0u);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    char path[MERD_PATH_LEN];
    int32_t off = -9;
    uint64_t pair[2] = {7, 7};
    ASSERT_EQ(Merd_GetDataByTime(0, static_cast<uint32_t>(start_ + 10), path, &off, pair), 0u);
    EXPECT_EQ(std::string(path), Day(0, "20240603") + "/0.data");
    EXPECT_GT(off, 0);
    EXPECT_EQ(pair[0], 0u);
    EXPECT_EQ(pair[1], uint64_t(20240603) << 32);
    // After the last key frame of the file: its last index entry.
    int32_t last = -9;
    ASSERT_EQ(Merd_GetDataByTime(0, static_cast<uint32_t>(start_ + 19), path, &last, pair), 0u);
    EXPECT_GE(last, off);
    int32_t after = -9;
    MerdNow() = start_ + 21;
    ASSERT_EQ(Merd_GetDataByTime(0, static_cast<uint32_t>(start_ + 21), path, &after, pair), 0u);
    EXPECT_EQ(after, last);
}

// A real recording across the manager's 40 MiB block end: frames padded
// with filler units (about 100 KiB each) fill data file 0 in seconds.
TEST_F(LookupTest, LookupsAcrossARealBlockEnd) {
    constexpr size_t kPad = 100 << 10;
    for (MedtFrame &f : frames_) {
        const uint8_t head[] = {0, 0, 0, 1, 0x0C};
        f.data.insert(f.data.end(), head, head + sizeof(head));
        f.data.insert(f.data.end(), kPad, 0xFF);
        f.data.push_back(0x80);
    }
    uint64_t eid = 0;
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, &eid, nullptr, &OnStatus), 0u);
    const std::string file1 = Day(0, "20240603") + "/1.data";
    uint32_t t = 1000;
    for (; t < 120000 && !Cos_FileIsExist(file1.c_str()); t += 1000) Feed(t);
    ASSERT_TRUE(Cos_FileIsExist(file1.c_str()));
    EXPECT_GT(CosReadFile<std::string>(Day(0, "20240603") + "/0.data").size(), size_t(40) << 20);
    const uint32_t switchAt = t;
    Feed(switchAt + 4000);
    ASSERT_EQ(Merd_Stop(), 0u);  // the session's stop and the default stop land in file 1
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);

    stru_CBRD_EVENT_INF inf{};
    ASSERT_EQ(Merd_GetEventProperty(0, eid, Pos(20240603, 0), &inf), 0u);
    EXPECT_GE(int64_t(inf.uiStopTime), start_ + switchAt / 1000 - 1);
    EXPECT_LE(int64_t(inf.uiStopTime), start_ + switchAt / 1000 + 5);
    EXPECT_NE(inf.ullStopTs, 0u);
    char path[MERD_PATH_LEN];
    uint32_t end = 9;
    stru_CBRD_EVENT_INF out{};
    ASSERT_EQ(Merd_GetNextData(0, At(Pos(20240603, 0), eid), path, &out, &end), 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(std::string(path), file1);
    ASSERT_EQ(Merd_GetNextData(0, At(Pos(20240603, 1), eid), path, &out, &end), 0u);
    EXPECT_EQ(end, 1u);  // after the default stop
    ASSERT_EQ(Merd_GetPreData(0, At(Pos(20240603, 1), eid), path, &out, &end), 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(std::string(path), Day(0, "20240603") + "/0.data");
    // Times in file 0 and in file 1, each at a key frame of its own file.
    int32_t off = -9;
    uint64_t pair[2] = {};
    ASSERT_EQ(Merd_GetDataByTime(0, static_cast<uint32_t>(start_ + switchAt / 1000 - 5), path, &off, pair), 0u);
    EXPECT_EQ(std::string(path), Day(0, "20240603") + "/0.data");
    EXPECT_GT(off, 0);
    EXPECT_EQ(pair[1], Pos(20240603, 0));
    ASSERT_EQ(Merd_GetDataByTime(0, static_cast<uint32_t>(start_ + switchAt / 1000 + 3), path, &off, pair), 0u);
    EXPECT_EQ(std::string(path), file1);
    EXPECT_GE(off, 0);
    EXPECT_EQ(pair[1], Pos(20240603, 1));
}

}  // namespace
