// The device requests' bodies as the service receives them, and the route
// replies' handling, against the local test service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "meau.h"
#include "meau_req.h"
#include "tras.h"
#include "tras_test_store.h"
#include "meau_fixture.h"

namespace {

// Both callbacks count into calls, so a single wait can cover a mix of handler and result calls.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> result{0};
};

// Returns 0, unlike the core test's 77; here only the call count matters.
uint32_t OnRsp(uint32_t, const char *, uint32_t, void *user) {
    static_cast<Seen *>(user)->calls++;
    return 0;
}
void OnResult(uint32_t, uint32_t code, void *user) {
    auto *s = static_cast<Seen *>(user);
    s->result = code;
    s->calls++;
}

class MeauReq : public MeauFixture {
protected:
    std::string Json(const std::string &path, const std::string &f) { return BodyJq(path, f); }
};

// All four requests share one Seen, so waiting for 4 calls covers all of them; Keys lists each
// body's keys in the order the service received them, and that order is compared exactly.
TEST_F(MeauReq, DeviceRequestsSendTheirKeysInOrder) {
    Seen seen;
    ASSERT_EQ(0u, Meau_AUC_SelfDevQuery(Meau_GetOneEventId(), "SYM", "77", OnRsp, &seen));
    ASSERT_EQ(0u, Meau_AUC_SelfDevRegist(Meau_GetOneEventId(), "77", "cp-SECRET", OnRsp, &seen));
    ASSERT_EQ(0u, Meau_AUC_SelfDevUpdate(Meau_GetOneEventId(), OnRsp, &seen));
    ASSERT_EQ(0u, Meau_AUC_QueryRegistStatus(Meau_GetOneEventId(), 77, "", OnRsp, &seen));
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 4; }));
    EXPECT_EQ(R"(["cid","company_id","company_key","app_id","service"])", Keys("/auth/device/query"));
    EXPECT_EQ(R"(["company_id","company_key","app_id","plat_version","service","cid","cpassword"])",
              Keys("/auth/device/register"));
    EXPECT_EQ(R"(["plat_version","cid","cpassword","company_id","company_key","app_id","service"])",
              Keys("/auth/device/update"));
    EXPECT_EQ(R"(["cid","service"])", Keys("/auth/device/queryInitStatus"));  // empty ts left out
    EXPECT_EQ(R"("0")", Json("/auth/device/query", ".service"));               // numbers as strings
}

TEST_F(MeauReq, RouteQueryFlagsAndPeerFlags) {
    Seen seen;
    TrasTestStore_SetInfoAddr(MECF_KEYID_OWNER, "http://i.test");
    // Mask 0x1D has bits 0, 2, 3 and 4 set, giving system ids 1, 3, 4 and 5; the owner's stored
    // info address is sent as failed_host on the first entry.
    ASSERT_EQ(0u, Meau_AUC_QueryServiceRouteInf(Meau_GetOneEventId(), MECF_KEYID_OWNER, 0x1D, OnResult, &seen));
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 1; }));
    EXPECT_EQ(R"(["1","3","4","5"])", Json("/auth/route/query/service", "[.system_list[].system_id]"));
    EXPECT_EQ(R"("http://i.test")", Json("/auth/route/query/service", ".system_list[0].failed_host"));
    // Mask 0x02 alone yields an empty system list.
    ASSERT_EQ(0u, Meau_AUC_QueryServiceRouteInf(Meau_GetOneEventId(), MECF_KEYID_OWNER, 0x02, OnResult, &seen));
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 2; }));
    EXPECT_EQ("[]", Json("/auth/route/query/service", ".system_list"));

    // Peer 501 has only an info address and is sent with flag 1; 502 has both info and cloud
    // addresses and is sent with flag 0.
    const uint64_t peers[] = {501, 502};
    TrasTestStore_SetInfoAddr(501, "http://p.test");
    TrasTestStore_SetText(502, "info_serv", "http://p.test");
    TrasTestStore_SetText(502, "cloud_serv", "c.test");
    ASSERT_EQ(0u, Meau_AUC_PeerDevQuery(Meau_GetOneEventId(), peers, 2, OnRsp, &seen));
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 3; }));
    EXPECT_EQ(R"([{"cid":"501","flag":"1"},{"cid":"502","flag":"0"}])", Json("/auth/device/batchquery", ".cid_list"));
    EXPECT_EQ(R"("1")", Json("/auth/device/batchquery", ".service"));  // the peers' type
}

