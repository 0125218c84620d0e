// The base in manual mode: flow states, the need-list's auth-address pacing,
// the event pass, identity setters and the interface's small rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cos_log_capture.h"
#include "cos_md5.h"
#include "tras_test_base.h"

namespace {

using TrasFlow = TrasManualBase;

TEST_F(TrasFlow, StartStopAndLocalAddressMoveTheFlowStates) {
    CosLogCapture log;
    Pass();
    EXPECT_EQ(1, base_->ucFlowState.load());  // init done, waiting for start
    Pass(3);
    EXPECT_EQ(1, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_Start());
    Pass();
    EXPECT_EQ(2, base_->ucFlowState.load());

    // A logout stops everything and waits for the next start: a new local
    // address does not bring a logged-out device back.
    base_->enServerState.store(EN_TRAS_SERVER_STATE_ALLOCTED);
    ASSERT_EQ(0u, Tras_Stop());
    Pass();
    EXPECT_EQ(1, base_->ucFlowState.load());
    EXPECT_EQ(EN_TRAS_SERVER_STATE_INIT, base_->enServerState.load());  // no link, and it says so
    EXPECT_TRUE(log.Has("Set Stop Flag."));
    EXPECT_TRUE(log.Has("Base Proc Stop.Clear All tunnel."));
    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.7"));
    Pass(5);
    EXPECT_EQ(1, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_Start());  // logging in again runs the flow again
    Pass();
    EXPECT_EQ(2, base_->ucFlowState.load());

    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.7"));
    EXPECT_TRUE(log.Has("SetLocalIP is same as LocalIp, IP is 10.0.0.7."));
    ASSERT_EQ(0u, Tras_SetLocalIp("0.0.0.0"));
    Pass();
    EXPECT_EQ(3, base_->ucFlowState.load());
    Pass(5);
    EXPECT_EQ(3, base_->ucFlowState.load());  // a halt stays until a restart request

    // A new address while running restarts: stop, then run again.
    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.8"));
    Pass(2);
    EXPECT_EQ(2, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.9"));
    Pass();
    EXPECT_EQ(3, base_->ucFlowState.load());
    Pass();
    EXPECT_EQ(2, base_->ucFlowState.load());
    EXPECT_EQ(1u, Tras_SetLocalIp(nullptr));
}

TEST_F(TrasFlow, LoginAfterLogoutRunsAgainWhateverThePassesSaw) {
    // Logout and login between two passes, while running and while halted;
    // a logout while halted; each ends running after a login, waiting after
    // a logout.
    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.2"));
    ASSERT_EQ(0u, Tras_Start());
    Pass(3);
    ASSERT_EQ(2, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_Stop());
    ASSERT_EQ(0u, Tras_Start());
    Pass(3);
    EXPECT_EQ(2, base_->ucFlowState.load());

    ASSERT_EQ(0u, Tras_SetLocalIp("0.0.0.0"));
    Pass();
    ASSERT_EQ(3, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_Stop());
    ASSERT_EQ(0u, Tras_Start());
    Pass(3);
    EXPECT_EQ(2, base_->ucFlowState.load());

    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.2"));
    ASSERT_EQ(0u, Tras_SetLocalIp("0.0.0.0"));
    Pass();
    ASSERT_EQ(3, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_Stop());
    Pass(2);
    EXPECT_EQ(1, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_SetLocalIp("10.0.0.3"));  // a restart request is no login
    Pass(3);
    EXPECT_EQ(1, base_->ucFlowState.load());
    ASSERT_EQ(0u, Tras_Start());
    Pass();
    EXPECT_EQ(2, base_->ucFlowState.load());

    // Logout, then login and logout again before a pass: logged out.
    ASSERT_EQ(0u, Tras_Stop());
    ASSERT_EQ(0u, Tras_Start());
    ASSERT_EQ(0u, Tras_Stop());
    Pass(3);
    EXPECT_EQ(1, base_->ucFlowState.load());
}

TEST_F(TrasFlow, SecondInitChangesNothing) {
    CosLogCapture log;
    EXPECT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
    EXPECT_TRUE(log.Has("Tras Init the thread is RUNNING, RunStatus is 1"));
    EXPECT_EQ(base_, TrasBase_Get());
    EXPECT_EQ(EN_TRAS_BASE_STREAMER, base_->ucBaseType);
}

// The line each auth-address lookup begins with.
constexpr const char *kLookupLine = "Get addr flag is uiLanguage =";

// Times (monotonic seconds) of the auth-address lookups over a clock that
// moves one second per pass.
std::vector<int64_t> LookupTimes(int passes) {
    CosLogCapture log;
    std::vector<int64_t> times;
    size_t seen = 0;
    for (int i = 0; i < passes; ++i) {
        const int64_t now = Tras_GetMonoSec();
        TrasBase_FlowPass(TrasBase_Get());
        const size_t n = log.Count(kLookupLine);
        if (n > seen) times.push_back(now);
        seen = n;
        g_trasTestTick.fetch_add(1000);
    }
    return times;
}

TEST_F(TrasFlow, AuthAddressLookupsWaitForTheRegionThenSpaceOut) {
    const std::vector<int64_t> times = LookupTimes(700);
    // Passes 1 to 3 only wait; the 4th looks up.
    ASSERT_GE(times.size(), 9u);
    EXPECT_EQ(base_->ucAuthAddrTries.load(), 10);
    // Each failed lookup waits 6 s more per try (strictly more than 6 x tries)
    // up to 60 s.
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    const std::vector<int64_t> expect = {25, 31, 37, 43, 49, 55, 61, 61};
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(expect[i], gaps[i]) << "gap " << i;
}

TEST_F(TrasFlow, KnownLanguageLooksUpAtOnce) {
    TrasTestStore_SetLanguage(MECF_KEYID_OWNER, 1);
    CosLogCapture log;
    Pass();
    EXPECT_EQ(1u, log.Count(kLookupLine));
}

TEST_F(TrasFlow, EventWithoutCallbackStaysPending) {
    static int calls = 0;
    calls = 0;
    base_->ucAutherState.store(EN_TRAS_AUTHER_STATE_AUTHERD);
    base_->ucAutherEvent.store(1);
    TrasBase_EventPass(base_);
    EXPECT_EQ(1, base_->ucAutherEvent.load());
    Tras_SetServerCallback(nullptr, [](uint8_t state, uint32_t) { calls += state; }, nullptr);
    TrasBase_EventPass(base_);
    TrasBase_EventPass(base_);
    EXPECT_EQ(EN_TRAS_AUTHER_STATE_AUTHERD, calls);
    EXPECT_EQ(0, base_->ucAutherEvent.load());
}

TEST_F(TrasFlow, StoreNeighbourTableFollowsTheBase) {
    // The store hands a changed user and password on through the table.
    ASSERT_EQ(0u, Mecf_ParamSet_User("n", "pw"));
    unsigned char expect[16];
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>("npw"), 3, expect);
    EXPECT_EQ(0, std::memcmp(expect, base_->aucUserDigest, 16));
    EXPECT_EQ(1, base_->ucInfoPubState.load());
    // Without a base the table is empty again: the store's change goes nowhere.
    ASSERT_EQ(0u, Tras_Destroy());
    EXPECT_EQ(0u, Mecf_ParamSet_User("n2", "pw2"));
    EXPECT_EQ(1u, Tras_Start());  // no base
}

TEST_F(TrasFlow, UserDigestIsTheMd5OfUserAndPasswordAndNeverLogged) {
    CosLogCapture log;
    ASSERT_EQ(0u, Tras_SetUsrInfo("admin", "s3cretPw"));
    // md5("admins3cretPw")
    unsigned char expect[16];
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>("admins3cretPw"), 13, expect);
    EXPECT_EQ(0, std::memcmp(expect, base_->aucUserDigest, 16));
    EXPECT_EQ(1, base_->ucInfoPubState.load());
    for (const std::string &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("s3cretPw")) << l;
    // The flow's start reads the stored pair the same way.
    TrasTestStore_SetUser(MECF_KEYID_OWNER, "u", "p");
    Tras_Start();
    Pass(2);
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>("up"), 2, expect);
    EXPECT_EQ(0, std::memcmp(expect, base_->aucUserDigest, 16));
}

