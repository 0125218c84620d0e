// The configuration store's queries and uploads against the local HTTP
// service as info server, over the real HTTP client: what the server
// receives (paths, bodies deciphered), what its answers leave in the store
// and on disk, and the retries after refusals and transport failures. The
// store runs without its thread; the test drives its passes and waits for
// each pass's requests to be answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tras_infoserver.h"

namespace {

using namespace tras_info;

constexpr uint64_t kPeer = 300;  // a viewer: its paths carry service type 1

const char *kScript = R"({"routes": {
  "/info/v3/config/support/0/business": [
    {"body": {"code": 1000, "ts": "t1", "data": {"business": {"B_TIMERECORD":
      {"S_CLOUD": {"flag": "1", "expire_date": "2030-01-01"}}}}}},
    {"body": {"code": 1004}}],
  "/info/v3/config/business/0/query": {"body": {"code": 1000, "ts": "b1",
    "data": {"business": {"B_TIMERECORD": {"enable": "0"}, "B_NONE": {}}}}},
  "/info/v3/device/0/query": {"body": {"code": 2001}},
  "/info/v3/ability/0/query": [{"body": {"code": 2001}}, {"body": {"code": 2002}}],
  "/info/v3/config/support/0/service": {"body": "this is not json"},
  "/info/v3/config/support/1/business": [{"status": 500, "body": "x"}, {"body": {"code": 1004}}],
  "/info/v3/device/1/query": {"body": {"code": 1000, "ts": "big", "data": {"name": "n", "pad": "{pad}"}},
                              "pieces": [3000, 3000, 3000]},
  "/info/v3/device/0/update": [{"body": {"code": 1000, "ts": "d2"}, "delay": 0.5},
                               {"body": {"code": 1000, "ts": "d3"}}],
  "/info/v3/config/business/0/update": {"body": {"code": 1000, "ts": "bu"}}
}})";

class TrasInfoServerTest : public TrasHttpFixture {
protected:
    std::string Script() const override {
        std::string s = kScript;
        const std::string mark = "{pad}";
        s.replace(s.find(mark), mark.size(), std::string(9000, 'p'));
        return s;
    }
    void SetUp() override {
        TrasHttpFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartStore(dir_.path(), Port(), false));
    }
    void TearDown() override {
        StopStore();
        TrasHttpFixture::TearDown();
    }
    // One query pass; waits until none of its requests is out.
    static void QueryPass() {
        Mecf_QueryProc(&g_stMecfMgr);
        EXPECT_TRUE(WaitFor([] { return !AnyBusy(); }, 15000));
    }
    static void UploadPass() {
        Mecf_SyncEngProc(&g_stMecfMgr);
        Mecf_SyncBusProc(&g_stMecfMgr);
        EXPECT_TRUE(WaitFor([] { return !AnyBusy(); }, 15000));
    }
    static bool AnyBusy() { return Mecf_InfoServerBusy() != 0; }
    size_t Requests(const std::string &path) const { return Logged(path + "\"").size(); }
    // jq's view of the last body posted to the path.
    std::string Body(const std::string &path, const std::string &filter = ".") const { return BodyJq(path, filter); }
    // A loopback port with nothing listening.
    static uint16_t ClosedPort() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
        close(s);
        return ntohs(a.sin_port);
    }
    static void SetInfoPort(uint64_t key, uint16_t port) {
        ASSERT_EQ(Mecf_ParamSet_InfoAddr(key, ("http://127.0.0.1:" + std::to_string(port)).c_str()), 0u);
    }
    // Passes (at most n) until the server saw that many requests on the path.
    int PassesUntil(const std::string &path, size_t count, bool upload, int n = 30) {
        int passes = 0;
        while (Requests(path) < count && passes < n) {
            upload ? UploadPass() : QueryPass();
            ++passes;
        }
        return passes;
    }
};

TEST_F(TrasInfoServerTest, SupportAnswerAppliedThenBusinessQueried) {
    const std::string support = "/info/v3/config/support/0/business";
    const std::string business = "/info/v3/config/business/0/query";
    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSINESS), 0u);
    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSSUPPORT), 0u);
    QueryPass();
    QueryPass();
    ASSERT_EQ(Requests(support), 1u);
    EXPECT_EQ(Requests(business), 0u);  // waits for the fresh support list
    EXPECT_EQ(Field(Logged(support + "\"")[0], "method"), "POST");
    EXPECT_EQ(Body(support), R"({"operator":"55","cid":"55","ts":""})");
    EXPECT_EQ(Count("support(4,1)"), 1u);
    EXPECT_EQ(Decipher(SysDir() + "/cfg_eng_support.db"),
              R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"1","expire_date":"2030-01-01"}}}})");
    QueryPass();
    ASSERT_EQ(Requests(business), 1u);
    EXPECT_EQ(Body(business), R"({"operator":"55","cid":"55","ts":"","business":["B_TIMERECORD"]})");
    EXPECT_EQ(Count("dl(18446744073709551615,2,{\"enable\":\"0\"})"), 1u);
    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSSUPPORT), 0u);
    EXPECT_EQ(PassesUntil(support, 2, false), 2);
    EXPECT_EQ(Body(support, ".ts"), "\"t1\"");
}

