// Cloud event day files on a fresh cache path: the record layout read back
// with python's struct, the state changes by offset, the age limits, the
// repair's list and the ends of uploads, short and unreadable records, the
// oldest-day cursor and name parsing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cbrd_cloud_event_file.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

stru_CBRD_CLOUD_EVENT Event(const std::string &name, uint64_t eventTime, uint8_t type = 2) {
    stru_CBRD_CLOUD_EVENT e{};
    std::strncpy(e.aucName, name.c_str(), sizeof(e.aucName));
    e.ullEventTime = eventTime;
    e.uiStartTime = 1700000000;
    e.uiStartStamp = 1234;
    e.uiDuration = 30;
    e.ucType = type;
    return e;
}

uint32_t Add(const stru_CBRD_CLOUD_EVENT &e, uint32_t cam) { return Cbrd_Cloud_AddEvent(&e, cam); }

std::string Name(uint32_t i) { return std::to_string(100 + i) + "-1700000000123-30-0-alarm.event"; }

class CbrdCloudFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_SetCachePath(dir_.path().c_str()), 0u);
        g_now = 1700000000;
        Cos_GetSysTime(&today_);
    }
    void TearDown() override { Cos_SetCachePath(nullptr); }
    std::string Path() const {
        char *p = Cbrd_Cloud_GetFileName(&today_, 0);
        std::string s = p;
        delete[] p;
        return s;
    }
    // The state byte of each record of today's file of camera 0.
    std::vector<uint8_t> States() const {
        std::ifstream f(Path(), std::ios::binary);
        std::string d((std::istreambuf_iterator<char>(f)), {});
        std::vector<uint8_t> out;
        for (size_t at = 0; at + CBRD_CLOUD_EVENT_LEN <= d.size(); at += CBRD_CLOUD_EVENT_LEN)
            out.push_back(static_cast<uint8_t>(d[at + 117]));
        return out;
    }
    CosTestDir dir_;
    CosLogCapture log_;
    CosSlot<int64_t (*)()> time_{Cos_GetTimeFuns().pfunTime, &FakeNow};
    stru_COS_SYSTIME today_{};
};

TEST_F(CbrdCloudFile, RecordsDumpWithPythonStruct) {
    const std::string longName(70, '7');  // stored without terminator
    ASSERT_EQ(Add(Event(Name(1), 1699999990), 0u), 0u);
    stru_CBRD_CLOUD_EVENT e2 = Event(longName, 1699999999, 8);
    ASSERT_EQ(Add(e2, 0), 0u);
    const std::string path = Path();
    char want[64];
    std::snprintf(want, sizeof(want), "/cloudv3/%4d%02d%02d_Cam0.db", today_.usYear, today_.usMonth, today_.usDay);
    EXPECT_EQ(path, dir_.path() + want);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_.path() + "/cloudv3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string out =
        CosRunTool("python3 -c \"import struct,sys\nd=open(sys.argv[1],'rb').read()\nfor i in range(0,len(d),128):\n"
                   "  r=struct.unpack('<64s32sQIIIBB10x',d[i:i+128]); print(r[0].rstrip(b'\\\\0').decode(), "
                   "r[1].rstrip(b'\\\\0').decode() or '-', *r[2:])\" " +
                   path)
            .out;
    EXPECT_EQ(out, Name(1) + " - 1699999990 1700000000 1234 30 2 0\n" + std::string(64, '7') +
                       " - 1699999999 1700000000 1234 30 8 0");
}

// pending -> uploading (eid) -> done, by offset; the reader skips what is
// not pending and marks an unreadable name done.
TEST_F(CbrdCloudFile, StatesByOffset) {
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Add(Event(Name(i), g_now - 10), 0), 0u);
    ASSERT_EQ(Add(Event("not-a-name", g_now - 10), 0), 0u);
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, 128, "eid-0123456789-0123456789-0123456789"), 0u);
    uint32_t pos = 0;
    stru_CBRD_CLOUD_EVENT e{};
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);
    EXPECT_EQ(std::string(e.aucName), Name(0));
    EXPECT_EQ(pos, 128u);
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);  // 128 is uploading: skipped
    EXPECT_EQ(std::string(e.aucName), Name(2));
    EXPECT_EQ(pos, 384u);
    EXPECT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 1u);  // the bad name: done, then the end
    EXPECT_TRUE(log_.Has("bad event name"));
    ASSERT_EQ(Cbrd_Cloud_RmvEvent(&today_, 0, 0), 0u);
    std::ifstream f(Path(), std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(d.size(), 512u);
    const uint8_t states[] = {2, 1, 0, 2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint8_t>(d[i * 128 + 117]), states[i]) << i;
    EXPECT_EQ(d.substr(128 + 64, 32), std::string("eid-0123456789-0123456789-01234") + '\0');
    EXPECT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, 1024, "x"), 1u);  // beyond the end
    EXPECT_EQ(Cbrd_Cloud_GetEvent(nullptr, 0, &pos, &e), 2u);
}

