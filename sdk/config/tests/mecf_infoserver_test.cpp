// The info-server exchange over a fake HTTP client registered in the
// neighbour table: queries (order, bodies, gates, retries, back-off),
// answers applied to records, uploads (bodies, merging, retries, pending
// state) and the push-notice body. The fake keeps each request and the test
// answers it (pieces, finished or failed) on its own thread; answers travel
// in clear (its decipher leaves them as they are).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mecf_sync_int.h"
#include "mecf_test_util.h"

namespace {

struct FakeReq {
    std::string host;
    uint16_t port;
    std::string path;
    std::string body;
    PFUN_MECF_HTTP_RECV recv;
    PFUN_MECF_HTTP_FINISHED finished;
    PFUN_MECF_HTTP_FAILED failed;
    void *user;
};

struct FakeHttp {
    static inline std::vector<FakeReq> reqs;
    static inline bool refuse = false;
    static inline uint32_t addrState = 4;
    static inline bool decrFail = false;  // the answer does not decipher

    static uint32_t Post(const char *host, uint16_t port, const char *url, const unsigned char *body, uint32_t len,
                         PFUN_MECF_HTTP_RECV recv, PFUN_MECF_HTTP_FINISHED fin, PFUN_MECF_HTTP_FAILED fail, void *user,
                         uint32_t *handle) {
        if (refuse) {
            fail(user, 12);  // no slot: reported inside the call
            return 1;
        }
        reqs.push_back({host, port, url, std::string(reinterpret_cast<const char *>(body), len), recv, fin, fail, user});
        *handle = static_cast<uint32_t>(reqs.size());
        return 0;
    }
    static uint32_t Decr(unsigned char *, uint32_t) { return decrFail ? 1 : 0; }
    static uint32_t SetGetInfServAddr(uint64_t key) {
        Mecf_RecordCall("Tras_SetGetInfServAddr", {std::to_string(key)});
        return 0;
    }
    static uint32_t GetInfServAddrState(uint64_t, uint32_t *state) {
        *state = addrState;
        return 0;
    }
    static const stru_MECF_EXT_FUNCS &Table() {
        static stru_MECF_EXT_FUNCS t;
        t.Tras_Httpclient_SendAsyncPostRequest = &Post;
        t.Tras_Http_DecrBuffer = &Decr;
        t.Tras_SetGetInfServAddr = &SetGetInfServAddr;
        t.Tras_GetInfServAddrState = &GetInfServAddrState;
        return t;
    }
};

// Hands the answer to the request's callbacks in pieces of the given sizes.
void Answer(const FakeReq &r, const std::string &text, std::vector<size_t> pieces = {}) {
    size_t off = 0;
    for (size_t n : pieces) {
        r.recv(reinterpret_cast<const unsigned char *>(text.data() + off), static_cast<uint32_t>(n), r.user);
        off += n;
    }
    if (off < text.size()) {
        r.recv(reinterpret_cast<const unsigned char *>(text.data() + off), static_cast<uint32_t>(text.size() - off),
               r.user);
    }
    r.finished(r.user);
}

std::string Jq(const std::string &json, const std::string &filter) {
    std::string quoted;
    for (char c : json) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return CosRunTool("printf '%s' '" + quoted + "' | jq -c '" + filter + "'").out;
}

class MecfInfoServerTest : public MecfPeerTest {
protected:
    static constexpr uint64_t kOwnCid = 55;
    void SetUp() override {
        MecfPeerTest::SetUp();
        ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
        FakeHttp::reqs.clear();
        FakeHttp::refuse = false;
        FakeHttp::addrState = 4;
        FakeHttp::decrFail = false;
        Mecf_SetExtFuncs(&FakeHttp::Table());
        ASSERT_EQ(Mecf_ParamSet_Cid(kOwnCid, "pw"), 0u);
        ASSERT_EQ(Mecf_ParamSet_InfoAddr(MECF_KEYID_OWNER, "http://127.0.0.1:8080"), 0u);
        ASSERT_EQ(Mecf_ParamSet_InfoAddr(kPeer, "http://127.0.0.1:8080"), 0u);
        ASSERT_EQ(Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, 1), 0u);
        ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 1), 0u);
        ASSERT_EQ(mecf_doubles::RegisterModule(4, "B_TIMERECORD", R"("B_TIMERECORD":{"enable":"1"})"), 0u);
        FlushJobs();
        MecfCalls();
    }
    void TearDown() override {
        Mecf_ClearExtFuncs(&FakeHttp::Table());
        mecf_doubles::ResetModules();
        MecfPeerTest::TearDown();
        Cos_CfgFileDeInit();
    }
    // Runs the passes until no job is left (answers given to whatever goes out).
    void FlushJobs() {
        for (int i = 0; i < 20; ++i) {
            QueryPass();
            UploadPass();
            for (const FakeReq &r : Take()) Answer(r, R"({"code":1004})");
        }
    }
    static void QueryPass() { Mecf_QueryProc(&g_stMecfMgr); }
    static void UploadPass() {
        Mecf_SyncEngProc(&g_stMecfMgr);
        Mecf_SyncBusProc(&g_stMecfMgr);
    }
    static std::vector<FakeReq> Take() {
        std::vector<FakeReq> out;
        out.swap(FakeHttp::reqs);
        return out;
    }
    // Passes until a request goes out (at most n); the requests.
    static std::vector<FakeReq> QueryUntilSent(int n = 10) {
        for (int i = 0; i < n && FakeHttp::reqs.empty(); ++i) QueryPass();
        return Take();
    }
    stru_MECF_KEYID_INF &Own() { return g_stMecfMgr.stOwnerInf; }
};

