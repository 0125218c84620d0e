// The recording tree: the first record on an empty base, file numbers,
// lookups by time, torn tails, inserts, deletion by event id, the rebuild
// from the directories, the load of an unclosed event file, property
// changes, icons and the import of older clips, and the day steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cos_log_capture.h"
#include "merd_tree_util.h"

namespace {

class TreeFilesTest : public MerdTreeFixture {};

TEST_F(TreeFilesTest, FirstRecordCreatesTheTree) {
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    stru_MERD_EVENT e = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
    char data[MERD_PATH_LEN];
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &e, 1, data), 0u);
    const std::string day = Day(0, "20240506");
    EXPECT_EQ(std::string(data), day + "/0.data");
    EXPECT_EQ(e.ullPos, uint64_t(20240506) << 32);
    CosToolResult dec = MerdTree("decode", root_);
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_EQ(dec.out, "root 24 cams=[0]\n"
                       "chan 0 36 days=[('20240506', 1)]\n"
                       "day 0 20240506 48 files=[(0, " + std::to_string(t) + ", " + std::to_string(t + 1) + ", 1)]\n"
                       "event 0 20240506 0 112 [(0, 1, 0, " + std::to_string(t) + ")]");
    for (const std::string &d : {root_, root_ + "/0", day}) EXPECT_EQ(MerdMode(d), 0700u) << d;
    for (const std::string &f : {root_ + "/record.cfg", root_ + "/0/record.cfg", day + "/record.cfg", day + "/0.event"})
        EXPECT_EQ(MerdMode(f), 0600u) << f;

    // A second new-file request before data file 0 exists stays on file 0;
    // once it exists the next number is taken, past any number in use.
    stru_MERD_EVENT s = MerdEvent(1, 1, EN_MERD_EVENT_SESSION, t + 5);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &s, 1, data), 0u);
    EXPECT_EQ(std::string(data), day + "/0.data");
    CosWriteFile(day + "/0.data", std::vector<uint8_t>{1});
    CosWriteFile(day + "/1.event", std::vector<uint8_t>{1});  // left behind, not listed
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &s, 1, data), 0u);
    EXPECT_EQ(std::string(data), day + "/2.data");
    EXPECT_EQ(s.ullPos, uint64_t(20240506) << 32 | 2);
    stru_MERD_DATE_ENTRY last{};
    ASSERT_EQ(Merd_CfgDateGetInfo(0, 0, &last), 0u);
    EXPECT_EQ(last.uiFileNum, 2u);
    // The targeted stop rewrites that file's entry in its place.
    ASSERT_EQ(Merd_CfgDateSetStop(0, 20240506, 0, static_cast<uint32_t>(t + 50)), 0u);
    ASSERT_EQ(Merd_CfgDateGetInfo(0, static_cast<uint32_t>(t + 20), &last), 0u);
    EXPECT_EQ(last.uiFileNum, 0u);
    EXPECT_EQ(last.uiStopTime, t + 50);
    EXPECT_EQ(Merd_CfgDateSetStop(0, 20240506, 7, 1), 1u);
}

// A full disk while a new file is asked for: whether the event file or the
// day entry cannot be written, the day lists nothing new and no event file
// stays; once space is back the number left free is taken.
TEST_F(TreeFilesTest, FailedNewFileLeavesNoEntryAndItsNumberFree) {
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    char data[MERD_PATH_LEN];
    stru_MERD_EVENT def = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &def, 1, data), 0u);
    CosWriteFile(data, std::vector<uint8_t>{1});
    const std::string day = Day(0, "20240506");
    for (const char *full : {".event", "record.cfg"}) {
        SCOPED_TRACE(full);
        const std::string md5 = MerdTreeMd5(root_);
        {
            MerdFullDisk disk(true, full);
            for (int i = 0; i < 3; i++) {
                stru_MERD_EVENT blk = MerdEvent(1, 2, EN_MERD_EVENT_SESSION, t + 5);
                EXPECT_NE(Merd_CfgEventAdd(0, 0, &blk, 1, data), 0u);
            }
            EXPECT_GT(disk.Refused(), 0u);
        }
        EXPECT_EQ(MerdTreeMd5(root_), md5);
        EXPECT_EQ(CosRunTool("ls " + day + " | grep -v -x -e record.cfg -e 0.data -e 0.event").out, "");
    }
    stru_MERD_EVENT blk = MerdEvent(1, 2, EN_MERD_EVENT_SESSION, t + 5);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &blk, 1, data), 0u);
    EXPECT_EQ(std::string(data), day + "/1.data");
    CosToolResult dec = MerdTree("decode", root_);
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_NE(dec.out.find("day 0 20240506 80 files=[(0, "), std::string::npos) << dec.out;  // two entries
}