TEST_F(TrasInfoServerTest, ScriptedFailures) {
    for (uint32_t k : {EN_MECF_QUERY_TYPE_DEVINFO, EN_MECF_QUERY_TYPE_ABILITY, EN_MECF_QUERY_TYPE_SRVSUPPORT}) {
        Mecf_NtyQuery(MECF_KEYID_OWNER, k);
    }
    for (int i = 0; i < 10; ++i) QueryPass();
    EXPECT_EQ(Requests("/info/v3/device/0/query"), 2u);       // the same code twice, then none
    EXPECT_EQ(Requests("/info/v3/ability/0/query"), 3u);      // a new second code: a third
    EXPECT_EQ(Requests("/info/v3/config/support/0/service"), 1u);  // not JSON: one only

    // HTTP 500: the address is fetched again; retried after the back-off.
    ASSERT_EQ(Mecf_AddKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER), 0u);
    SetInfoPort(kPeer, Port());
    ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 1), 0u);
    // A new peer's record asks for its support list among others.
    const std::string support = "/info/v3/config/support/1/business";
    const size_t before = 0;
    EXPECT_EQ(PassesUntil(support, before + 1, false), 2);
    EXPECT_EQ(Count("Tras_SetGetInfServAddr(300)"), 1u);
    EXPECT_EQ(PassesUntil(support, before + 2, false), 7);
    // A refused connection: the same, and the query arrives once the server is back.
    SetInfoPort(kPeer, ClosedPort());
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_BUSSUPPORT);
    QueryPass();
    QueryPass();
    EXPECT_EQ(Count("Tras_SetGetInfServAddr(300)"), 2u);
    SetInfoPort(kPeer, Port());
    EXPECT_EQ(PassesUntil(support, before + 3, false), 7);

    // An answer made overlong by its pieces is not applied.
    Mecf_NtyQuery(kPeer, EN_MECF_QUERY_TYPE_DEVINFO);
    EXPECT_LE(PassesUntil("/info/v3/device/1/query", 1, false), 3);
    EXPECT_STREQ(Mecf_ParamGet_DevName(kPeer), "");
    Mecf_Lock();
    EXPECT_STREQ(Mecf_MemKeyIdGet(kPeer)->stTsInf.s_dev, "");
    Mecf_UnLock();
}

TEST_F(TrasInfoServerTest, DeviceNameUploadedAndPendingStateCleared) {
    const std::string update = "/info/v3/device/0/update";
    ASSERT_EQ(Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, "mid-7"), 0u);
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "Porch"), 0u);
    ASSERT_EQ(Mecf_SyncFileFlushDirty(), 0u);
    const std::string status = SysDir() + "/cfg_eng_status.db";
    ASSERT_EQ(access(status.c_str(), F_OK), 0);
    // The server is down: the status file stays; the upload arrives once it is back.
    SetInfoPort(MECF_KEYID_OWNER, ClosedPort());
    UploadPass();
    ASSERT_EQ(Mecf_SyncFileFlushDirty(), 0u);
    EXPECT_EQ(access(status.c_str(), F_OK), 0);
    SetInfoPort(MECF_KEYID_OWNER, Port());
    // The first answer is late (0.5 s): a change made meanwhile goes in a second upload.
    Mecf_SyncEngProc(&g_stMecfMgr);
    for (int i = 0; i < 10 && Requests(update) == 0; ++i) {
        WaitFor([&] { return Requests(update) != 0; }, 300);
        Mecf_SyncEngProc(&g_stMecfMgr);
    }
    ASSERT_EQ(Requests(update), 1u);
    EXPECT_EQ(Body(update, "[.operator, .cid, .name, has(\"sign\"), has(\"bind_mid\")]"),
              R"(["55","55","Porch",true,false])");
    ASSERT_EQ(Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "Gate"), 0u);
    EXPECT_TRUE(WaitFor([] { return !AnyBusy(); }, 15000));
    EXPECT_EQ(Count("Tras_SetUpdateState(18446744073709551615,21)"), 1u);
    EXPECT_EQ(PassesUntil(update, 2, true), 1);
    EXPECT_EQ(Body(update, ".name"), "\"Gate\"");
    UploadPass();
    ASSERT_EQ(Mecf_SyncFileFlushDirty(), 0u);
    EXPECT_NE(access(status.c_str(), F_OK), 0);
    Mecf_Lock();
    EXPECT_STREQ(g_stMecfMgr.stOwnerInf.stTsInf.s_dev, "d3");
    Mecf_UnLock();

    // A business unit's upload carries its hook's members under "business".
    ASSERT_EQ(Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSSUPPORT), 0u);
    QueryPass();
    QueryPass();
    ASSERT_EQ(Mecf_NtyUpdate(MECF_KEYID_OWNER, 4, EN_MECF_SYNC_SRC_UI), 0u);
    UploadPass();
    EXPECT_EQ(Body("/info/v3/config/business/0/update"),
              R"({"operator":"55","cid":"55","business":{"B_TIMERECORD":{"enable":"1","days":"127"}}})");
    EXPECT_EQ(Count("Tras_SetUpdateState(18446744073709551615,516)"), 1u);
}

}  // namespace
