// Cloud event lists against the local HTTP service: the list step is driven
// on the test's thread, the queries go over loopback to the service, whose
// request log tells how many were sent and with which bounds.
#include "cbmd_cdown_list_fixture.h"
#include "cos_log_capture.h"
#include "fuzz/cbmd_cdown_list_fuzz.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

namespace {

// Registers the environment when the test binary starts, through this static initializer.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_list;

TEST_F(CDownList, PastDayCostsOneQueryAndIsSavedAsItsCacheFile) {
    const std::string day = Day(10);
    Start(Script(day, Ev("e1", day + "101010") + "," + Ev("e2", day + "090000") + "," + Ev("e3", day + "080000")));
    // The first Ask fills the day from one query.
    CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ((std::vector<std::string>{"e1", "e2", "e3"}), m.eids);
    EXPECT_EQ(1u, Queries().size());
    m = Ask(day, 1, 10);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ(3u, m.eids.size());
    EXPECT_EQ(1u, Queries().size()) << "the repeat comes from the list";
    // Page 2 of size 2 is refused with 108 because the day's page 1 was asked with size 10.
    m = Ask(day, 2, 2);
    EXPECT_EQ(108u, m.status) << "page size other than the day's page-1 size";

    // Destroying the lists writes the day to its cache file.
    Cbmd_CDown_FileListDestory();
    const std::string file = CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/list_vb/" +
                             std::to_string(kType) + "/" + day + ".list";
    // Reads the file as a 32-byte header followed by 100-byte records. Bytes 0–13 hold the from
    // text and bytes 16–29 the to text; each record starts with a 64-byte eid.
    const std::string py = "python3 -c \"import struct,sys; d=open('" + file +
                           "','rb').read(); assert (len(d)-32)%100==0; "
                           "print(d[:14].decode(), d[16:30].decode(), ' '.join(struct.unpack_from('<64s16sIIiIBBBB',d,32+100*i)[0].rstrip(b'\\\\0').decode() "
                           "for i in range((len(d)-32)//100)))\"";
    // A past day is saved as covering the whole day, from 000000 to 235959.
    EXPECT_EQ(day + "000000 " + day + "235959 e1 e2 e3", CDownSh(py));

    // Loaded back: no query; a local deletion shows in later pages.
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    CDownMsgLog::Get().Clear();  // request ids start again
    m = Ask(day, 1, 10);
    EXPECT_EQ(3u, m.eids.size());
    // The deletion changes only the in-memory list; no query is sent for it.
    EXPECT_EQ(0u, Cbmd_CDown_DelEidLocal(kPeer, kType, day.c_str(), "e2"));
    m = Ask(day, 1, 10);
    EXPECT_EQ((std::vector<std::string>{"e1", "e3"}), m.eids);
    EXPECT_EQ(1u, Queries().size());
}

TEST_F(CDownList, TodayUpdatesFromTheNewestEventWithoutRepeatingIt) {
    const std::string day = Day(0);
    Start(Script(day, Ev("t1", day + "000105") + "," + Ev("t2", day + "000100")));
    CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), m.eids);
    m = Ask(day, 1, 10);
    // The update query starts at the newest cached event, t1 at 000105. The reply repeats t1,
    // which is kept only once.
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), m.eids) << "the boundary event is not repeated";
    const auto q = Queries();
    ASSERT_EQ(2u, q.size());
    EXPECT_NE(std::string::npos, q[1].find(day + "000105")) << q[1];
}

TEST_F(CDownList, ServiceStatus101GivesStatus109WithoutRecords) {
    const std::string day = Day(5);
    Start(Script(day, Ev("x", day + "101010"), R"({"/c/query/v3/eventlist":{"body":{"status":101}}})"));
    const CDownMsg m = Ask(day, 1, 10);
    // The service's status 101 reaches the caller as status 109, with no records.
    EXPECT_EQ(109u, m.status);
    EXPECT_EQ(0u, m.count);
}

TEST_F(CDownList, DayTextsOfOtherLengthsAreRefused) {
    Start(Script("20200101", ""));
    uint64_t id = 0;
    for (const char *d : {"2020010", "202001011"}) {
        // Only 8-character day texts are accepted; 7 or 9 characters return 1.
        EXPECT_EQ(1u, Cbmd_CDown_SearchFileListProcess(kPeer, kType, -1, 1, 10, nullptr, d, 0, &id)) << d;
    }
}