TEST(MecfInfoServerParse, AddressForms) {
    const struct {
        const char *addr;
        uint32_t rc;
        const char *host;
        uint16_t port;
    } rows[] = {
        {"http://info.example", 0, "info.example", 80},
        {"http://info.example:8080/v3/x", 0, "info.example", 8080},
        {"http://10.0.0.1:", 0, "10.0.0.1", 0},
        {"http://h:65535", 0, "h", 65535},
        {"http://h:70000", 1, "", 0},  // would wrap into another port
        {"http://h:80a", 1, "", 0},
        {"https://info.example", 1, "", 0},
        {"http://", 1, "", 0},
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 80},  // 64 characters
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, "", 0},  // 65
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.addr);
        char host[MECF_HOST_LEN] = {};
        uint16_t port = 0;
        EXPECT_EQ(Mecf_InfoServerParse(r.addr, host, &port), r.rc);
        if (r.rc == 0) {
            EXPECT_STREQ(host, r.host);
            EXPECT_EQ(port, r.port);
        }
    }
    char host[MECF_HOST_LEN];
    uint16_t port;
    EXPECT_EQ(Mecf_InfoServerParse(nullptr, host, &port), 2u);
    EXPECT_EQ(Mecf_InfoServerParse("http://h", nullptr, &port), 2u);
    EXPECT_EQ(Mecf_InfoServerParse("http://h", host, nullptr), 2u);
}

// BUS-SUPPORT goes first, its answer is applied (listener, file, stamp),
// BUSINESS follows in a later pass with the fresh list, the next body
// carries the stamp.
TEST_F(MecfInfoServerTest, SupportThenBusinessWithStamps) {
    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSINESS), 0u);
    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSSUPPORT), 0u);
    QueryPass();
    EXPECT_TRUE(Take().empty());  // a new job waits one pass
    QueryPass();
    std::vector<FakeReq> r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].host, "127.0.0.1");
    EXPECT_EQ(r[0].port, 8080);
    EXPECT_EQ(r[0].path, "/info/v3/config/support/0/business");
    EXPECT_EQ(r[0].body, R"({"operator":"55","cid":"55","ts":""})");
    MecfCalls();
    const std::string data =
        R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"1","expire_date":"2030-01-01"}}}})";
    Answer(r[0], R"({"code":1000,"ts":"t1","data":)" + data + "}");
    const auto calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_support(4,1)"), 1u);
    EXPECT_EQ(MecfCount(calls, "Mecf_CmdAdd(" + kOwnKey + ",1,1,7,0,0)"), 1u);
    EXPECT_STREQ(Own().stTsInf.s_spt, "t1");
    char dir[MECF_PATH_LEN];
    ASSERT_EQ(Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_ENG, dir), 0u);
    EXPECT_EQ(CosRunTool(MecfRefDecipher(std::string(dir) + "/cfg_eng_support.db") + " | jq -c .").out,
              CosRunTool("echo '" + data + "' | jq -c .").out);

    QueryPass();
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/info/v3/config/business/0/query");
    EXPECT_EQ(r[0].body, R"({"operator":"55","cid":"55","ts":"","business":["B_TIMERECORD"]})");
    Answer(r[0], R"({"code":1004})");

    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSSUPPORT), 0u);
    r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, R"({"operator":"55","cid":"55","ts":"t1"})");
}

