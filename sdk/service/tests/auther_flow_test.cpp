// Device authentication end to end against the local test service: the
// lookup GET, the device query, the service-route query and the
// registration, with the auther's states reported in order and the
// addresses of the answers in the store.
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "cos_log_capture.h"
#include "meau.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_test_store.h"
#include "auther_fixture.h"

namespace {

// Drives one full run from Tras_Start until the auther settles registered with no pending event,
// then reads the service's request log in send order: entry 0 must be the lookup GET and entry 1
// the device query, so any request sent before them would shift these checks.
TEST_F(AutherFlow, LookupQueryRouteAndRegistration) {
    CosLogCapture log;
    Tras_Start();
    ASSERT_TRUE(RunUntil(EN_TRAS_AUTHER_STATE_REGIST));
    const auto all = services_->HttpLog();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ("/api/servAuthAddr.php?cid=4242&companyid=C&appid=Afailip=", Field(all[0], "target"));
    EXPECT_EQ("GET", Field(all[0], "method"));
    EXPECT_EQ("/auth/device/query", Field(all[1], "path"));
    std::string body = Field(all[1], "body");
    // rfind with position 0 can only match at the very start, so this is a starts-with check: the
    // body must open with exactly these keys in this order, and anything after the closing brace
    // is tolerated.
    EXPECT_EQ(0u, body.rfind(R"({"cid":"4242","company_id":"C","company_key":"K-SECRET","app_id":"A","service":"0"})", 0))
        << body;
    // The route query is found by path rather than by log position and must have gone out exactly
    // once; its system list asks for 1, 3, 4 and 5, the same four systems the scripted answer
    // returns.
    const auto route = Logged("/auth/route/query/service");
    ASSERT_EQ(1u, route.size());
    EXPECT_NE(std::string::npos, Field(route[0], "body").find(
                                     R"("system_list":[{"system_id":"1"},{"system_id":"3"},{"system_id":"4"},{"system_id":"5"}])"));
    EXPECT_EQ(1u, Logged("/auth/device/register").size());
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        // The callback appends under this same mutex, so the vector is read under the lock; QUERY,
        // AUTHERD, REGIST is the whole expected sequence, with no repeats and no other states.
        const std::vector<int> want = {EN_TRAS_AUTHER_STATE_QUERY, EN_TRAS_AUTHER_STATE_AUTHERD,
                                       EN_TRAS_AUTHER_STATE_REGIST};
        EXPECT_EQ(want, g_states);
    }
    EXPECT_TRUE(log.Has("truns auther status to autherd"));
    EXPECT_TRUE(log.Has("truns auther status to regist"));
    const std::string local = "127.0.0.1:" + std::to_string(Port());
    EXPECT_EQ(local, TrasTestStore_Text(MECF_KEYID_OWNER, "auth_serv"));
    EXPECT_EQ(local, TrasTestStore_Text(MECF_KEYID_OWNER, "comm_serv"));
    EXPECT_EQ("http://" + local, TrasTestStore_Text(MECF_KEYID_OWNER, "info_serv"));
    EXPECT_EQ(local, TrasTestStore_Text(MECF_KEYID_OWNER, "push_serv"));
    EXPECT_EQ(local, TrasTestStore_Text(MECF_KEYID_OWNER, "cloud_serv"));
    // cp-new comes from the device query answer and replaces the seeded cp-old; SYM comes from the
    // registration answer.
    EXPECT_EQ("cp-new", TrasTestStore_Text(MECF_KEYID_OWNER, "cpass"));
    EXPECT_EQ(1u, TrasTestStore_Num(MECF_KEYID_OWNER, "auth_status"));
    EXPECT_EQ("SYM", TrasTestStore_Text(MECF_KEYID_OWNER, "symbol"));
    // Every captured log line is scanned so that neither the company key nor the new CID password
    // is ever written out.
    for (const std::string &l : log.Lines()) {
        EXPECT_EQ(std::string::npos, l.find("K-SECRET")) << l;
        EXPECT_EQ(std::string::npos, l.find("cp-new")) << l;
    }
}