// Mutated list files (fixed seed) load or are refused without a crash or
// overread (the sanitizer builds watch), and every request still ends in
// one message; replies arrive in random pieces.
// CDOWN_LIST_FUZZ_ROUNDS sets the number of files (10 in CI, each a query
// over loopback; the long form by hand).
TEST_F(CDownList, MutatedListFilesAreHandled) {
    const std::string day = Day(10);
    std::string events;
    for (int i = 0; i < 12; ++i) {
        char tm[16];
        // Hours count down from 20 (i=0 gives "200000", i=11 gives "090000"), so the events come
        // newest first, as the service sends them.
        std::snprintf(tm, sizeof(tm), "%s%02d0000", day.c_str(), 20 - i);
        events += (i != 0 ? "," : "") + Ev("m" + std::to_string(i), tm);
    }
    Start(Script(day, events, R"({"/c/query/v3/eventlist":{"pieces":"random"}})"));
    EXPECT_EQ(10u, Ask(day, 1, 10).eids.size());
    Cbmd_CDown_FileListDestory();
    const std::string file = CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/list_vb/" +
                             std::to_string(kType) + "/" + day + ".list";
    std::string good;
    {
        std::ifstream f(file, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(f), {});
    }
    // 132 bytes is the 32-byte header plus one 100-byte record.
    ASSERT_GE(good.size(), 132u);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run makes the same mutations.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const char *env = std::getenv("CDOWN_LIST_FUZZ_ROUNDS");
    // Only a positive CDOWN_LIST_FUZZ_ROUNDS overrides the default of 10 rounds.
    const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
    for (int round = 0; round < rounds; ++round) {
        std::string bad = good;
        // Eight random positions are overwritten with bits 16–23 of the next value.
        for (int k = 0; k < 8; ++k) bad[next() % bad.size()] = static_cast<char>(next() >> 16);
        // Rounds 0, 5, 10 and so on also cut the file to a random shorter length, possibly zero.
        if (round % 5 == 0) bad.resize(next() % bad.size());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
        ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
        CDownMsgLog::Get().Clear();
        // Alternates pages 1 and 2, so both a loaded page and a page needing more events are read
        // from the mutated file.
        const CDownMsg m = Ask(day, 1 + round % 2, 10);
        EXPECT_NE(UINT32_MAX, m.status) << round;
        Cbmd_CDown_FileListDestory();
    }
    // Leaves the lists up for TearDown.
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
}

TEST_F(CDownList, GroupAsksThirtyOneDaysAndSharesEqualRequests) {
    const std::string day = Day(0);
    Start(Script(day, Ev("g1", day + "000100")));
    // Groups need their own init on top of the lists that Start set up.
    ASSERT_EQ(0u, Cbmd_CDown_ListGroupInit());
    uint64_t id = 0, same = 0, other = 0;
    ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, 5, 0, &id));
    ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, 5, 0, &same));
    // An equal group request gets the id of the pending one instead of a new request.
    EXPECT_EQ(id, same);
    for (uint32_t n = 6; n < 6 + 15; ++n) ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, n, 0, &other));
    // Counting id, groups n=6 to 20 make 16 pending groups, so a 17th is refused with 1.
    EXPECT_EQ(1u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, 99, 0, &other)) << "17th group";
    CDownMsg m;
    for (int i = 0; i < 3000 && !CDownMsgLog::Get().Wait(id, &m, 0); ++i) {
        // Each round steps the groups first, then the lists they queue.
        Cbmd_CDown_ListGroupUnBlockProcess(0);
        Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
        Cos_Sleep(2);
    }
    ASSERT_TRUE(CDownMsgLog::Get().Wait(id, &m));
    EXPECT_EQ(100u, m.status);
    // A group message carries 31 day texts in its eids, from today (index 0) back to Day(30).
    ASSERT_EQ(31u, m.count);
    EXPECT_EQ(day, m.eids[0]);
    EXPECT_EQ(Day(30), m.eids[30]);
    std::set<std::string> asked;  // days of the queries sent
    for (const std::string &q : Queries()) {
        ITRD_JSON *j = iTrd_Json_Parse(q.c_str());
        const char *plain = nullptr;
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "body"), &plain);
        ITRD_JSON *b = iTrd_Json_Parse(plain != nullptr ? plain : "");
        const char *from = nullptr;
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(b, "from"), &from) == 0 && from != nullptr) {
            // The first 8 characters of each query's from bound give the day that was asked.
            asked.insert(std::string(from).substr(0, 8));
        }
        iTrd_Json_Delete(b);
        iTrd_Json_Delete(j);
    }
    EXPECT_EQ(31u, asked.size());
    for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(1u, asked.count(Day(i))) << i;
    Cbmd_CDown_ListGroupDestory();
}

