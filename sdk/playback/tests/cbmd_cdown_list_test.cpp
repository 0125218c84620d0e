// Cloud event lists against the local HTTP service: the list step is driven
// on the test's thread, the queries go over loopback to the service, whose
// request log tells how many were sent and with which bounds.
#include "cbmd_cdown_list_fixture.h"
#include "cos_log_capture.h"

#include <set>

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_list;

TEST_F(CDownList, PastDayCostsOneQueryAndIsSavedAsItsCacheFile) {
    const std::string day = Day(10);
    Start(Script(day, Ev("e1", day + "101010") + "," + Ev("e2", day + "090000") + "," + Ev("e3", day + "080000")));
    CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ((std::vector<std::string>{"e1", "e2", "e3"}), m.eids);
    EXPECT_EQ(1u, Queries().size());
    m = Ask(day, 1, 10);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ(3u, m.eids.size());
    EXPECT_EQ(1u, Queries().size()) << "the repeat comes from the list";
    m = Ask(day, 2, 2);
    EXPECT_EQ(108u, m.status) << "page size other than the day's page-1 size";

    Cbmd_CDown_FileListDestory();
    const std::string file = CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/list_vb/" +
                             std::to_string(kType) + "/" + day + ".list";
    const std::string py = "python3 -c \"import struct,sys; d=open('" + file +
                           "','rb').read(); assert (len(d)-32)%100==0; "
                           "print(d[:14].decode(), d[16:30].decode(), ' '.join(struct.unpack_from('<64s16sIIiIBBBB',d,32+100*i)[0].rstrip(b'\\\\0').decode() "
                           "for i in range((len(d)-32)//100)))\"";
    EXPECT_EQ(day + "000000 " + day + "235959 e1 e2 e3", CDownSh(py));

    // Loaded back: no query; a local deletion shows in later pages.
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    CDownMsgLog::Get().Clear();  // request ids start again
    m = Ask(day, 1, 10);
    EXPECT_EQ(3u, m.eids.size());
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
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), m.eids) << "the boundary event is not repeated";
    const auto q = Queries();
    ASSERT_EQ(2u, q.size());
    EXPECT_NE(std::string::npos, q[1].find(day + "000105")) << q[1];
}

TEST_F(CDownList, ServiceStatus101GivesStatus109WithoutRecords) {
    const std::string day = Day(5);
    Start(Script(day, Ev("x", day + "101010"), R"({"/c/query/v3/eventlist":{"body":{"status":101}}})"));
    const CDownMsg m = Ask(day, 1, 10);
    EXPECT_EQ(109u, m.status);
    EXPECT_EQ(0u, m.count);
}

TEST_F(CDownList, DayTextsOfOtherLengthsAreRefused) {
    Start(Script("20200101", ""));
    uint64_t id = 0;
    for (const char *d : {"2020010", "202001011"}) {
        EXPECT_EQ(1u, Cbmd_CDown_SearchFileListProcess(kPeer, kType, -1, 1, 10, nullptr, d, 0, &id)) << d;
    }
}

// Mutated list files (fixed seed) load or are refused without a crash or
// overread (the sanitizer builds watch), and every request still ends in
// one message; replies arrive in random pieces.
TEST_F(CDownList, MutatedListFilesAreHandled) {
    const std::string day = Day(10);
    std::string events;
    for (int i = 0; i < 12; ++i) {
        char tm[16];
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
    ASSERT_GE(good.size(), 132u);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 40; ++round) {
        std::string bad = good;
        for (int k = 0; k < 8; ++k) bad[next() % bad.size()] = static_cast<char>(next() >> 16);
        if (round % 5 == 0) bad.resize(next() % bad.size());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
        ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
        CDownMsgLog::Get().Clear();
        const CDownMsg m = Ask(day, 1 + round % 2, 10);
        EXPECT_NE(UINT32_MAX, m.status) << round;
        Cbmd_CDown_FileListDestory();
    }
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
}