class AutherViewer : public AutherFlow {
protected:
    // The base fixture passes this role to both the store reset and Tras_Init, so the whole run
    // happens as a viewer.
    uint8_t Role() const override { return EN_TRAS_BASE_VIEWER; }
};

// A viewer with two subscribed peers sends one batch query for both once it is registered; the
// script accepts 9001 with a route and refuses 9002 with code 2205.
TEST_F(AutherViewer, PeersAreQueriedInOneBatchAndTheirAnswersApplied) {
    const uint8_t secret[16] = {1};
    Mecf_AddKeyId(9001, 1);  // the store holds the peers' records
    Mecf_AddKeyId(9002, 1);
    ASSERT_EQ(0u, Tras_SetSubInfo(9001, secret, 0));
    ASSERT_EQ(0u, Tras_SetSubInfo(9002, secret, 0));
    Tras_Start();
    ASSERT_TRUE(RunUntil(EN_TRAS_AUTHER_STATE_REGIST));
    stru_TRAS_BASE *b = TrasBase_Get();
    // Only flow passes are driven here, and the wait ends once 9001's cloud_serv holds the system
    // 4 host from the batch answer.
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(b);
        return TrasTestStore_Text(9001, "cloud_serv") == "cloud.test:443";
    }));
    const auto batch = Logged("/auth/device/batchquery");
    ASSERT_EQ(1u, batch.size());
    // Both peers go in a single cid_list, 9001 then 9002, each with flag 1.
    EXPECT_NE(std::string::npos, Field(batch[0], "body").find(
                                     R"("cid_list":[{"cid":"9001","flag":"1"},{"cid":"9002","flag":"1"}])"));
    EXPECT_EQ("http://info.test", TrasTestStore_Text(9001, "info_serv"));  // the bad host was skipped
    EXPECT_EQ("3.3.0", TrasTestStore_Text(9001, "plat_version"));
    EXPECT_EQ(4u, TrasTestStore_Num(9001, "os_type"));
    stru_TRAS_PEER *p = TrasPeerInfo_Find(9001);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, p->ucSubReq.load());
    EXPECT_EQ(0, p->ucDevQueryMark.load());
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(9002));  // refused by the service: removed
}

}  // namespace

namespace {

// One fault per run: the device query's answer as the service gives it.
struct Fault {
    const char *name;
    const char *queryRoute;  // the "/auth/device/query" behaviour
    uint8_t state;           // where the auther settles
    // The auther error expected once it settles; 0 means no error is recorded.
    uint32_t err;
};

// With the seeded CID 4242, a 2205 answer still ends registered with no error; init_status 3 gives
// 1208, and code 2001 gives 1001, the same value Meau_ServerCodeToErrCode gives for 2001.
const Fault kFaults[] = {
    {"not json", R"({"body": "<html>proxy error</html>"})", EN_TRAS_AUTHER_STATE_QUERY, 0},
    {"2205 with a cid", R"({"body": {"code": 2205}})", EN_TRAS_AUTHER_STATE_REGIST, 0},
    {"removed", R"({"body": {"code": 1000, "data": {"init_status": 3, "cid": "4242", "cpassword": "p", "symbol": "S"}}})",
     EN_TRAS_AUTHER_STATE_ERR, 1208},
    {"refused", R"({"body": {"code": 2001}})", EN_TRAS_AUTHER_STATE_ERR, 1001},
};

class AutherFault : public AutherFlow, public ::testing::WithParamInterface<Fault> {
protected:
    std::string Script() const override {
        std::string s = kAutherScript;
        const std::string from = R"("/auth/device/query": {"body": {"code": 1000, "data": {"init_status": 1, "os_type": 3, "region": 2,
                                   "cid": "4242", "cpassword": "cp-new"}}},)";
        // The text to replace must match the script's device query entry byte for byte, trailing
        // comma and line break included; if it is not found the script is returned unchanged and
        // the run gets the normal answer.
        const size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), std::string("\"/auth/device/query\": ") + GetParam().queryRoute + ",");
        return s;
    }
};