// The "from" bound of a logged query (its body deciphered by the service).
std::string FromOf(const std::string &logLine) {
    ITRD_JSON *j = iTrd_Json_Parse(logLine.c_str());
    const char *plain = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "body"), &plain);
    ITRD_JSON *b = iTrd_Json_Parse(plain != nullptr ? plain : "");
    const char *from = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(b, "from"), &from);
    const std::string out = from != nullptr ? from : "";
    iTrd_Json_Delete(b);
    iTrd_Json_Delete(j);
    return out;
}

// The list cache file of a day.
std::string ListFile(const std::string &day) {
    // Matches the path the earlier tests build inline.
    return CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/list_vb/" + std::to_string(kType) + "/" + day +
           ".list";
}

// A list file in the 100-byte layout or the older 96-byte one: the covered
// from/to texts (14 digits, NUL padded to 16) and the events (eid, time).
void WriteListFile(const std::string &path, const std::string &from, const std::string &to,
                   const std::vector<std::pair<std::string, std::string>> &events, size_t recLen) {
    // The 32-byte header starts zeroed, with from at offset 0 and to at offset 16. Each record is
    // the first recLen bytes of the record struct, so 96 drops the tail for the older layout.
    CDownSh("mkdir -p \"$(dirname '" + path + "')\"");
    std::string out(32, '\0');
    out.replace(0, from.size(), from);
    out.replace(16, to.size(), to);
    for (const auto &e : events) {
        stru_CBMD_CLOUD_FILEINFO_REC r{};
        std::snprintf(r.aucEid, sizeof(r.aucEid), "%s", e.first.c_str());
        std::snprintf(r.aucCreateTime, sizeof(r.aucCreateTime), "%s", e.second.c_str());
        r.uiDuration = 10;
        r.uiFileType = kType;
        r.uiFileSize = 1000;
        r.ucStatus = 1;
        // '2' is 50, plus 47 gives 97, the version byte that a read of the new file shows.
        r.ucVersion = '2' + 47;
        out.append(reinterpret_cast<const char *>(&r), recLen);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

// Eids, status and deleted flag of each record of a list file, read by python.
std::string ReadListFile(const std::string &path) {
    // Prints eid/version/status/deleted for each record, from the first three of the four trailing
    // byte fields. For example, "i1/97/1/0". It asserts the 100-byte layout.
    return CDownSh("python3 -c \"import struct; d=open('" + path + "','rb').read(); assert (len(d)-32)%100==0; "
                   "print(' '.join('%s/%d/%d/%d' % (r[0].rstrip(b'\\\\0').decode(), r[6], r[7], r[8]) for r in "
                   "(struct.unpack_from('<64s16sIIiIBBBB',d,32+100*i) for i in range((len(d)-32)//100))))\"");
}

// A page 2 asked first: page 1 is filled first (one query of 10), then the
// older events come with one more query.
TEST_F(CDownList, PageTwoOfAFreshDayFillsPageOneFirst) {
    const std::string day = Day(10);
    std::string events;
    for (int i = 0; i < 12; ++i) {
        char tm[16];
        std::snprintf(tm, sizeof(tm), "%s%02d0000", day.c_str(), 20 - i);
        events += (i != 0 ? "," : "") + Ev("p" + std::to_string(i), tm);
    }
    Start(Script(day, events));
    // The 12 events p0–p11 are newest first, so page 2 of size 10 holds p10 and p11. This took two
    // queries, one for page 1 and one for the older events.
    CDownMsg m = Ask(day, 2, 10);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ((std::vector<std::string>{"p10", "p11"}), m.eids);
    EXPECT_EQ(2u, Queries().size());
    m = Ask(day, 1, 10);
    ASSERT_EQ(10u, m.eids.size());
    EXPECT_EQ("p0", m.eids[0]);
    EXPECT_EQ(2u, Queries().size()) << "the day is complete";
}

// A day nobody asked for in a minute is written to its file and dropped;
// asked again, it comes back from the file without a query.
TEST_F(CDownList, IdleDayIsSavedAndFreedAfterAMinute) {
    const std::string day = Day(10);
    Start(Script(day, Ev("i1", day + "101010")));
    EXPECT_EQ(1u, Ask(day, 1, 10).eids.size());
    const uint32_t t0 = Cos_GetTickCount();
    // The steps are driven with fixed times 50 s and 70 s after t0, on either side of the
    // one-minute idle limit.
    for (int i = 0; i < 60; ++i) Cbmd_CDown_FileListUnBlockProcess(t0 + 50000);
    EXPECT_EQ("", CDownSh("ls '" + ListFile(day) + "' 2>/dev/null")) << "still in use";
    for (int i = 0; i < 60; ++i) Cbmd_CDown_FileListUnBlockProcess(t0 + 70000);
    EXPECT_EQ("i1/97/1/0", ReadListFile(ListFile(day))) << "saved when freed";
    const CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ((std::vector<std::string>{"i1"}), m.eids);
    EXPECT_EQ(1u, Queries().size());
}

// The older layout (96-byte records under "cloud/") is read once, taken
// into the new file and removed.
TEST_F(CDownList, OlderLayoutIsImportedOnce) {
    const std::string day = Day(10);
    // The service's "never" event must not appear, because the old file already covers the whole
    // day.
    Start(Script(day, Ev("never", day + "101010")));
    const std::string old =
        CDownCache() + "/cloud/" + std::to_string(kPeer) + "/" + std::to_string(kType) + "/" + day + ".list";
    WriteListFile(old, day + "000000", day + "235959", {{"o1", day + "120000"}, {"o2", day + "110000"}}, 96);
    const CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ((std::vector<std::string>{"o1", "o2"}), m.eids);
    EXPECT_EQ(0u, Queries().size()) << "the old file covered the whole day";
    // The old file is removed after the import.
    EXPECT_EQ("", CDownSh("ls '" + old + "' 2>/dev/null")) << "imported once";
    Cbmd_CDown_FileListDestory();
    // Version 'a' (97), status 1, not deleted.
    EXPECT_EQ("o1/97/1/0 o2/97/1/0", ReadListFile(ListFile(day)));
    // Leaves the lists up for TearDown.
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
}

// Today's cached list is far older than the page of new events the update
// brought (ten events in nine minutes, ten hours after the cached ones): the
// old cache is dropped rather than joined across the gap, and the day is
// asked again below the new events when an older page is wanted.
TEST_F(CDownList, AFarNewerPageDropsTheOldCache) {
    const std::string day = Day(0);
    std::string events;
    for (int i = 0; i < 12; ++i) {
        char tm[16];
        // The times run from 201100 (n0) down to 200000 (n11), hours after the cached o1 at 000200
        // and o2 at 000100.
        std::snprintf(tm, sizeof(tm), "%s20%02d00", day.c_str(), 11 - i);
        events += Ev("n" + std::to_string(i), tm) + ",";
    }
    Start(Script(day, events + Ev("o1", day + "000200") + "," + Ev("o2", day + "000100")));
    WriteListFile(ListFile(day), day + "000000", day + "000200", {{"o1", day + "000200"}, {"o2", day + "000100"}},
                  100);
    CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ(100u, m.status);
    ASSERT_EQ(10u, m.eids.size());
    EXPECT_EQ("n0", m.eids[0]);
    EXPECT_EQ("n9", m.eids[9]);
    ASSERT_EQ(1u, Queries().size());
    EXPECT_EQ(day + "000200", FromOf(Queries()[0])) << "the update starts at the newest cached event";
    Cbmd_CDown_FileListDestory();
    const std::string kept = ReadListFile(ListFile(day));
    EXPECT_EQ(std::string::npos, kept.find("o1")) << kept;
    EXPECT_EQ(std::string::npos, kept.find("o2")) << kept;
    // The kept cover starts at n9's time, the oldest event of the update page, not at midnight.
    EXPECT_EQ(day + "200200", CDownSh("head -c 14 '" + ListFile(day) + "'")) << "covered from the oldest kept event";
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    CDownMsgLog::Get().Clear();
    m = Ask(day, 2, 10);
    EXPECT_EQ((std::vector<std::string>{"n10", "n11", "o1", "o2"}), m.eids);
    // The count includes the first query, because the service log survives the reload.
    EXPECT_EQ(3u, Queries().size());
}

// Group days under Europe/Berlin are calendar days: from today back 30,
// across a month end and a 25- or 23-hour day, none skipped or repeated,
// whatever the hour.
TEST_F(CDownList, GroupDaysAreCalendarDaysAcrossClockChanges) {
    const char *oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz != nullptr ? oldTz : "";
    // TZ is set so that mktime and the code under test use Berlin local time. The old value is
    // restored at the end.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Case {
        int y, mo, d, h, mi;
        std::vector<std::pair<uint32_t, std::string>> days;  // index -> day text
    };
    const Case cases[] = {
        // After the 25-hour 27 October, late in the evening.
        {2024, 11, 5, 23, 30, {{0, "20241105"}, {4, "20241101"}, {5, "20241031"}, {9, "20241027"}, {10, "20241026"},
                               {30, "20241006"}}},
        // After the 23-hour 31 March, just after midnight.
        {2024, 4, 5, 0, 30, {{0, "20240405"}, {4, "20240401"}, {5, "20240331"}, {6, "20240330"}, {30, "20240306"}}},
        // On the changing day itself, and into February of a leap year.
        {2024, 3, 31, 3, 30, {{0, "20240331"}, {1, "20240330"}, {2, "20240329"}, {30, "20240301"}}},
        {2024, 3, 15, 12, 0, {{14, "20240301"}, {15, "20240229"}, {30, "20240214"}}},
    };
    // Replaces the time function with CDownTestTime while clock is in scope, so g_cdownNow sets
    // "now" for each case.
    CosSlot<int64_t (*)()> clock(Cos_GetTimeFuns().pfunTime, &CDownTestTime);
    Start(Script("20240101", ""));
    ASSERT_EQ(0u, Cbmd_CDown_ListGroupInit());
    uint32_t type = 20;
    for (const Case &c : cases) {
        std::tm tm{};
        tm.tm_year = c.y - 1900;
        tm.tm_mon = c.mo - 1;
        tm.tm_mday = c.d;
        tm.tm_hour = c.h;
        tm.tm_min = c.mi;
        // A value of -1 lets mktime decide whether daylight time applies at that local hour.
        tm.tm_isdst = -1;
        g_cdownNow.store(static_cast<int64_t>(std::mktime(&tm)));
        SCOPED_TRACE(std::to_string(c.y * 10000 + c.mo * 100 + c.d));
        const size_t before = Queries().size();
        uint64_t id = 0;
        ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, type++, -1, 3, 0, &id));  // new day lists each
        CDownMsg m;
        for (int i = 0; i < 3000 && !CDownMsgLog::Get().Wait(id, &m, 0); ++i) {
            Cbmd_CDown_ListGroupUnBlockProcess(0);
            Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
            Cos_Sleep(2);
        }
        ASSERT_TRUE(CDownMsgLog::Get().Wait(id, &m));
        ASSERT_EQ(31u, m.count);
        // Checks that no day is repeated. For 5 November, index 9 is 27 October, counting back
        // across the month end.
        EXPECT_EQ(31u, std::set<std::string>(m.eids.begin(), m.eids.end()).size());
        for (const auto &[i, text] : c.days) EXPECT_EQ(text, m.eids[i]) << i;
        std::set<std::string> asked;
        const auto q = Queries();
        for (size_t i = before; i < q.size(); ++i) asked.insert(FromOf(q[i]).substr(0, 8));
        // Checks that the queries sent for this case asked exactly the days reported.
        EXPECT_EQ(std::set<std::string>(m.eids.begin(), m.eids.end()), asked);
    }
    Cbmd_CDown_ListGroupDestory();
    if (oldTz != nullptr) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Mutated replies (fixed seed) over every request shape: each is read or
