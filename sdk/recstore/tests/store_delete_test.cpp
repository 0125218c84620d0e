// Deletion by time and by sign, and space reclaim, over trees built with
// the store's own index and event functions (the test thread is the one
// writer while the loop is held); the queued calls are carried out by
// passes run here. Files are checked on disk and through the python reader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "merd_cfg.h"
#include "merd_store_util.h"

namespace {

class DeleteTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    }
    // The decoded tree's line for a file (python reader).
    std::string Tree() {
        CosToolResult r = MerdTree("decode", root_);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    // Valid flag of a day in the channel index, -1 when absent.
    int ChannelValid(uint32_t cam, const std::string &day) {
        std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(root_ + "/" + std::to_string(cam) + "/record.cfg");
        int v = -1;
        for (size_t off = 16; off + 20 <= f.size(); off += 20)
            if (std::string(reinterpret_cast<char *>(f.data() + off)) == day) v = f[off + 12];
        return v;
    }
    // Valid flag and keep flag of a data file's day entry.
    std::pair<int, uint32_t> Entry(const std::string &data) {
        uint32_t day = 0, num = 0;
        Parse(data, &day, &num);
        std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(Dir(data) + "/record.cfg");
        for (size_t off = 16; off + 32 <= f.size(); off += 32) {
            stru_MERD_DATE_ENTRY e;
            memcpy(&e, f.data() + off, 32);
            if (e.uiFileNum == num) return {static_cast<int>(e.uiValid), e.uiKeep};
        }
        return {-1, 0};
    }
    // Valid flag of a record in an event file, -1 when absent.
    static int RecValid(const std::string &data, uint64_t eid, uint32_t startFlag) {
        const std::string ev = data.substr(0, data.size() - 4) + "event";
        std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(ev);
        for (size_t off = 16; off + 96 <= f.size(); off += 96) {
            stru_MERD_EVENT e;
            memcpy(&e, f.data() + off, 96);
            if (e.ullEventId == eid && e.uiStartFlag == startFlag) return static_cast<int>(e.uiValid);
        }
        return -1;
    }
    uint32_t DelTime(uint32_t cam, uint32_t sign, int64_t from, int64_t to) {
        EXPECT_EQ(Merd_DelTimeEx(cam, sign, from, to, 77, &OnDone), 0u);
        Pass();
        EXPECT_EQ(done_.size(), 1u);
        const uint32_t failed = done_.empty() ? 9 : done_[0].second;
        done_.clear();
        return failed;
    }
    static void OnDone(uint32_t value, uint32_t failed) { done_.emplace_back(value, failed); }
    static inline std::vector<std::pair<uint32_t, uint32_t>> done_;
    int64_t now_ = MerdLocal(2024, 11, 5, 12, 0, 0);
};

TEST_F(DeleteTest, WholeDaysOnlyThoseInRange) {
    MerdNow() = now_;
    struct Date {
        int y, m, d;
    } days[] = {{2024, 10, 26}, {2024, 10, 27}, {2024, 10, 28}};
    std::vector<std::string> files;
    for (const Date &d : days) {
        files.push_back(File(0, MerdLocal(d.y, d.m, d.d, 0, 30), MerdLocal(d.y, d.m, d.d, 1, 0), {}));
        files.push_back(File(0, MerdLocal(d.y, d.m, d.d, 22, 0), MerdLocal(d.y, d.m, d.d, 23, 30), {}));
    }
    // 2024-10-27 has 25 hours: its own 00:00:00 to 23:59:59, nothing else.
    EXPECT_EQ(DelTime(0, UINT32_MAX, MerdLocal(2024, 10, 27), MerdLocal(2024, 10, 27, 23, 59, 59)), 0u);
    EXPECT_FALSE(Exists(Day(0, "20241027")));
    EXPECT_EQ(ChannelValid(0, "20241027"), 0);
    EXPECT_EQ(ChannelValid(0, "20241026"), 1);
    EXPECT_EQ(ChannelValid(0, "20241028"), 1);
    for (size_t i : {0u, 1u, 4u, 5u}) EXPECT_TRUE(Exists(files[i])) << files[i];
    Tree();
}