TEST_F(TreeFilesTest, ANewFileSpanCoversFramesOlderThanTheClock) {
    // The recording thread behind the camera: the file opens at second t
    // with a first frame of second t - 1.
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    stru_MERD_EVENT e = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t - 1, 600);
    e.uiTime = static_cast<uint32_t>(t);
    char data[MERD_PATH_LEN];
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &e, 1, data), 0u);
    stru_MERD_DATE_ENTRY last{};
    ASSERT_EQ(Merd_CfgDateGetInfo(0, 0, &last), 0u);
    EXPECT_EQ(last.uiStartTime, t - 1);
    EXPECT_EQ(last.uiStopTime, t + 1);
    ASSERT_EQ(Merd_CfgDateGetInfo(0, static_cast<uint32_t>(t - 1), &last), 0u);  // found by that second
    EXPECT_EQ(last.uiFileNum, 0u);
}

TEST_F(TreeFilesTest, DayLookupsByTime) {
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    const std::string day = Day(0, "20240506");
    char dayPath[MERD_PATH_LEN];
    ASSERT_EQ(Merd_GetDatePath(0, "20240506", dayPath, nullptr), 0u);
    const std::string index = day + "/record.cfg";
    // Entries: file 0 [t, t+100), file 1 deleted [t+100, t+200), file 2 [t+200, t+300).
    for (uint32_t n = 0; n < 3; n++) {
        stru_MERD_DATE_ENTRY e{0, n, uint32_t(t + 100 * n), uint32_t(t + 100 * n + 100), n != 1, 0, MERD_CFG_END};
        ASSERT_EQ(Merd_CfgDateAdd(0, "20240506", &e), 0u);
    }
    struct Case {
        int64_t at;
        uint32_t ret;
        uint32_t num;
    };
    const Case cases[] = {
        {t - 1, 1, 0},   {t, 0, 0},        {t + 99, 0, 0},
        {t + 100, 1, 0},  // in the deleted file's span: the next entry starts later
        {t + 200, 0, 2}, {t + 299, 0, 2}, {t + 5000, 0, 2},  // past the last entry: a running file
    };
    for (const Case &c : cases) {
        stru_MERD_DATE_ENTRY e{};
        EXPECT_EQ(Merd_CfgDateReadInfo(index.c_str(), uint32_t(c.at), &e), c.ret) << c.at - t;
        if (c.ret == 0) {
            EXPECT_EQ(e.uiFileNum, c.num) << c.at - t;
        }
    }
    stru_MERD_DATE_ENTRY e{};
    char out[MERD_PATH_LEN];
    EXPECT_EQ(Merd_CfgDateGetEventPosByTime(0, uint32_t(t + 250), out, &e), 0u);
    EXPECT_EQ(std::string(out), day);
    EXPECT_EQ(Merd_CfgDateGetEventPosByTime(0, uint32_t(t), nullptr, &e), 2u);

    // A torn tail: read-only lookups use the last whole entry and change
    // nothing; the repair cuts it.
    std::vector<uint8_t> bytes = CosReadFile<std::vector<uint8_t>>(index);
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    CosWriteFile(index, bytes);
    const std::string md5 = MerdMd5(index);
    ASSERT_EQ(Merd_CfgDateReadInfo(index.c_str(), 0, &e), 0u);
    EXPECT_EQ(e.uiFileNum, 2u);
    ASSERT_EQ(Merd_CfgDateReadInfo(index.c_str(), uint32_t(t + 250), &e), 0u);
    EXPECT_EQ(MerdMd5(index), md5);
    ASSERT_EQ(Merd_CfgDateRepair(index.c_str(), &e), 0u);
    EXPECT_EQ(e.uiFileNum, 2u);
    EXPECT_EQ(CosReadFile<std::vector<uint8_t>>(index).size(), 16u + 3 * 32);
    // 47 bytes hold no entry; 48 do.
    bytes = CosReadFile<std::vector<uint8_t>>(index);
    bytes.resize(47);
    CosWriteFile(index, bytes);
    CosLogCapture log;
    EXPECT_EQ(Merd_CfgDateGetInfo(0, uint32_t(t), &e), 1u);
    EXPECT_TRUE(log.Has("Size is:47"));
    bytes.resize(48, 0);
    bytes[44] = 0x20, bytes[45] = 0x20, bytes[46] = 0x0D, bytes[47] = 0x0A;
    CosWriteFile(index, bytes);
    EXPECT_EQ(Merd_CfgDateGetInfo(0, uint32_t(t), &e), 0u);
    // A failed read removes nothing.
    unlink(index.c_str());
    ASSERT_EQ(symlink("/nonexistent", index.c_str()), 0);
    EXPECT_EQ(Merd_CfgDateReadInfo(index.c_str(), 0, &e), 1u);
    struct stat st{};
    EXPECT_EQ(lstat(index.c_str(), &st), 0);
}