// refused without a crash, an overread (the sanitizer builds watch) or a day
// or page past its bounds (the entry aborts on those).
TEST(CDownListReply, MutatedRepliesAreReadOrRefused) {
    std::string events;
    for (int i = 0; i < 10; ++i) {
        char tm[16];
        std::snprintf(tm, sizeof(tm), "2024030113%02d00", 59 - i);
        events += (i != 0 ? "," : "") + Ev("r" + std::to_string(i), tm);
    }
    const std::vector<std::string> seeds = {
        R"({"status":0,"pager":{"page_no":1,"page_size":10,"total_rows":10},"resultList":[)" + events + "]}",
        R"({"status":0,"pager":{"page_no":1,"page_size":10,"total_rows":2},"resultList":[)" +
            Ev("k1", "20240301120000") + "," + Ev("n", "20240301110000") + "]}",
        R"({"status":101})",
        R"({"status":0,"pager":{"page_no":1,"page_size":1,"total_rows":1},"resultList":[{"eid":"x"}]})",
    };
    const char kBytes[] = "{}[]\":,0123456789-ev\\\x00\xff";
    uint32_t seed = 4242;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    int read = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string r = seeds[round % seeds.size()];
        // Makes 1 to 6 edits, each of one of four kinds: replace one byte from kBytes, erase up to
        // 8 bytes, insert a copy of up to 40 bytes of the reply itself, or truncate.
        const int edits = 1 + static_cast<int>(next() >> 16) % 6;
        for (int k = 0; k < edits && !r.empty(); ++k) {
            const size_t at = (next() >> 8) % r.size();
            switch ((next() >> 16) % 4) {
                case 0: r[at] = kBytes[(next() >> 16) % (sizeof(kBytes) - 1)]; break;
                case 1: r.erase(at, 1 + (next() >> 16) % 8); break;
                case 2: r.insert(at, r.substr((next() >> 8) % r.size(), 1 + (next() >> 16) % 40)); break;
                default: r.resize(at); break;
            }
        }
        r.insert(r.begin(), static_cast<char>(next() >> 16));  // the request's shape
        // Cbmd_CDown_List_FuzzOne returns 0 or more when the reply was read.
        if (Cbmd_CDown_List_FuzzOne(reinterpret_cast<const uint8_t *>(r.data()), r.size()) >= 0) ++read;
    }
    EXPECT_GT(read, 100) << "the mutations should leave many replies readable";
    // A reply near the buffer's size, and the largest day.
    std::string big = R"({"status":0,"pager":{"page_no":1,"page_size":5000,"total_rows":1},"resultList":[)";
    for (int i = 0; big.size() < 20000; ++i) big += (i != 0 ? "," : "") + Ev("b" + std::to_string(i), "20240301100000");
    big += "]}";
    big.insert(big.begin(), '\x08');
    EXPECT_EQ(-1, Cbmd_CDown_List_FuzzOne(reinterpret_cast<const uint8_t *>(big.data()), big.size()))
        << "cut at the receive buffer: not JSON";
}