TEST_F(CbrdCloudFile, AgeLimitsAndRepair) {
    const int64_t ages[] = {86401, 86400, 86399};
    for (int64_t a : ages) ASSERT_EQ(Add(Event(Name(static_cast<uint32_t>(a)), g_now - a), 0), 0u);
    for (uint32_t off = 0; off < 384; off += 128) ASSERT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, off, nullptr), 0u);
    // repair: records without a cloud event end at once, only the one at most
    // 86,399 s old back to pending
    std::vector<stru_CBRD_CLOUD_REPAIR> repairs;
    EXPECT_EQ(Cbrd_Cloud_RecoverEventFile(&today_, 0, &repairs), 1u);
    EXPECT_TRUE(repairs.empty());
    EXPECT_EQ(States(), (std::vector<uint8_t>{2, 2, 0}));
    ASSERT_EQ(Add(Event(Name(2), g_now - 86400), 0), 0u);
    ASSERT_EQ(Add(Event(Name(3), g_now - 86401), 0), 0u);
    // taken while younger than 86,401 s: offsets 256 and 384, not 512
    uint32_t pos = 0;
    stru_CBRD_CLOUD_EVENT e{};
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);
    EXPECT_EQ(pos, 384u);
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);
    EXPECT_EQ(pos, 512u);
    EXPECT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 1u);
    // a young pending record met
    EXPECT_EQ(Cbrd_Cloud_RecoverEventFile(&today_, 0, &repairs), 0u);
}

// Uploading records with a cloud event are listed for deletion, whatever
// their age and wherever they lie (after pending ones too), and stay
// uploading until their upload ends: only under the same eid.
TEST_F(CbrdCloudFile, RepairListsEveryUploadingRecordAndEndsThemByEid) {
    const int64_t ages[] = {10, 20, 90000, 30};
    for (int64_t a : ages) ASSERT_EQ(Add(Event(Name(static_cast<uint32_t>(a)), g_now - a), 0), 0u);
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, 128, "E-young"), 0u);   // after a pending record
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, 256, "E-old"), 0u);     // too old to upload again
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, 384, "E-done"), 0u);
    ASSERT_EQ(Cbrd_Cloud_RmvEvent(&today_, 0, 384), 0u);
    EXPECT_EQ(Cbrd_Cloud_HasUploading(&today_, 0), 1u);
    std::vector<stru_CBRD_CLOUD_REPAIR> repairs;
    EXPECT_EQ(Cbrd_Cloud_RecoverEventFile(&today_, 0, &repairs), 0u);
    ASSERT_EQ(repairs.size(), 2u);
    EXPECT_EQ(repairs[0].uiOffset, 128u);
    EXPECT_STREQ(repairs[0].aucEid, "E-young");
    EXPECT_TRUE(repairs[0].bUploadAgain);
    EXPECT_EQ(repairs[1].uiOffset, 256u);
    EXPECT_STREQ(repairs[1].aucEid, "E-old");
    EXPECT_FALSE(repairs[1].bUploadAgain);
    EXPECT_EQ(States(), (std::vector<uint8_t>{0, 1, 1, 2}));
    // Ends: another eid or a record not uploading changes nothing.
    EXPECT_EQ(Cbrd_Cloud_EndUpload(&today_, 0, 128, "E-other", EN_CBRD_CLOUD_EVENT_PENDING), 1u);
    EXPECT_EQ(Cbrd_Cloud_EndUpload(&today_, 0, 384, "E-done", EN_CBRD_CLOUD_EVENT_PENDING), 1u);
    EXPECT_EQ(Cbrd_Cloud_EndUpload(&today_, 0, 64, "E-young", EN_CBRD_CLOUD_EVENT_PENDING), 1u);
    EXPECT_EQ(Cbrd_Cloud_EndUpload(&today_, 0, 128, "E-young", EN_CBRD_CLOUD_EVENT_PENDING), 0u);
    EXPECT_EQ(Cbrd_Cloud_EndUpload(&today_, 0, 256, "E-old", EN_CBRD_CLOUD_EVENT_DONE), 0u);
    EXPECT_EQ(States(), (std::vector<uint8_t>{0, 0, 2, 2}));
    EXPECT_EQ(Cbrd_Cloud_HasUploading(&today_, 0), 0u);
    uint32_t pos = 128;
    stru_CBRD_CLOUD_EVENT e{};
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);  // pending again, eid cleared
    EXPECT_EQ(std::string(e.aucName), Name(20));
    EXPECT_EQ(std::string(e.aucEid, sizeof(e.aucEid)), std::string(sizeof(e.aucEid), '\0'));
}