TEST_F(TrasFlow, SessionLimitAndDevInfoFlag) {
    Tras_SetMaxSessionNum(500);
    EXPECT_EQ(128u, base_->uiMaxSession.load());
    Tras_SetMaxSessionNum(7);
    EXPECT_EQ(7u, base_->uiMaxSession.load());
    uint32_t n = 99;
    EXPECT_EQ(0u, Tras_GetCurrentSessionCount(&n));
    EXPECT_EQ(0u, n);
    Tras_SetDevBaseInfChgFlag();
    EXPECT_EQ(1, base_->ucDevUpdateState.load());
    base_->ucDevUpdateState.store(3);
    Tras_SetDevBaseInfChgFlag();
    EXPECT_EQ(3, base_->ucDevUpdateState.load());
    Tras_SetUpdateState(0, 0x4);
    Tras_SetUpdateState(0, 0x1);
    EXPECT_EQ(0x5, base_->ucOwnUpdateState.load());
}

TEST_F(TrasFlow, SubscriptionWithinAMinuteIsNotRepeated) {
    Make(EN_TRAS_BASE_VIEWER);
    CosLogCapture log;
    const uint8_t secret[16] = {1, 2, 3};
    const uint8_t other[16] = {9};
    ASSERT_EQ(0u, Tras_SetSubInfo(77, secret, 0));
    stru_TRAS_PEER *peer = TrasPeerInfo_Find(77);
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(1, peer->ucConnCmd.load());
    EXPECT_EQ(1, peer->ucDevQueryMark.load());
    EXPECT_EQ(0, peer->ucSubReq.load());  // no auth status known: the device query decides
    peer->ucSubReq.store(2);              // sent
    Advance(30);
    ASSERT_EQ(0u, Tras_SetSubInfo(77, secret, 0));
    EXPECT_TRUE(log.Has("Don't Sub again. PeerCID: 77"));
    EXPECT_EQ(2, peer->ucSubReq.load());  // one subscription
    EXPECT_EQ(1, peer->ucStateEvent.load());
    ASSERT_EQ(0u, Tras_SetSubInfo(77, other, 0));  // a new secret subscribes again
    EXPECT_EQ(0, peer->ucSubReq.load());
    Mecf_AddKeyId(78, 1);
    Mecf_SetAuthStatus(78, 1, 1);
    ASSERT_EQ(0u, Tras_SetSubInfo(78, secret, 1));
    EXPECT_EQ(1, TrasPeerInfo_Find(78)->ucSubReq.load());
    ASSERT_EQ(0u, Tras_RmvSubInfo(78));
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(78));
}