// Runs queued deletions on the test's thread until the message came.
CDownMsg RunDel(uint64_t id) {
    // Runs Cbmd_CDown_DelBlockProcess at most 10 times, then waits for the message with the
    // default wait.
    CDownMsg m;
    for (int i = 0; i < 10 && !CDownMsgLog::Get().Wait(id, &m, 0); ++i) Cbmd_CDown_DelBlockProcess();
    EXPECT_TRUE(CDownMsgLog::Get().Wait(id, &m)) << id;
    return m;
}

TEST_F(CDownList, ConfirmedDayDeletionMarksTheListRefusedLeavesItAlone) {
    const std::string day = Day(10);
    // The service answers the first day deletion with status 1 and the second with status 0.
    Start(Script(day, Ev("e1", day + "101010") + "," + Ev("e2", day + "090000"),
                 R"({"/c/delete/v3/eventbyday":[{"body":{"status":1}},{"body":{"status":0}}]})"));
    ASSERT_EQ(0u, Cbmd_CDown_DelInit());
    EXPECT_EQ(2u, Ask(day, 1, 10).eids.size());
    Cbmd_CDown_FileListDestory();  // saved
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    uint64_t id = 0;
    // A day text of 7 characters is refused with 1.
    EXPECT_EQ(1u, Cbmd_CDown_DelOneDayProcess(kPeer, kType, "2020010", &id)) << "7 characters";
    const std::string full = day + "123456";
    // A 14-character time is accepted here.
    ASSERT_EQ(0u, Cbmd_CDown_DelOneDayProcess(kPeer, kType, full.c_str(), &id));
    EXPECT_EQ(0u, RunDel(id).result) << "status 1";
    CDownMsgLog::Get().Clear();
    // The list still has both events after the first deletion.
    EXPECT_EQ(2u, Ask(day, 1, 10).eids.size());
    ASSERT_EQ(0u, Cbmd_CDown_DelOneDayProcess(kPeer, kType, day.c_str(), &id));
    // The second deletion returns result 1 and leaves an empty list.
    EXPECT_EQ(1u, RunDel(id).result);
    EXPECT_EQ(0u, Ask(day, 1, 10).eids.size());
    Cbmd_CDown_FileListDestory();
    const std::string file = CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/list_vb/" +
                             std::to_string(kType) + "/" + day + ".list";
    // Offsets 97 and 98 of the first record are its status and deleted bytes (r[7] and r[8] in
    // ReadListFile), and both are 1.
    EXPECT_EQ("1 1", CDownSh("python3 -c \"d=open('" + file + "','rb').read(); print(d[32+97], d[32+98])\""));
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    Cbmd_CDown_DelDestory();

    // Uses the last day-deletion request in the log.
    const auto log = svc_->HttpLog();
    std::string body;
    for (const std::string &l : log) {
        if (l.find("\"method\"") != std::string::npos && l.find("eventbyday") != std::string::npos) body = l;
    }
    ITRD_JSON *j = iTrd_Json_Parse(body.c_str());
    const char *plain = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "body"), &plain);
    ITRD_JSON *b = iTrd_Json_Parse(plain != nullptr ? plain : "");
    for (const char *k : {"hash", "type", "date", "service", "cid"}) {
        EXPECT_NE(nullptr, iTrd_Json_GetObjectItem(b, k)) << k << " in " << body;
    }
    iTrd_Json_Delete(b);
    iTrd_Json_Delete(j);
}