TEST_F(TreeFilesTest, EventInsertsDeletesAndLoad) {
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    char data[MERD_PATH_LEN];
    stru_MERD_EVENT def = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &def, 1, data), 0u);
    const uint64_t eid = uint64_t(t) << 32 | 5;
    stru_MERD_EVENT start = MerdEvent(eid, 1, EN_MERD_EVENT_SESSION, t + 10);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &start, 0, nullptr), 0u);
    const std::string day = Day(0, "20240506");
    const std::string ev0 = day + "/0.event";
    // A describe at the same time as the session start goes before it; a
    // later one is appended.
    stru_MERD_EVENT des = MerdEvent(uint64_t(t + 10) << 32 | 6, 0, EN_MERD_EVENT_DESCRIBE, t + 10);
    ASSERT_EQ(Merd_CfgDescribeAdd(0, uint32_t(t + 10), &des), 0u);
    stru_MERD_EVENT des2 = MerdEvent(uint64_t(t + 99) << 32 | 7, 0, EN_MERD_EVENT_DESCRIBE, t + 99);
    ASSERT_EQ(Merd_CfgDescribeAdd(0, uint32_t(t + 99), &des2), 0u);
    stru_MERD_EVENT wrongKind = start;
    EXPECT_EQ(Merd_CfgDescribeAdd(0, 0, &wrongKind), 1u);
    CosToolResult dec = MerdTree("decode", root_);
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_NE(dec.out.find("[(0, 1, 0, " + std::to_string(t) + "), (" + std::to_string(des.ullEventId) + ", 0, 2, " +
                           std::to_string(t + 10) + "), (" + std::to_string(eid) + ", 1, 1, " + std::to_string(t + 10) +
                           "), (" + std::to_string(des2.ullEventId) + ", 0, 2, " + std::to_string(t + 99) + ")]"),
              std::string::npos)
        << dec.out;

    // The session goes on in file 1 (continuation) and stops there.
    CosWriteFile(data, std::vector<uint8_t>{1});
    stru_MERD_EVENT cont = MerdEvent(eid, 2, EN_MERD_EVENT_SESSION, t + 200);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &cont, 1, data), 0u);
    stru_MERD_EVENT stop = MerdEvent(eid, 0, EN_MERD_EVENT_SESSION, t + 230);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &stop, 0, nullptr), 0u);
    // A property change finds the record by id without a position.
    stru_MERD_EVENT change{};
    change.ullEventId = eid;
    change.uiSignId = 8;
    change.uiProperty = 1;
    strcpy(change.aucName, "door");
    ASSERT_EQ(Merd_CfgEventSet(0, &change), 0u);
    stru_MERD_EVENT got{};
    ASSERT_EQ(Merd_CfgEventReadInfo(ev0.c_str(), eid, &got, nullptr), 0u);
    EXPECT_EQ(got.uiSignId, 8u);
    EXPECT_STREQ(got.aucName, "door");
    // Deleting the session marks its start and continuation, not its stop.
    ASSERT_EQ(Merd_CfgEventDelEid(0, eid, start.ullPos), 0u);
    ASSERT_EQ(Merd_CfgEventReadInfo(ev0.c_str(), eid, &got, nullptr), 0u);
    EXPECT_EQ(got.uiValid, 0u);
    const std::string ev1 = day + "/1.event";
    stru_MERD_EVENT recs[2];
    ASSERT_EQ(Merd_CfgEventReadFirstInfo(ev1.c_str(), &recs[0]), 0u);
    ASSERT_EQ(Merd_CfgEventReadLastInfo(ev1.c_str(), &recs[1]), 0u);
    EXPECT_EQ(recs[0].uiValid, 0u);
    EXPECT_EQ(recs[1].uiValid, 1u);
    const std::string md5 = MerdTreeMd5(root_);
    ASSERT_EQ(Merd_CfgEventDelEid(0, eid, start.ullPos), 0u);
    EXPECT_EQ(MerdTreeMd5(root_), md5);

    // Load: an event file whose last record is a default stop is left as it
    // is; one that ends open gets a default stop; a short one steps back.
    stru_MERD_DATE_ENTRY entry{};
    ASSERT_EQ(Merd_CfgDateGetLastInfo(day.c_str(), &entry), 0u);
    ASSERT_EQ(Merd_CfgLoadEvent(day.c_str(), &entry), 0u);
    EXPECT_EQ(entry.uiStopTime, t + 230);  // the stop record's own time: data file 1 holds no video
    ASSERT_EQ(Merd_CfgEventReadLastInfo(ev1.c_str(), &got), 0u);
    EXPECT_EQ(got.ullEventId, 0u);
    EXPECT_EQ(got.ullTs, stop.ullTs);
    // A default stop of its own kind, not a copy of the session's record
    // (which would read as a session stop of event 0).
    EXPECT_EQ(got.uiStartFlag, 0u);
    EXPECT_EQ(got.uiKind, EN_MERD_EVENT_DEFAULT);
    EXPECT_EQ(got.uiSignId, 0u);
    EXPECT_EQ(got.aucName[0], '\0');
    const std::string md5b = MerdMd5(ev1);
    ASSERT_EQ(Merd_CfgLoadEvent(day.c_str(), &entry), 0u);
    EXPECT_EQ(MerdMd5(ev1), md5b);
    std::vector<uint8_t> shortFile(111);
    CosWriteFile(day + "/2.event", shortFile);
    stru_MERD_DATE_ENTRY e2 = entry;
    e2.uiFileNum = 2;
    EXPECT_EQ(Merd_CfgLoadEvent(day.c_str(), &e2), 1u);
    EXPECT_EQ(e2.uiFileNum, 1u);
}