TEST_F(DeleteTest, PartOfFirstDayAndWholeLaterDays) {
    MerdNow() = now_;
    const std::string early = File(0, MerdLocal(2024, 6, 1, 8, 0), MerdLocal(2024, 6, 1, 9, 0), {});
    const std::string straddle = File(0, MerdLocal(2024, 6, 1, 9, 30), MerdLocal(2024, 6, 1, 10, 30), {});
    const std::string in1 = File(0, MerdLocal(2024, 6, 1, 11, 0), MerdLocal(2024, 6, 1, 12, 0), {{9, 1, 1, 2}});
    const std::string in2 = File(0, MerdLocal(2024, 6, 1, 13, 0), MerdLocal(2024, 6, 1, 14, 0), {});
    const std::string day2 = File(0, MerdLocal(2024, 6, 2, 13, 0), MerdLocal(2024, 6, 2, 14, 0), {});
    const std::string day3 = File(0, MerdLocal(2024, 6, 3, 13, 0), MerdLocal(2024, 6, 3, 14, 0), {});
    const std::string day4 = File(0, MerdLocal(2024, 6, 4, 13, 0), MerdLocal(2024, 6, 4, 14, 0), {});
    // One file on its day: also a part of a day with one entry is deleted.
    const std::string single = File(1, MerdLocal(2024, 6, 1, 11, 0), MerdLocal(2024, 6, 1, 12, 0), {});
    EXPECT_EQ(DelTime(0, UINT32_MAX, MerdLocal(2024, 6, 1, 10, 0), MerdLocal(2024, 6, 3, 23, 59, 59)), 0u);
    EXPECT_TRUE(Exists(early));
    EXPECT_TRUE(Exists(straddle));
    EXPECT_EQ(Entry(straddle).first, 1);
    for (const std::string &f : {in1, in2}) {
        EXPECT_FALSE(Exists(f)) << f;
        EXPECT_FALSE(Exists(f.substr(0, f.size() - 4) + "event")) << f;
        EXPECT_EQ(Entry(f).first, 0) << f;
    }
    EXPECT_FALSE(Exists(Dir(in1) + "/9.jpg"));
    EXPECT_FALSE(Exists(Day(0, "20240602")));
    EXPECT_FALSE(Exists(Day(0, "20240603")));
    EXPECT_TRUE(Exists(day4));
    EXPECT_EQ(ChannelValid(0, "20240601"), 1);
    EXPECT_EQ(ChannelValid(0, "20240602"), 0);
    EXPECT_EQ(ChannelValid(0, "20240604"), 1);
    EXPECT_EQ(DelTime(1, UINT32_MAX, MerdLocal(2024, 6, 1, 10, 0), MerdLocal(2024, 6, 1, 12, 30)), 0u);
    EXPECT_FALSE(Exists(single));
    EXPECT_EQ(Entry(single).first, 0);
    Tree();
}

TEST_F(DeleteTest, BySign) {
    MerdNow() = now_;
    const uint64_t timing = 101, slice = 102, alarm = 103, custom = 104, alarmOnly = 105;
    const std::string mixed = File(0, MerdLocal(2024, 6, 1, 8, 0), MerdLocal(2024, 6, 1, 9, 0),
                                   {{timing, 1, 1, 0}, {slice, 0, 2, 1}, {alarm, 1, 1, 2}, {alarm, 0, 1, 2},
                                    {custom, 1, 1, 8}, {custom, 0, 1, 8}, {timing, 0, 1, 0}});
    const std::string alarms = File(0, MerdLocal(2024, 6, 1, 10, 0), MerdLocal(2024, 6, 1, 11, 0),
                                    {{alarmOnly, 1, 1, 2}, {alarmOnly, 0, 1, 2}});
    // Whole day, sign 2: alarms go; timing sessions, slices, customs and the
    // default records stay; a file left without events goes with its entry.
    EXPECT_EQ(DelTime(0, 2, MerdLocal(2024, 6, 1), MerdLocal(2024, 6, 1, 23, 59, 59)), 0u);
    EXPECT_EQ(RecValid(mixed, alarm, 1), 0);
    EXPECT_EQ(RecValid(mixed, timing, 1), 1);
    EXPECT_EQ(RecValid(mixed, slice, 0), 1);
    EXPECT_EQ(RecValid(mixed, custom, 1), 1);
    EXPECT_EQ(RecValid(mixed, 0, 1), 1);
    EXPECT_FALSE(Exists(Dir(mixed) + "/" + std::to_string(alarm) + ".jpg"));
    EXPECT_TRUE(Exists(Dir(mixed) + "/" + std::to_string(timing) + ".jpg"));
    EXPECT_FALSE(Exists(alarms));
    EXPECT_EQ(Entry(alarms).first, 0);
    EXPECT_EQ(ChannelValid(0, "20240601"), 1);
    // Part of the day, sign 1: the timing session and its slice go.
    EXPECT_EQ(DelTime(0, 1, MerdLocal(2024, 6, 1, 7, 0), MerdLocal(2024, 6, 1, 12, 0)), 0u);
    EXPECT_EQ(RecValid(mixed, timing, 1), 0);
    EXPECT_EQ(RecValid(mixed, slice, 0), 0);
    EXPECT_EQ(RecValid(mixed, custom, 1), 1);
    EXPECT_TRUE(Exists(mixed));
    // Sign 8 takes the last events: the file goes.
    EXPECT_EQ(DelTime(0, 8, MerdLocal(2024, 6, 1, 7, 0), MerdLocal(2024, 6, 1, 12, 0)), 0u);
    EXPECT_FALSE(Exists(mixed));
    EXPECT_EQ(Entry(mixed).first, 0);
    Tree();
}