TEST_P(AutherFault, SettlesWhereItShould) {
    const Fault &f = GetParam();
    Tras_Start();
    stru_TRAS_BASE *b = TrasBase_Get();
    // The not-json row never settles anywhere new, so instead of waiting for a state it checks
    // that the query is retried.
    if (f.state == EN_TRAS_AUTHER_STATE_QUERY) {
        // Asked, answered with garbage: still querying, the flow still runs,
        // and the pacing asks again.
        ASSERT_TRUE(WaitFor([&] {
            TrasBase_FlowPass(b);
            TrasBase_EventPass(b);
            // A fail count above zero shows that the garbage answer was handled, not merely that
            // the request was sent.
            return Logged("/auth/device/query").size() == 1 && b->ucSvcFailNum.load() > 0;
        }));
        EXPECT_EQ(EN_TRAS_AUTHER_STATE_QUERY, b->ucAutherState.load());
        // Moving the clock 90 forward lets the pacing expire, so a later flow pass sends the
        // second query.
        Advance(90);
        ASSERT_TRUE(WaitFor([&] {
            TrasBase_FlowPass(b);
            return Logged("/auth/device/query").size() == 2;
        }));
        // The flow state stays 2 here, unlike the ERR rows below, which wait for 3.
        EXPECT_EQ(2, b->ucFlowState.load());
        return;
    }
    // The other rows wait for the auther to settle with no pending event, then compare the
    // recorded error.
    ASSERT_TRUE(RunUntil(f.state)) << f.name;
    EXPECT_EQ(f.err, b->uiAutherErr.load()) << f.name;
    if (f.state == EN_TRAS_AUTHER_STATE_ERR) {
        ASSERT_TRUE(WaitFor([&] {
            TrasBase_FlowPass(b);
            return b->ucFlowState.load() == 3;
        })) << f.name;  // the transport stops
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, AutherFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &i) {
                             std::string n = i.param.name;
                             // Test names accept only letters, digits and underscores, so every
                             // other character becomes '_': "2205 with a cid" becomes
                             // 2205_with_a_cid.
                             for (char &c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

}  // namespace

namespace {

class AutherFailing : public AutherFlow {
protected:
    std::string Script() const override {
        std::string s = kAutherScript;
        const std::string key = "\"/auth/device/query\": ";
        const size_t at = s.find(key);
        // The cut runs from the device query key to the first "}}}," after it, the end of that
        // route, with its 4 characters included, and a 500 status with a plain body takes its
        // place.
        const size_t end = s.find("}}},", at) + 4;
        s.replace(at, end - at, key + R"({"status": 500, "body": "down"},)");
        return s;
    }
};

TEST_F(AutherFailing, ThreeFailedRequestsBringALookupAtOnce) {
    Tras_Start();
    stru_TRAS_BASE *b = TrasBase_Get();
    // Each round waits until query number asked has gone out and its failure has been handled,
    // then moves the clock past that round's pacing: 82, 123 and 164 for rounds 1, 2 and 3.
    for (size_t asked = 1; asked <= 3; ++asked) {
        ASSERT_TRUE(WaitFor([&] {
            TrasBase_FlowPass(b);
            TrasBase_EventPass(b);
            // Sent and its failure handled (the handler clears the pending id).
            return Logged("/auth/device/query").size() == asked && b->uiDevQueryReqId.load() == 0;
        })) << asked;
        Advance(41 * static_cast<uint32_t>(asked + 1));  // the query pacing
    }
    // The third failure forces a new lookup on the next pass.
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(b);
        // A second lookup GET in the log is the forced re-lookup, and the auther is still in QUERY
        // when it goes out.
        return Logged("/api/servAuthAddr.php").size() == 2;
    }));
    EXPECT_EQ(EN_TRAS_AUTHER_STATE_QUERY, b->ucAutherState.load());
}

}  // namespace