// A kill after a new file's day entry but before its data file (with or
// without its event file, also on the first file of a new day): after the
// load no lookup names the missing file, the recording before it is found,
// and the next recording lands in a listed file.
TEST_F(TreeFilesTest, LoadDropsAnEntryAKillLeftWithoutData) {
    struct Case {
        const char *name;
        bool newDay;
        bool keepEvent;
    };
    const Case cases[] = {{"before event", false, false}, {"before data", false, true},
                          {"new day before event", true, false}, {"new day before data", true, true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir_.Sub("k" + std::to_string(n++));
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(Merd_SetBasePath(base.c_str()), 0u);
        const std::string root = base + "/record";
        const int64_t t = MerdLocal(2024, 5, 6, 23, 59, 0);
        MerdNow() = t;
        char data[MERD_PATH_LEN];
        stru_MERD_EVENT def = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
        ASSERT_EQ(Merd_CfgEventAdd(0, 0, &def, 1, data), 0u);
        CosWriteFile(data, std::vector<uint8_t>{1});
        const std::string recorded = data;
        // The new file: its entry (and maybe its event file), no data.
        const int64_t t2 = c.newDay ? t + 65 : t + 20;
        MerdNow() = t2;
        stru_MERD_EVENT next = MerdEvent(0, 2, EN_MERD_EVENT_DEFAULT, t2);
        ASSERT_EQ(Merd_CfgEventAdd(0, 0, &next, 1, data), 0u);
        ASSERT_NE(recorded, data);
        char event[MERD_PATH_LEN];
        snprintf(event, sizeof(event), "%.*s.event", static_cast<int>(strlen(data) - 5), data);
        if (!c.keepEvent) {
            ASSERT_EQ(unlink(event), 0);
        }

        ASSERT_EQ(Merd_CfgChunkRoot(root.c_str()), 0u);
        ASSERT_EQ(Merd_CfgLoadRoot(root.c_str()), 0u);
        CosToolResult chk = MerdTree("crash", root);
        EXPECT_EQ(chk.status, 0) << chk.out;
        char dayPath[MERD_PATH_LEN];
        stru_MERD_DATE_ENTRY e{};
        const uint32_t found = Merd_CfgDateGetEventPosByTime(0, uint32_t(t2 + 5), dayPath, &e);
        if (c.newDay) {
            EXPECT_EQ(found, 1u);  // the new day holds nothing recorded
        } else {
            ASSERT_EQ(found, 0u);
            EXPECT_EQ(std::string(dayPath) + "/" + std::to_string(e.uiFileNum) + ".data", recorded);
        }
        // The load is done once: a second one changes nothing.
        const std::string md5 = MerdTreeMd5(root);
        ASSERT_EQ(Merd_CfgLoadRoot(root.c_str()), 0u);
        EXPECT_EQ(MerdTreeMd5(root), md5);

        // Recording again after the restart: a listed file with the record.
        const int64_t t3 = t2 + 30;
        MerdNow() = t3;
        stru_MERD_EVENT again = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t3);
        ASSERT_EQ(Merd_CfgEventAdd(0, 0, &again, 1, data), 0u);
        ASSERT_EQ(Merd_CfgDateGetEventPosByTime(0, uint32_t(t3), dayPath, &e), 0u);
        EXPECT_EQ(e.uiValid, 1u);
        EXPECT_EQ(e.uiFileNum, static_cast<uint32_t>(again.ullPos));
        EXPECT_EQ(std::string(dayPath) + "/" + std::to_string(e.uiFileNum) + ".data", std::string(data));
    }
}