TEST_F(MecfInfoServerTest, BodiesOfEveryKind) {
    snprintf(Own().stTsInf.s_abi, MECF_TEXT_LEN, "%s", "a\"b");
    ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_PUSH), 0u);
    for (uint32_t k : {EN_MECF_QUERY_TYPE_SRVSUPPORT, EN_MECF_QUERY_TYPE_ABILITY, EN_MECF_QUERY_TYPE_DEVINFO}) {
        Mecf_NtyQuery(MECF_KEYID_OWNER, k);
    }
    auto r = QueryUntilSent();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].path, "/info/v3/config/support/0/service");
    EXPECT_EQ(r[0].body, R"({"operator":"55","cid":"55"})");
    EXPECT_EQ(r[1].path, "/info/v3/ability/0/query");
    EXPECT_EQ(r[1].body, R"({"cid":55,"ts":"a\"b"})");  // the stamp escaped
    EXPECT_EQ(r[2].path, "/info/v3/device/0/query");
    for (const auto &q : r) Answer(q, R"({"code":1004})");
    // SERVICE waits for SERVICE-SUPPORT marked with it.
    Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_SERVICE);
    Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_SRVSUPPORT);
    r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/info/v3/config/support/0/service");
    Answer(r[0], R"({"code":1004})");
    r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/info/v3/config/service/0/query");
    EXPECT_EQ(r[0].body, R"({"operator":"55","cid":"55","ts":"","service":["S_PUSH"]})");
    Answer(r[0], R"({"code":1004})");
}

// The gates: authentication, address state, on-line class-4 peers.
TEST_F(MecfInfoServerTest, GatesHoldQueries) {
    ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 0, 1), 0u);
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_DEVINFO);
    for (int i = 0; i < 5; ++i) QueryPass();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(log_.Count("But AUTH NOT PASS"), 1u);  // logged once per 50 passes
    ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 1), 0u);
    FakeHttp::addrState = 2;
    for (int i = 0; i < 3; ++i) QueryPass();
    EXPECT_TRUE(Take().empty());
    FakeHttp::addrState = 4;
    auto r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, R"({"cid":300,"ts":""})");
    Answer(r[0], R"({"code":1004})");

    // An on-line class-4 peer is asked only BUS-SUPPORT.
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(kPeer);
        p->stCertificate.version_class = EN_MECF_VERSION_CLASS_4;
        Mecf_AtomicSet(p->uiOnlineStatus, EN_MECF_ONLINE_STATUS_ONLINE);
    }
    for (uint32_t k = 0; k < EN_MECF_QUERY_TYPE_NUM; ++k) Mecf_NtyQuery(kPeer, k);
    r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/info/v3/config/support/1/business");  // a viewer's path
    EXPECT_TRUE(log_.Has("Is Online Not Need Query Info [Query:DEV-INFO]"));
    // A need marked while the kind is out is ignored.
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_BUSSUPPORT);
    EXPECT_TRUE(log_.Has("[Query:BUS-SUPPORT] But Have Busy Task"));
    Answer(r[0], R"({"code":1004})");
}