namespace {

// The service-route query answered with an error code.
struct RouteFault {
    const char *name;
    int code;
    bool askedAgain;  // after 600 s
};

class AutherRouteFault : public AutherFlow, public ::testing::WithParamInterface<RouteFault> {
protected:
    std::string Script() const override {
        std::string s = kAutherScript;
        const std::string key = "\"/auth/route/query/service\": ";
        const size_t at = s.find(key);
        // The route entry ends at the first "]}}}}," after its key, which closes the urls list and
        // four objects, so its 6 characters are included in the cut.
        const size_t end = s.find("]}}}},", at) + 6;
        // The route answer carries only the code, e.g. {"body": {"code": 2001}}, with no data.
        s.replace(at, end - at, key + "{\"body\": {\"code\": " + std::to_string(GetParam().code) + "}},");
        return s;
    }
};

// After the route query's error answer, nothing is re-sent within the first 300: that is checked
// with 20 flow passes and a 300 ms sleep for anything in flight. Another 301 takes the clock past
// 600, when 2001 is asked again and 9999 is not.
TEST_P(AutherRouteFault, AddressQueryErrorsWaitOrGiveUp) {
    Tras_Start();
    ASSERT_TRUE(RunUntil(EN_TRAS_AUTHER_STATE_REGIST));
    stru_TRAS_BASE *b = TrasBase_Get();
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(b);
        return b->uiSvcAddrReqId.load() == 0;  // answered
    }));
    Advance(300);
    for (int i = 0; i < 20; ++i) TrasBase_FlowPass(b);
    Cos_Sleep(300);
    EXPECT_EQ(1u, Logged("/auth/route/query/service").size());
    Advance(301);
    const bool again = WaitFor(
        [&] {
            TrasBase_FlowPass(b);
            return Logged("/auth/route/query/service").size() == 2;
        },
        2000);
    EXPECT_EQ(GetParam().askedAgain, again);
}

INSTANTIATE_TEST_SUITE_P(Codes, AutherRouteFault,
                         ::testing::Values(RouteFault{"code2001", 2001, true}, RouteFault{"code9999", 9999, false}),
                         [](const ::testing::TestParamInfo<RouteFault> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A lookup answer longer than the client keeps: its first lines came whole,
// the rest was dropped, so the answer as a whole is refused.
class AutherLongLookup : public AutherFlow {
protected:
    std::string Script() const override {
        std::string s = kAutherScript;
        const std::string from = R"("serv=1&info=x.test\\r\\nserv=0&info=127.0.0.1:{port}\\r\\n")";
        const size_t at = s.find(from);
        // EXPECT_NE rather than ASSERT_NE because the method returns a value; if no match is
        // found, at is npos and std::string::replace throws out_of_range.
        EXPECT_NE(std::string::npos, at);
        // The answer becomes one whole serv=0 line, then 17000 'x' characters with no line end.
        s.replace(at, from.size(), R"("serv=0&info=127.0.0.1:{port}\\r\\n)" + std::string(17000, 'x') + "\"");
        return s;
    }
};

TEST_F(AutherLongLookup, AnswerCutByTheLimitIsRefused) {
    Tras_Start();
    stru_TRAS_BASE *b = TrasBase_Get();
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(b);
        return b->ucLookupState.load() == 1;  // the lookup went out
    }));
    // This wait runs no passes, so the state must leave 1 through the answer's handling alone.
    ASSERT_TRUE(WaitFor([&] { return b->ucLookupState.load() != 1; }));
    EXPECT_EQ(3, b->ucLookupState.load());  // failed
    // Even the whole serv=0 line at the front is not stored: the auth address stays empty.
    EXPECT_STREQ("", Mecf_ParamGet_AuthAddr(MECF_KEYID_OWNER));
}

}  // namespace