// Temporaries that killed saves left (event inserts, icons, indexes) go at
// the store's start when their process is gone, whatever file they were
// for; a live process's and the files of the tree stay.
TEST_F(TreeFilesTest, StartRemovesStaleTemporaries) {
    const int64_t t = MerdLocal(2024, 5, 6, 10);
    MerdNow() = t;
    char data[MERD_PATH_LEN];
    stru_MERD_EVENT def = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &def, 1, data), 0u);
    CosWriteFile(data, std::vector<uint8_t>{1});
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        pause();
        _exit(0);
    }
    const std::string g = std::to_string(gone);
    const std::string day = Day(0, "20240506");
    const std::vector<std::string> stale = {day + "/0.event.tmp" + g + ".00000000000000aa",
                                            day + "/123.jpg.tmp" + g + ".00000000000000ab",
                                            root_ + "/0/record.cfg.tmp" + g + ".0c", root_ + "/record.cfg.tmp" + g};
    const std::string liveTmp = day + "/1.event.tmp" + std::to_string(live) + ".00000000000000dd";
    for (const auto &f : stale) CosWriteFile(f, std::vector<uint8_t>{1, 2});
    CosWriteFile(liveTmp, std::vector<uint8_t>{1, 2});
    MerdNow() = t + 60;
    ASSERT_EQ(Merd_Start(dir_.path().c_str()), 0u);
    ASSERT_EQ(Merd_Stop(), 0u);
    ASSERT_EQ(Merd_SetBasePath(dir_.path().c_str()), 0u);
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    for (const auto &f : stale) EXPECT_FALSE(Cos_FileIsExist(f.c_str())) << f;
    EXPECT_TRUE(Cos_FileIsExist(liveTmp.c_str()));
    EXPECT_TRUE(Cos_FileIsExist((day + "/0.event").c_str()));
    EXPECT_TRUE(Cos_FileIsExist(data));
}