TEST_F(CDownList, EventDeletionBodyIsValidJsonForAQuotedEid) {
    const std::string day = Day(10);
    Start(Script(day, ""));
    ASSERT_EQ(0u, Cbmd_CDown_DelInit());
    stru_CBMD_DEL_EID e[2] = {};
    for (auto &x : e) {
        x.uiFileType = kType;
        std::snprintf(x.aucCreateTime, sizeof(x.aucCreateTime), "%s101010", day.c_str());
        // Gives version byte 97, which the body must send as "v2".
        x.ucVersion = '2' + 47;
    }
    std::snprintf(e[0].aucEid, sizeof(e[0].aucEid), "a\"b");
    std::snprintf(e[1].aucEid, sizeof(e[1].aucEid), "c");
    char hash[CBMD_CDOWN_HASH_LEN] = {};
    // Uses the same user and password that Start gave the peer, so this is the hash the requests
    // carry.
    ASSERT_EQ(0u, Cbmd_CDown_MakeHash(hash, "dave", "pw"));
    uint64_t id = 0;
    {
        // Captures the log through the deletion and a list query.
        CosLogCapture log;
        ASSERT_EQ(0u, Cbmd_CDown_DelEidProcess(kPeer, e, 2, &id));
        EXPECT_EQ(1u, RunDel(id).result);
        CDownMsgLog::Get().Clear();
        EXPECT_EQ(1u, Ask(day, 1, 10).status == 100 ? 1u : 0u);  // a list query too
        EXPECT_TRUE(log.Has("***"));
        EXPECT_FALSE(log.Has(hash)) << "the hash is never logged in clear";
    }
    Cbmd_CDown_DelDestory();
    std::string body;
    for (const std::string &l : svc_->HttpLog()) {
        if (l.find("\"method\"") != std::string::npos && l.find("delete/v3/event") != std::string::npos) body = l;
    }
    ITRD_JSON *j = iTrd_Json_Parse(body.c_str());
    const char *plain = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "body"), &plain);
    ITRD_JSON *b = iTrd_Json_Parse(plain != nullptr ? plain : "");
    ASSERT_NE(nullptr, b) << body;
    ITRD_JSON *first = iTrd_Json_GetArrayItem(iTrd_Json_GetObjectItem(b, "event_list"), 0);
    const char *eid = nullptr;
    const char *ver = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(first, "eid"), &eid);
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(first, "version"), &ver);
    EXPECT_STREQ("a\"b", eid);
    EXPECT_STREQ("v2", ver);
    iTrd_Json_Delete(b);
    iTrd_Json_Delete(j);
}

}  // namespace