TEST_F(DeleteTest, FilesInUseStay) {
    MerdNow() = now_;
    const std::string a = File(0, MerdLocal(2024, 6, 1, 8, 0), MerdLocal(2024, 6, 1, 9, 0), {});
    const std::string b = File(0, MerdLocal(2024, 6, 1, 10, 0), MerdLocal(2024, 6, 1, 11, 0), {});
    const uint32_t reader = Merd_OpenDataReader(a.c_str(), 0);
    ASSERT_NE(reader, 0u);
    EXPECT_EQ(DelTime(0, UINT32_MAX, MerdLocal(2024, 6, 1), MerdLocal(2024, 6, 1, 23, 59, 59)), 0u);
    EXPECT_TRUE(log_.Has("File:" + a + " In Using"));
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(Entry(a).first, 1);
    EXPECT_FALSE(Exists(b));
    EXPECT_EQ(Entry(b).first, 0);
    EXPECT_EQ(ChannelValid(0, "20240601"), 1);
    Merd_CloseDataReader(reader);
    Tree();
}

TEST_F(DeleteTest, FileBeingRecordedStays) {
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
    Feed(5000);
    const std::string data = Day(0, "20240603") + "/0.data";
    ASSERT_TRUE(Exists(data));
    ASSERT_EQ(Merd_DelTimeEx(0, UINT32_MAX, MerdLocal(2024, 6, 3), MerdLocal(2024, 6, 3, 23, 59, 59), 5, &OnDone),
              0u);
    Feed(6000);
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0], std::make_pair(5u, 0u));
    done_.clear();
    EXPECT_TRUE(log_.Has("File:" + data + " In Using"));
    EXPECT_TRUE(Exists(data));
    Feed(8000);
    ASSERT_EQ(Merd_Stop(), 0u);
    EXPECT_EQ(MerdCheckFile(data).status, 0);
}

TEST_F(DeleteTest, MissingCameraReportsFailureOnce) {
    MerdNow() = now_;
    EXPECT_EQ(DelTime(2, UINT32_MAX, MerdLocal(2024, 6, 1), MerdLocal(2024, 6, 2)), 1u);
    EXPECT_EQ(Merd_DelTimeEx(5, UINT32_MAX, 0, 100, 1, &OnDone), 1u);
}

// Space reclaim over three cameras: oldest days first, in date order, a
// protected event's file and today's directory kept; the bytes returned are what
// left the disk.
TEST_F(DeleteTest, ReclaimOldestDays) {
    MerdNow() = now_;
    const std::string c0a = File(0, MerdLocal(2024, 6, 1, 8, 0), MerdLocal(2024, 6, 1, 9, 0), {});
    const std::string c1 = File(1, MerdLocal(2024, 6, 2, 8, 0), MerdLocal(2024, 6, 2, 9, 0), {});
    const std::string keep = File(0, MerdLocal(2024, 6, 3, 8, 0), MerdLocal(2024, 6, 3, 9, 0),
                                  {{7, 1, 1, 2, 1}, {7, 0, 1, 2, 1}});
    const std::string drop = File(0, MerdLocal(2024, 6, 3, 10, 0), MerdLocal(2024, 6, 3, 11, 0), {});
    const std::string c2 = File(2, MerdLocal(2024, 6, 4, 8, 0), MerdLocal(2024, 6, 4, 9, 0), {});
    const std::string today = File(2, MerdLocal(2024, 11, 5, 8, 0), MerdLocal(2024, 11, 5, 9, 0), {});
    auto bytes = [&] {
        return std::stoull(
            CosRunTool("find " + root_ + " -type f -print0 | du -cb --files0-from=- | tail -1 | cut -f1").out);
    };
    const uint64_t before = bytes();
    Merd_MgrHold(false);
    const uint64_t freed = Merd_DelOldFile(UINT64_MAX / 2);
    EXPECT_EQ(freed, before - bytes());
    EXPECT_FALSE(Exists(Day(0, "20240601")));
    EXPECT_FALSE(Exists(Day(1, "20240602")));
    EXPECT_FALSE(Exists(Day(2, "20240604")));
    EXPECT_TRUE(Exists(keep));
    EXPECT_EQ(Entry(keep), std::make_pair(1, 2u));  // its two protected records
    EXPECT_FALSE(Exists(drop));
    EXPECT_EQ(Entry(drop).first, 0);
    // Today's files may go, its directory stays.
    EXPECT_TRUE(Exists(Dir(today)));
    EXPECT_EQ(ChannelValid(2, "20241105"), 1);
    EXPECT_EQ(ChannelValid(0, "20240601"), 0);
    EXPECT_EQ(ChannelValid(0, "20240603"), 1);
    std::vector<std::string> order;
    for (const std::string &l : log_.Lines())
        if (auto p = l.find("[DEL FILE]:WHOLE PATH:"); p != std::string::npos) order.push_back(l.substr(p + 22));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], Day(0, "20240601"));
    EXPECT_EQ(order[1], Day(1, "20240602"));
    EXPECT_EQ(order[2], Day(2, "20240604"));
    // Later passes pass over the kept entry at once; nothing more to free.
    EXPECT_EQ(Merd_DelOldFile(UINT64_MAX / 2), 0u);
    EXPECT_TRUE(Exists(keep));
    Tree();
}

}  // namespace