TEST_F(TreeFilesTest, RebuildListsOnlyDayAndCameraDirectories) {
    MerdNow() = MerdLocal(2024, 1, 1, 12);
    char p[MERD_PATH_LEN];
    ASSERT_EQ(Merd_GetDatePath(0, "20240101", p, nullptr), 0u);
    ASSERT_EQ(Merd_GetDatePath(0, "20240102", p, nullptr), 0u);
    // Day 20240102 marked deleted; stray directories beside the days.
    stru_MERD_CHANNEL_ENTRY del{};
    memcpy(del.aucDate, "20240102", 8);
    del.uiEnd = MERD_CFG_END;
    ASSERT_EQ(Merd_CfgSetChannel((root_ + "/0").c_str(), &del, 56), 0u);
    for (const std::string &d : {root_ + "/0/2024011", root_ + "/0/abc", root_ + "/9", root_ + "/x"})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    CosLogCapture log;
    ASSERT_EQ(Merd_CfgChunkRoot(root_.c_str()), 0u);
    EXPECT_TRUE(log.Has("Doucment:abc Not Recog"));
    EXPECT_TRUE(log.Has("Doucment:9 Not Recog"));
    CosToolResult dec = MerdTree("decode", root_);
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_NE(dec.out.find("root 24 cams=[0]\nchan 0 56 days=[('20240101', 1), ('20240102', 1)]"), std::string::npos)
        << dec.out;
    EXPECT_EQ(MerdMode(root_ + "/record.cfg"), 0600u);
    // Without any camera directory the root index goes.
    ASSERT_EQ(system(("rm -rf " + root_ + "/0").c_str()), 0);
    ASSERT_EQ(Merd_CfgChunkRoot(root_.c_str()), 0u);
    EXPECT_FALSE(Cos_FileIsExist((root_ + "/record.cfg").c_str()));
    EXPECT_EQ(Merd_CfgLoadRoot(root_.c_str()), 0u);
}