TEST_F(TrasFlow, SubscriptionIsForViewersOnly) {
    const uint8_t secret[16] = {};
    EXPECT_EQ(1u, Tras_SetSubInfo(77, secret, 0));
    EXPECT_EQ(1u, Tras_RmvSubInfo(77));
}

TEST(TrasUrl, ParseTable) {
    struct Case {
        const char *url;
        uint32_t ret;
        const char *host;
        uint16_t port;
    };
    const Case cases[] = {
        {"http://example.test", 0, "example.test", 80},
        {"http://10.1.2.3:8080/path/x", 0, "10.1.2.3", 8080},
        {"http://h.test/a:9", 0, "h.test", 80},
        {"http://", 1, "", 0},                                    // 7 characters
        {"http://a", 0, "a", 80},                                 // 8 characters
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, "", 0},  // 65
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 80},  // 64
        {"https://host.test", 1, "", 0},
        {"http://:80/x", 1, "", 0},
        {"http://h:99999", 1, "", 0},
        {"http://h:8x", 1, "", 0},
        {"http://h:", 1, "", 0},
    };
    for (const Case &c : cases) {
        char host[TRAS_HOST_LEN] = "unchanged";
        uint16_t port = 0;
        EXPECT_EQ(c.ret, Tras_UrlParse(c.url, host, &port)) << c.url;
        if (c.ret == 0) {
            EXPECT_STREQ(c.host, host) << c.url;
            EXPECT_EQ(c.port, port) << c.url;
        }
    }
    char host[TRAS_HOST_LEN];
    uint16_t port;
    CosLogCapture log;
    EXPECT_EQ(2u, Tras_UrlParse(nullptr, host, &port));
    EXPECT_TRUE(log.Has("(_VOID *)(pucSerAddr)"));
    EXPECT_EQ(2u, Tras_UrlParse("http://a.b", nullptr, &port));
    EXPECT_EQ(2u, Tras_UrlParse("http://a.b", host, nullptr));
}

}  // namespace