TEST_F(CDownList, GroupAsksThirtyOneDaysAndSharesEqualRequests) {
    const std::string day = Day(0);
    Start(Script(day, Ev("g1", day + "000100")));
    ASSERT_EQ(0u, Cbmd_CDown_ListGroupInit());
    uint64_t id = 0, same = 0, other = 0;
    ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, 5, 0, &id));
    ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, 5, 0, &same));
    EXPECT_EQ(id, same);
    for (uint32_t n = 6; n < 6 + 15; ++n) ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, n, 0, &other));
    EXPECT_EQ(1u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, 99, 0, &other)) << "17th group";
    CDownMsg m;
    for (int i = 0; i < 3000 && !CDownMsgLog::Get().Wait(id, &m, 0); ++i) {
        Cbmd_CDown_ListGroupUnBlockProcess(0);
        Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
        Cos_Sleep(2);
    }
    ASSERT_TRUE(CDownMsgLog::Get().Wait(id, &m));
    EXPECT_EQ(100u, m.status);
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
            asked.insert(std::string(from).substr(0, 8));
        }
        iTrd_Json_Delete(b);
        iTrd_Json_Delete(j);
    }
    EXPECT_EQ(31u, asked.size());
    for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(1u, asked.count(Day(i))) << i;
    Cbmd_CDown_ListGroupDestory();
}

// Runs queued deletions on the test's thread until the message came.
CDownMsg RunDel(uint64_t id) {
    CDownMsg m;
    for (int i = 0; i < 10 && !CDownMsgLog::Get().Wait(id, &m, 0); ++i) Cbmd_CDown_DelBlockProcess();
    EXPECT_TRUE(CDownMsgLog::Get().Wait(id, &m)) << id;
    return m;
}

TEST_F(CDownList, ConfirmedDayDeletionMarksTheListRefusedLeavesItAlone) {
    const std::string day = Day(10);
    Start(Script(day, Ev("e1", day + "101010") + "," + Ev("e2", day + "090000"),
                 R"({"/c/delete/v3/eventbyday":[{"body":{"status":1}},{"body":{"status":0}}]})"));
    ASSERT_EQ(0u, Cbmd_CDown_DelInit());
    EXPECT_EQ(2u, Ask(day, 1, 10).eids.size());
    Cbmd_CDown_FileListDestory();  // saved
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    uint64_t id = 0;
    EXPECT_EQ(1u, Cbmd_CDown_DelOneDayProcess(kPeer, kType, "2020010", &id)) << "7 characters";
    const std::string full = day + "123456";
    ASSERT_EQ(0u, Cbmd_CDown_DelOneDayProcess(kPeer, kType, full.c_str(), &id));
    EXPECT_EQ(0u, RunDel(id).result) << "status 1";
    CDownMsgLog::Get().Clear();
    EXPECT_EQ(2u, Ask(day, 1, 10).eids.size());
    ASSERT_EQ(0u, Cbmd_CDown_DelOneDayProcess(kPeer, kType, day.c_str(), &id));
    EXPECT_EQ(1u, RunDel(id).result);
    EXPECT_EQ(0u, Ask(day, 1, 10).eids.size());
    Cbmd_CDown_FileListDestory();
    const std::string file = CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/list_vb/" +
                             std::to_string(kType) + "/" + day + ".list";
    EXPECT_EQ("1 1", CDownSh("python3 -c \"d=open('" + file + "','rb').read(); print(d[32+97], d[32+98])\""));
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    Cbmd_CDown_DelDestory();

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
        x.ucVersion = '2' + 47;
    }
    std::snprintf(e[0].aucEid, sizeof(e[0].aucEid), "a\"b");
    std::snprintf(e[1].aucEid, sizeof(e[1].aucEid), "c");
    char hash[CBMD_CDOWN_HASH_LEN] = {};
    ASSERT_EQ(0u, Cbmd_CDown_MakeHash(hash, "dave", "pw"));
    uint64_t id = 0;
    {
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