TEST_F(TreeFilesTest, IconsClipsAndOlderImports) {
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    const std::string old = dir_.Sub("alarmvideo");
    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
    CosWriteFile(old + "/clip.mp4", std::vector<uint8_t>{1, 2});
    CosWriteFile(old + "/clip.jpg", std::vector<uint8_t>{3});
    ASSERT_EQ(Merd_CfgCompatible320(old.c_str(), "clip", 1, 0, 2, uint32_t(t), 7000), 0u);
    const uint64_t eid = uint64_t(t) << 32 | 2;
    stru_CBRD_EVENT_INF inf{};
    inf.ullEventId = eid;
    inf.ullDataPos = uint64_t(20240506) << 32;
    inf.uiCamId = 1;
    char path[MERD_PATH_LEN];
    ASSERT_EQ(Merd_GetMp4(&inf, path), 0u);
    EXPECT_EQ(std::string(path), Day(1, "20240506") + "/" + std::to_string(eid) + ".mp4");
    EXPECT_EQ(CosReadFile<std::vector<uint8_t>>(path), (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(Merd_GetIcon(&inf, path), 0u);
    EXPECT_EQ(CosReadFile<std::vector<uint8_t>>(path), (std::vector<uint8_t>{3}));
    // The same second and sign again: a new entry, the clip stays where it was.
    CosWriteFile(old + "/clip.mp4", std::vector<uint8_t>{9});
    ASSERT_EQ(Merd_CfgCompatible320(old.c_str(), "clip", 1, 0, 2, uint32_t(t), 7000), 0u);
    EXPECT_TRUE(Cos_FileIsExist((old + "/clip.mp4").c_str()));
    EXPECT_EQ(Merd_CfgCompatible320(old.c_str(), "../x", 1, 0, 2, uint32_t(t), 7000), 1u);
    CosToolResult dec = MerdTree("decode", root_);
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_NE(dec.out.find("day 1 20240506 80 files=[(0, " + std::to_string(t) + ", " + std::to_string(t + 1) +
                           ", 1), (1, " + std::to_string(t) + ", " + std::to_string(t + 7) + ", 1)]"),
              std::string::npos)
        << dec.out;
    // An icon is replaced whole.
    stru_MERD_EVENT e = MerdEvent(eid, 0, EN_MERD_EVENT_MP4, t);
    e.ullPos = inf.ullDataPos;
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    ASSERT_EQ(Merd_CfgEventSaveIcon(1, &e, jpeg, sizeof(jpeg)), 0u);
    ASSERT_EQ(Merd_GetIcon(&inf, path), 0u);
    EXPECT_EQ(CosReadFile<std::vector<uint8_t>>(path), std::vector<uint8_t>(jpeg, jpeg + 4));
    EXPECT_EQ(MerdMode(path), 0600u);
    inf.ullEventId = 0;
    EXPECT_EQ(Merd_GetIcon(&inf, path), 1u);
    inf.ullEventId = eid;
    inf.uiCamId = 5;
    EXPECT_EQ(Merd_GetIcon(&inf, path), 1u);
}

TEST_F(TreeFilesTest, MemoryOwnerAndTimestamps) {
    EXPECT_EQ(Merd_Malloc(64), nullptr);
    ASSERT_EQ(Merd_MemInit(), 0u);
    void *p = Merd_Malloc(64);
    ASSERT_NE(p, nullptr);
    Merd_Free(p);
    Merd_MemDeInit();
    EXPECT_EQ(Merd_Malloc(64), nullptr);
    const uint64_t a = Merd_MakeRdTs(1700000000, 5000);
    EXPECT_EQ(Merd_RdTsDiff(a, Merd_MakeRdTs(1700000000 + 86400, 5000)), 86400000u);
    EXPECT_EQ(Merd_RdTsDiff(a, Merd_MakeRdTs(1700000000, 4000)), 0u);
    EXPECT_EQ(Merd_RdTsDiff(Merd_MakeRdTs(1700000001, 0), a), 0u);
    uint32_t h = 0, l = 0;
    EXPECT_EQ(Merd_RdTsToDataTs(a, &h, &l), 0u);
    EXPECT_EQ(h, 1700000000u);
    EXPECT_EQ(l, 5000u);
    EXPECT_EQ(Merd_RdTsToDataTs(a, nullptr, &l), 2u);
}

// Adjacent days by the calendar, over DST changes, leap days and year ends.
TEST_F(TreeFilesTest, AdjacentDays) {
    struct Case {
        uint32_t day;
        uint32_t next;
        uint32_t ret;
        uint32_t out;
    };
    const Case cases[] = {
        {20240330, 1, 0, 20240331}, {20240331, 1, 0, 20240401}, {20240401, 0, 0, 20240331},
        {20240331, 0, 0, 20240330}, {20241026, 1, 0, 20241027}, {20241027, 1, 0, 20241028},
        {20241028, 0, 0, 20241027}, {20241027, 0, 0, 20241026}, {20240228, 1, 0, 20240229},
        {20240229, 1, 0, 20240301}, {20240301, 0, 0, 20240229}, {20231231, 1, 0, 20240101},
        {20240101, 0, 0, 20231231}, {19691231, 1, 1, 0},        {20241301, 1, 1, 0},
        {19700000, 1, 1, 0},        {99999999, 0, 1, 0},
    };
    for (const Case &c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(Merd_GetUiActionDate(c.day, c.next, &out), c.ret) << c.day;
        if (c.ret == 0) {
            EXPECT_EQ(out, c.out) << c.day << " " << c.next;
        }
    }
}

}  // namespace