TEST_F(MeauReq, MissingArgumentsAndAddressesAndSecretsInTheLog) {
    CosLogCapture log;
    Seen seen;
    EXPECT_EQ(2u, Meau_AUC_SelfDevRegist(Meau_GetOneEventId(), nullptr, "x", OnRsp, &seen));
    EXPECT_TRUE(log.Has("parameter err "));
    // Event id 0 is a parameter error here as well.
    EXPECT_EQ(2u, Meau_AUC_SelfDevUpdate(0, OnRsp, &seen));
    ASSERT_EQ(0u, Meau_AUC_SelfDevRegist(Meau_GetOneEventId(), "77", "cp-SECRET", OnRsp, &seen));
    ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 1; }));
    TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "");
    // With the auth address cleared, both calls return 13; the log size taken first, compared
    // after the 200 ms sleep, shows that no request was sent.
    const size_t before = services_->HttpLog().size();
    EXPECT_EQ(13u, Meau_AUC_SelfDevUpdate(Meau_GetOneEventId(), OnRsp, &seen));
    EXPECT_EQ(13u, Meau_AUC_QueryServiceRouteInf(Meau_GetOneEventId(), MECF_KEYID_OWNER, 0x10, OnResult, &seen));
    Cos_Sleep(200);
    EXPECT_EQ(before, services_->HttpLog().size());  // nothing reached the server
    for (const std::string &l : log.Lines()) {
        EXPECT_EQ(std::string::npos, l.find("cp-SECRET")) << l;
        EXPECT_EQ(std::string::npos, l.find("K-SECRET")) << l;
    }
}

// Route replies: handled by the route handler directly, as the HTTP client
// would hand them over.
class MeauRoute : public ::testing::Test {
protected:
    void TearDown() override { TrasTestStore_Stop(); }
};

TEST_F(MeauRoute, ServiceRouteReplyStoresCheckedAddresses) {
    TrasTestStore_Reset();
    TrasTestStore_SetCid(77, "x");
    // System 5's host is stored, while the bad system 2 entry and the empty system 1 entry are
    // ignored. A cid other than the owner's 77 stores under that cid (88). A host that fails the
    // address check is dropped, though the call still returns 0. No code or no route gives 1299,
    // and code 2001 gives 1001.
    const struct {
        const char *body;
        uint32_t ret;
        const char *comm;
        uint64_t key;
    } cases[] = {
        {R"({"code":1000,"data":{"cid":"77","route":{"auth_region":1,"request_region":2,"urls":[{"system":5,"host":"c.test:3678"},{"system":2,"host":"x"},{"system":1,"host":""}]}}})",
         0, "c.test:3678", MECF_KEYID_OWNER},
        {R"({"code":1000,"data":{"cid":"88","route":{"urls":[{"system":5,"host":"peer.test:1"}]}}})", 0, "peer.test:1",
         88},
        {R"({"code":1000,"data":{"route":{"urls":[{"system":5,"host":"evil host:99999"}]}}})", 0, "", MECF_KEYID_OWNER},
        {R"({"code":1000,"data":{}})", 1299, "", MECF_KEYID_OWNER},
        {R"({"data":{}})", 1299, "", MECF_KEYID_OWNER},
        {R"({"code":2001})", 1001, "", MECF_KEYID_OWNER},
    };
    // comm_serv is cleared for both the owner and 88 before each row, so every row's expected
    // value stands on its own.
    for (const auto &c : cases) {
        TrasTestStore_SetText(MECF_KEYID_OWNER, "comm_serv", "");
        TrasTestStore_SetText(88, "comm_serv", "");
        EXPECT_EQ(c.ret, Meau_ProcServiceRouteRsp(5, c.body, 0, nullptr)) << c.body;
        EXPECT_EQ(c.comm, TrasTestStore_Text(c.key, "comm_serv")) << c.body;
    }
    // The regions stored by the first row, the only row that carries them, are still there after
    // all later rows have run.
    EXPECT_EQ(1u, TrasTestStore_Num(MECF_KEYID_OWNER, "auth_region"));
    EXPECT_EQ(2u, TrasTestStore_Num(MECF_KEYID_OWNER, "request_region"));
}

// Plain hosts, IPv4 and IPv6 pass with no flags; a scheme or a path each needs its own flag.
// Spaces, tabs, a leading '-', port 0, a port over 65535, an empty port and an empty string all
// fail.
TEST_F(MeauRoute, AddressCheckTable) {
    const struct {
        const char *addr;
        uint32_t flags;
        uint32_t ok;
    } cases[] = {
        {"host.test", 0, 1},          {"10.1.2.3:80", 0, 1},       {"[::1]:80", 0, 1},
        {"fe80::1", 0, 1},            {"http://h.test:81/x", TRAS_ADDR_HTTP | TRAS_ADDR_PATH, 1},
        {"http://h.test", 0, 0},      {"h.test/x", TRAS_ADDR_HTTP, 0}, {"evil host:99", 0, 0},
        {"h:99999", 0, 0},            {"h:0", 0, 0},               {"h:", 0, 0},
        {"", 0, 0},                   {"a\tb", 0, 0},              {"-h", 0, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.ok, Tras_CheckServAddr(c.addr, 255, c.flags)) << c.addr;
    // With 63 as the length limit, a 64-character host fails.
    EXPECT_EQ(0u, Tras_CheckServAddr(std::string(64, 'a').c_str(), 63, 0));
}

}  // namespace