// Retries by result code and after transport failures.
TEST_F(MecfInfoServerTest, RetriesByCodeAndBackoff) {
    const struct {
        const char *name;
        std::vector<std::string> answers;  // one per request, in turn
        size_t requests;                   // requests made in all
    } rows[] = {
        {"same code twice", {R"({"code":2001})", R"({"code":2001})", R"({"code":2001})"}, 2},
        {"new second code", {R"({"code":2001})", R"({"code":2002})", R"({"code":2002})"}, 3},
        {"not JSON", {"<html>", "<html>"}, 1},
        {"no code", {R"({"ts":"x"})", R"({"ts":"x"})"}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_DEVINFO);
        size_t made = 0;
        for (int pass = 0; pass < 12; ++pass) {
            QueryPass();
            for (const FakeReq &r : Take()) {
                Answer(r, row.answers[std::min(made, row.answers.size() - 1)]);
                ++made;
            }
        }
        EXPECT_EQ(made, row.requests);
        // Gone after its idle passes; a new mark starts a new job.
        for (int pass = 0; pass < 8; ++pass) QueryPass();
        EXPECT_EQ(g_stMecfMgr.stQueryList.uiCount, 0u);
    }
    // A transport failure: the address is fetched again and the query
    // retried after a back-off of 5 passes.
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_DEVINFO);
    auto r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    MecfCalls();
    r[0].failed(r[0].user, 7);  // HTTP 500
    EXPECT_EQ(MecfCount(MecfCalls(), "Tras_SetGetInfServAddr(300)"), 1u);
    int passes = 0;
    while (FakeHttp::reqs.empty() && passes < 20) {
        QueryPass();
        ++passes;
    }
    EXPECT_EQ(passes, 7);  // the back-off (5) must lie below the reset tick
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    r[0].failed(r[0].user, 8);  // refused connection
    passes = 0;
    while (FakeHttp::reqs.empty() && passes < 20) {
        QueryPass();
        ++passes;
    }
    EXPECT_EQ(passes, 12);  // each failure adds 5 passes until a new need
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    Answer(r[0], R"({"code":1004})");
    // An answer that does not decipher drops the query until its next need.
    FakeHttp::decrFail = true;
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_DEVINFO);
    r = QueryUntilSent();
    ASSERT_EQ(r.size(), 1u);
    Answer(r[0], R"({"code":1000,"ts":"u","data":{}})");
    for (int i = 0; i < 12; ++i) QueryPass();
    EXPECT_TRUE(Take().empty());
    FakeHttp::decrFail = false;
    // A refused send drops the query until its next need.
    FakeHttp::refuse = true;
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_ABILITY);
    for (int i = 0; i < 12; ++i) QueryPass();
    FakeHttp::refuse = false;
    for (int i = 0; i < 12; ++i) QueryPass();
    EXPECT_TRUE(Take().empty());
}

// An answer whose pieces pass 8191 bytes is never parsed; one just below is.
TEST_F(MecfInfoServerTest, OverlongAnswerNotApplied) {
    for (const bool over : {true, false}) {
        SCOPED_TRACE(over);
        Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_DEVINFO);
        auto r = QueryUntilSent();
        ASSERT_EQ(r.size(), 1u);
        std::string text = R"({"code":1000,"ts":"big","data":{"name":"n"},"pad":")";
        const size_t total = over ? 8300 : 8191;
        text += std::string(total - text.size() - 2, 'x') + "\"}";
        // The middle piece is the one that does not fit when over; the last fits again.
        Answer(r[0], text, {4000, over ? 4290u : 4000u});
        MecfLockGuard lock;
        EXPECT_STREQ(Mecf_MemKeyIdGet(kPeer)->stTsInf.s_dev, over ? "" : "big");
    }
}