// A killed append leaves a short record: read as the end, cut by the next append.
TEST_F(CbrdCloudFile, ShortLastRecord) {
    ASSERT_EQ(Add(Event(Name(0), g_now), 0), 0u);
    {
        std::ofstream f(Path(), std::ios::binary | std::ios::app);
        f << std::string(50, 'x');
    }
    uint32_t pos = 128;
    stru_CBRD_CLOUD_EVENT e{};
    EXPECT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 1u);
    ASSERT_EQ(Add(Event(Name(1), g_now), 0), 0u);
    struct stat st{};
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 256);
    pos = 128;
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);
    EXPECT_EQ(std::string(e.aucName), Name(1));
}

// Event times of a damaged file beyond a signed 64-bit count read as far in
// the future (taken, repaired), with no overflow on the way.
TEST_F(CbrdCloudFile, EventTimesBeyondASignedCountReadAsFuture) {
    ASSERT_EQ(Add(Event(Name(1), uint64_t{1} << 63), 0), 0u);
    ASSERT_EQ(Add(Event(Name(2), ~uint64_t{0}), 0), 0u);
    for (uint32_t off = 0; off < 256; off += 128) ASSERT_EQ(Cbrd_Cloud_SetEvent(&today_, 0, off, nullptr), 0u);
    std::vector<stru_CBRD_CLOUD_REPAIR> repairs;
    EXPECT_EQ(Cbrd_Cloud_RecoverEventFile(&today_, 0, &repairs), 1u);
    EXPECT_TRUE(repairs.empty());
    uint32_t pos = 0;
    stru_CBRD_CLOUD_EVENT e{};
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);
    EXPECT_EQ(pos, 128u);
    ASSERT_EQ(Cbrd_Cloud_GetEvent(&today_, 0, &pos, &e), 0u);
    EXPECT_EQ(pos, 256u);
}

TEST_F(CbrdCloudFile, NamesCursorAndDelete) {
    const struct {
        const char *path;
        uint32_t ok, y, m, d, cam;
    } rows[] = {{"/a/b/20240315_Cam0.db", 0, 2024, 3, 15, 0}, {"20991231_Cam12.db", 0, 2099, 12, 31, 12},
                {"20241315_Cam0.db", 1, 0, 0, 0, 0},           {"20240315_Cam0.db.bak", 1, 0, 0, 0, 0},
                {"2024031x_Cam0.db", 1, 0, 0, 0, 0},            {"x", 1, 0, 0, 0, 0}};
    for (const auto &r : rows) {
        stru_COS_SYSTIME t{};
        uint32_t cam = 99;
        EXPECT_EQ(Cbrd_Cloud_GetFileInf(r.path, &t, &cam), r.ok) << r.path;
        if (r.ok == 0) {
            EXPECT_EQ(std::vector<uint32_t>({t.usYear, t.usMonth, t.usDay, cam}),
                      std::vector<uint32_t>({r.y, r.m, r.d, r.cam})) << r.path;
        }
    }
    char base[64];
    Cbrd_Cloud_GetBaseName("/a/b/c.db", base, sizeof(base));
    EXPECT_STREQ(base, "c.db");
    // cursor: the oldest day file of the camera, today without any
    stru_COS_SYSTIME cur{};
    EXPECT_EQ(Cbrd_Cloud_ResetEventTime(&cur, 0), 1u);  // no folder yet
    ASSERT_EQ(Add(Event(Name(0), g_now), 0), 0u);
    for (const char *n : {"20231102_Cam0.db", "20231101_Cam1.db", "junk.txt"})
        std::ofstream(dir_.path() + "/cloudv3/" + n) << "";
    ASSERT_EQ(Cbrd_Cloud_ResetEventTime(&cur, 0), 0u);
    EXPECT_EQ(std::vector<uint32_t>({cur.usYear, cur.usMonth, cur.usDay, cur.usHour}),
              std::vector<uint32_t>({2023, 11, 2, 0}));
    ASSERT_EQ(Cbrd_Cloud_ResetEventTime(&cur, 2), 0u);
    EXPECT_EQ(cur.usDay, today_.usDay);
    std::ofstream(Path() + ".bak") << "";
    EXPECT_EQ(Cbrd_Cloud_DelEventFile(&today_, 0), 0u);
    struct stat st{};
    EXPECT_NE(stat(Path().c_str(), &st), 0);
    EXPECT_NE(stat((Path() + ".bak").c_str(), &st), 0);
    EXPECT_TRUE(log_.Has("CBRD[Cloud] del event file"));
}

}  // namespace