TEST_F(MecfInfoServerTest, AnswerTable) {
    auto peer = [&]() { return Mecf_MemKeyIdGet(kPeer); };
    peer()->stDevInf.language = 3;
    const uint32_t tsDirty = peer()->auiDirty[EN_MECF_FILE_TSINF];
    uint32_t code = 99;
    // 1004 changes nothing.
    EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, R"({"code":1004,"ts":"z","data":{"language":"5"}})",
                                 &code),
              0u);
    EXPECT_EQ(code, 1004u);
    EXPECT_EQ(peer()->stDevInf.language, 3u);
    EXPECT_STREQ(peer()->stTsInf.s_dev, "");
    // "1000" as a string is accepted; the same stamp twice is stored once.
    const std::string ok = R"({"code":"1000","ts":"d1","data":{"language":"5"}})";
    EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, ok.c_str(), &code), 0u);
    EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, ok.c_str(), &code), 0u);
    EXPECT_EQ(peer()->stDevInf.language, 5u);
    EXPECT_STREQ(peer()->stTsInf.s_dev, "d1");
    EXPECT_EQ(peer()->auiDirty[EN_MECF_FILE_TSINF], tsDirty + 1);
    // A numeric "ts", a missing "data", another code: refused.
    for (const char *bad : {R"({"code":1000,"ts":5,"data":{}})", R"({"code":1000,"ts":"q"})", R"({"code":1003})"}) {
        EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, bad, nullptr), 1u) << bad;
    }
    EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, "no json", &code), 1u);
    EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, nullptr, &code), 2u);
    EXPECT_EQ(Mecf_ParseQueryRsp(4242, EN_MECF_QUERY_TYPE_DEVINFO, ok.c_str(), &code), 2u);
    // A failing parser leaves the old stamp.
    EXPECT_EQ(Mecf_ParseQueryRsp(kPeer, EN_MECF_QUERY_TYPE_DEVINFO, R"({"code":1000,"ts":"d9","data":[1]})", &code),
              1u);
    EXPECT_STREQ(peer()->stTsInf.s_dev, "d1");
    EXPECT_EQ(Mecf_ParseQuery(kPeer, 6, nullptr, "x"), 1u);
    EXPECT_TRUE(log_.Has("[300] Query Unknow Type[6]"));

    // An own ABILITY answer raises four signs and queues four pushes.
    MecfCalls();
    const stru_MECF_ABILITY before = Own().stAbility;
    EXPECT_EQ(Mecf_ParseQueryRsp(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_ABILITY,
                                 R"({"code":1000,"ts":"a1","data":{"camera_info":{"count":"1"},"mic_info":{"count":"1"},)"
                                 R"("storage":{"mode":"2"},"wlan_info":{"type":"1"}}})",
                                 &code),
              0u);
    EXPECT_EQ(Own().stAbility.cam_sign, before.cam_sign + 1);
    EXPECT_EQ(Own().stAbility.mic_sign, before.mic_sign + 1);
    EXPECT_EQ(Own().stAbility.storage_sign, before.storage_sign + 1);
    EXPECT_EQ(Own().stAbility.wlan_sign, before.wlan_sign + 1);
    const auto calls = MecfCalls();
    for (int t = 1; t <= 4; ++t) {
        EXPECT_EQ(MecfCount(calls, "Mecf_CmdAdd(" + kOwnKey + ",1,1," + std::to_string(t) + ",0,0)"), 1u) << t;
    }
    EXPECT_STREQ(Own().stTsInf.s_abi, "a1");

    // BUSINESS: the known unit to its hook with source 2, the unknown one logged.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 4, 1, 0), 0u);
    MecfCalls();
    EXPECT_EQ(Mecf_ParseQueryRsp(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSINESS,
                                 R"({"code":1000,"ts":"b1","data":{"business":{"B_TIMERECORD":{"enable":"1"},)"
                                 R"("B_OTHER":{}}}})",
                                 &code),
              0u);
    const auto bus = MecfCalls();
    EXPECT_EQ(MecfCount(bus, "hook_dl(4," + kOwnKey + ",0,2,{\"enable\":\"1\"})"), 1u);
    EXPECT_EQ(MecfCount(bus, "listener_change(" + kOwnKey + ",100,4)"), 1u);
    EXPECT_TRUE(log_.Has("[" + kOwnKey + "] Query BUS[B_OTHER] Cant Find "));
    EXPECT_STREQ(Own().stTsInf.s_bus, "b1");

    // Acknowledgements.
    EXPECT_EQ(Mecf_ParseSyncEngRsp(kPeer, EN_MECF_CFG_TYPE_SERVICE, R"({"code":1000,"ts":"s5"})", &code), 0u);
    EXPECT_STREQ(peer()->stTsInf.s_srv, "s5");
    EXPECT_EQ(Mecf_ParseSyncEngRsp(kPeer, EN_MECF_CFG_TYPE_SERVICE, R"({"code":1000})", &code), 1u);
    EXPECT_EQ(Mecf_ParseSyncEng(kPeer, 7, "x"), 1u);
    EXPECT_EQ(Mecf_ParseSyncBusRsp(kPeer, R"({"code":1000,"ts":"bb"})", &code), 0u);
    EXPECT_STREQ(peer()->stTsInf.s_bus, "bb");
}

TEST_F(MecfInfoServerTest, PushNoticeBody) {
    ASSERT_NE(AddPeer(301), nullptr);
    ASSERT_EQ(Mecf_ParamSet_ServicePushToken(kPeer, "tok-secret-1"), 0u);
    ASSERT_EQ(Mecf_ParamSet_ServicePushToken(301, "tok-secret-2"), 0u);
    {
        MecfLockGuard lock;
        for (uint64_t k : {kPeer, uint64_t{301}}) Mecf_MemKeyIdGet(k)->stService.stPush.uiUser = 1;
        snprintf(Mecf_MemKeyIdGet(kPeer)->stCertificate.app_id, MECF_TEXT_LEN, "%s", "app1");
        Mecf_MemKeyIdGet(kPeer)->stDevInf.language = 2;
    }
    char *body = Mecf_Build_PushInfMalloc(7, R"({"cid":"55","msg":"motion"})");
    ASSERT_NE(body, nullptr);
    const std::string text = body;
    iTrd_Json_Free(body);
    EXPECT_EQ(Jq(text, "."), R"({"type":"7","param_list":{"cid":"55","msg":"motion"},)"
                             R"("token_list":[{"token":"tok-secret-1","app_id":"app1","language":"2"}]})");
    EXPECT_TRUE(log_.Has("[301] Have Invalid Token[***] Appid[] Flag:1"));
    EXPECT_FALSE(log_.Has("tok-secret"));
    // The longest list the business core takes is wrapped whole; longer is refused.
    const std::string list511 = "\"" + std::string(509, 'p') + "\"";
    body = Mecf_Build_PushInfMalloc(1, list511.c_str());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(Jq(body, ".param_list | length"), "509");
    iTrd_Json_Free(body);
    EXPECT_EQ(Mecf_Build_PushInfMalloc(1, ("\"" + std::string(598, 'p') + "\"").c_str()), nullptr);
    EXPECT_EQ(Mecf_Build_PushInfMalloc(1, "{not json"), nullptr);
    EXPECT_EQ(Mecf_Build_PushInfMalloc(1, nullptr), nullptr);
    {
        MecfLockGuard lock;
        Mecf_MemKeyIdGet(kPeer)->stService.stPush.uiUser = 0;
    }
    EXPECT_EQ(Mecf_Build_PushInfMalloc(1, "1"), nullptr);  // no valid token
}

// ---- uploads ----

TEST_F(MecfInfoServerTest, DeviceNameUploadAndPendingState) {
    ASSERT_EQ(Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, "mid-1"), 0u);
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "Porch"), 0u);
    EXPECT_NE(Own().astEngStatus[EN_MECF_CFG_TYPE_DEVINFO].uiNeed & EN_MECF_SYNC_NEED_UPLOAD, 0u);
    ASSERT_EQ(Mecf_SyncFileFlushDirty(), 0u);
    char dir[MECF_PATH_LEN];
    ASSERT_EQ(Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_ENG, dir), 0u);
    const std::string status = std::string(dir) + "/cfg_eng_status.db";
    EXPECT_EQ(CosRunTool(MecfRefDecipher(status) + " | jq -r .deviceinfo").out, "13");
    UploadPass();
    auto r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/info/v3/device/0/update");
    EXPECT_EQ(Jq(r[0].body, "[.operator, .cid, .name, has(\"sign\"), has(\"bind_mid\")]"),
              R"(["55","55","Porch",true,false])");
    // A change while the upload is out: a second upload after the answer,
    // with both changes.
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "Porch2"), 0u);
    UploadPass();
    EXPECT_TRUE(Take().empty());
    MecfCalls();
    Answer(r[0], R"({"code":1000,"ts":"d2"})");
    EXPECT_EQ(MecfCount(MecfCalls(), "Tras_SetUpdateState(" + kOwnKey + ",21)"), 1u);
    EXPECT_STREQ(Own().stTsInf.s_dev, "d2");
    UploadPass();
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Jq(r[0].body, ".name"), "\"Porch2\"");
    Answer(r[0], R"({"code":1000,"ts":"d3"})");
    UploadPass();
    EXPECT_EQ(g_stMecfMgr.stSyncEngList.uiCount, 0u);
    EXPECT_EQ(Own().astEngStatus[EN_MECF_CFG_TYPE_DEVINFO].uiNeed, 0u);
    ASSERT_EQ(Mecf_SyncFileFlushDirty(), 0u);
    EXPECT_NE(access(status.c_str(), F_OK), 0);
}

TEST_F(MecfInfoServerTest, UploadRetriesAndFailures) {
    // The server down: the pending state stays, the upload goes again after the back-off.
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "A"), 0u);
    UploadPass();
    auto r = Take();
    ASSERT_EQ(r.size(), 1u);
    MecfCalls();
    r[0].failed(r[0].user, 8);
    EXPECT_EQ(MecfCount(MecfCalls(), "Tras_SetGetInfServAddr(" + kOwnKey + ")"), 1u);
    int passes = 0;
    while (FakeHttp::reqs.empty() && passes < 50) {
        UploadPass();
        ++passes;
        EXPECT_NE(Own().astEngStatus[EN_MECF_CFG_TYPE_DEVINFO].uiNeed, 0u);
    }
    EXPECT_EQ(passes, 6);  // 5 passes waited
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    // An undecipherable-sized (overlong) answer also keeps it pending.
    Answer(r[0], std::string(4100, 'x'), {2000, 2000});
    for (passes = 0; FakeHttp::reqs.empty() && passes < 50; ++passes) UploadPass();
    EXPECT_EQ(passes, 11);  // back-off doubled to 10
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    // So does one that does not decipher (back-off 20).
    FakeHttp::decrFail = true;
    Answer(r[0], R"({"code":1000,"ts":"u"})");
    FakeHttp::decrFail = false;
    for (passes = 0; FakeHttp::reqs.empty() && passes < 50; ++passes) UploadPass();
    EXPECT_EQ(passes, 21);
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    // Refusals: a new code retries once, the same code again gives it up with the notice.
    Answer(r[0], R"({"code":3001})");
    UploadPass();
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    MecfCalls();
    Answer(r[0], R"({"code":3001})");
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_err(" + kOwnKey + ",5,0,3001)"), 1u);
    UploadPass();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(g_stMecfMgr.stSyncEngList.uiCount, 0u);
    EXPECT_EQ(Own().astEngStatus[EN_MECF_CFG_TYPE_DEVINFO].uiNeed, 0u);

    // Sends refused at once: each upload's in-flight count is taken off
    // once, so a later change is still uploaded.
    FakeHttp::refuse = true;
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "B"), 0u);
    for (int i = 0; i < 10; ++i) UploadPass();
    FakeHttp::refuse = false;
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "C"), 0u);
    UploadPass();
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Jq(r[0].body, ".name"), "\"C\"");
    Answer(r[0], R"({"code":1000,"ts":"ok"})");

    // A peer's microphone ability is not uploaded; its camera names are.
    for (uint32_t t : {EN_MECF_CFG_TYPE_MICINFO, EN_MECF_CFG_TYPE_CAMINFO}) {
        MecfLockGuard lock;
        Mecf_SyncAdd(Mecf_MemKeyIdGet(kPeer), kPeer, t, 0, EN_MECF_SYNC_NEED_UPLOAD);
    }
    UploadPass();
    r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(log_.Has("[300] [OBJ:"));
    EXPECT_TRUE(log_.Has("Mic Abi Not Need To Sync "));
    EXPECT_EQ(r[0].path, "/info/v3/ability/1/update");
    EXPECT_EQ(Jq(r[0].body, "[.cid, .operator, has(\"camera_info\")]"), R"(["300","55",true])");
    Answer(r[0], R"({"code":1000,"ts":"c1"})");
    // Types that are not uploaded.
    EXPECT_EQ(Mecf_SyncAdd(&Own(), MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_SUPPORT, 0, 8), 0u);
    EXPECT_TRUE(log_.Has("Not Need To SYNC:[SUPPORT]"));
}

TEST_F(MecfInfoServerTest, BusinessUpload) {
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 4, 1, 1), 0u);
    MecfCalls();
    ASSERT_EQ(Mecf_NtyUpdate(MECF_KEYID_OWNER, 4, EN_MECF_SYNC_SRC_UI), 0u);
    UploadPass();
    auto r = Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/info/v3/config/business/0/update");
    EXPECT_EQ(Jq(r[0].body, "."), R"({"operator":"55","cid":"55","business":{"B_TIMERECORD":{"enable":"1"}}})");
    EXPECT_EQ(Mecf_GetPidSupportInf(4)->uiNeed, 12u);
    MecfCalls();
    Answer(r[0], R"({"code":1000,"ts":"bu"})");
    EXPECT_EQ(MecfCount(MecfCalls(), "Tras_SetUpdateState(" + kOwnKey + ",516)"), 1u);
    UploadPass();
    EXPECT_EQ(g_stMecfMgr.stSyncBusList.uiCount, 0u);
    EXPECT_EQ(Mecf_GetPidSupportInf(4)->uiNeed, 0u);
    // A hook that gives nothing: the upload fails and the job goes.
    mecf_doubles::g_busSlots[0].ulText = "";
    ASSERT_EQ(Mecf_NtyUpdate(MECF_KEYID_OWNER, 4, EN_MECF_SYNC_SRC_UI), 0u);
    UploadPass();
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(log_.Has("Get Pid[4] Cfg Ret:0"));
    EXPECT_EQ(g_stMecfMgr.stSyncBusList.uiCount, 0u);
}

}  // namespace
