// The need list's lookups over the HTTP client: the public address then
// the region (stored after checks), and lookups against servers that never
// answer, which keep every flow pass short and fail once 15 s have passed.
#include <gtest/gtest.h>

#include <chrono>

#include "cos_inetmgr.h"
#include "cos_slot.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_test_store.h"
#include "tras_http_fixture.h"
#include "tras_test_base.h"

namespace {

const std::string kLongIp(300, '9');

class TrasLookup : public TrasHttpFixture {
protected:
    std::string Script() const override {
        return std::string(R"({"routes": {
          "/dyndns/getip": {"body": "203.0.113.9\r\nrest", "encipher": false},
          "/service/getIpInfo.php": {"encipher": false, "body": {"code": 1000, "data": {"country_id": "CN",
              "area_id": "1", "region_id": "2", "city_id": "3", "county_id": "4", "isp_id": "5", "ip": ")") +
               kLongIp + R"("}}}}})";
    }
    void Start(uint16_t lookupPort, uint16_t pubPort, const char *regionHost = "127.0.0.1") {
        TrasTestStore_Reset();
        TrasTestStore_SetLanguage(MECF_KEYID_OWNER, 1);
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_DefaultDeployCfg(&cfg);
        cfg.ucUpnpEnable = 0;  // no gateway discovery on the host's network
        std::snprintf(cfg.acLookupHost[0], TRAS_HOST_LEN, "127.0.0.1");
        cfg.usLookupPort = lookupPort;
        std::snprintf(cfg.acPubIpHost, TRAS_HOST_LEN, "127.0.0.1");
        cfg.usPubIpPort = pubPort;
        std::snprintf(cfg.acRegionHost, TRAS_HOST_LEN, "%s", regionHost);
        cfg.usRegionPort = Port();
        ASSERT_EQ(0u, Tras_SetDeployCfg(&cfg));
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        base_ = TrasBase_Get();
    }
    void TearDown() override {
        Tras_Destroy();
        Tras_SetManualMode(0);
        TrasHttpFixture::TearDown();  // the client before the store, as the application stops them
        TrasTestStore_Stop();
    }
    stru_TRAS_BASE *base_ = nullptr;
};

TEST_F(TrasLookup, PublicAddressThenRegionAreStoredWhenSound) {
    Start(Port(), Port());
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(base_);
        return base_->ucIpInfoState.load() == 2;
    }));
    const auto region = Logged("/service/getIpInfo.php");
    ASSERT_EQ(1u, region.size());
    EXPECT_EQ("/service/getIpInfo.php?ip=203.0.113.9", Field(region[0], "target"));
    EXPECT_EQ("CN", TrasTestStore_Text(MECF_KEYID_OWNER, "country_id"));
    EXPECT_EQ("5", TrasTestStore_Text(MECF_KEYID_OWNER, "isp_id"));
    EXPECT_EQ("4", TrasTestStore_Text(MECF_KEYID_OWNER, "county_id"));
    EXPECT_EQ("", TrasTestStore_Text(MECF_KEYID_OWNER, "ip"));  // 300 characters: refused
}

TEST_F(TrasLookup, SilentServersNeverStallTheFlow) {
    const uint16_t stall = static_cast<uint16_t>(services_->stallPort);
    Start(stall, stall);
    Tras_Start();
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        TrasBase_FlowPass(base_);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200)) << "pass " << i;
    }
    EXPECT_EQ(1, base_->ucLookupState.load());  // pending
    EXPECT_EQ(1, base_->ucIpInfoState.load());
    Advance(16);
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(base_);
        return base_->ucIpInfoState.load() == 3 && base_->ucLookupState.load() == 0;
    }));
    EXPECT_EQ(1, base_->ucNeedAuthAddr.load());  // asked again later
}

// A name that never resolves: its callers wait the cache's whole time.
uint32_t NeverResolves(const char *, stru_COS_INET_IPARRAY *) { return COS_ERR; }

// The public address's answer handler still resolves the region host (a
// name, not yet cached) when the transport is destroyed.
TEST_F(TrasLookup, DestroyWaitsForAnAnswerHandlerStillRunning) {
    CosSlot resolver(Cos_GetInetFuns().pfunGetHostByName, &NeverResolves);
    ASSERT_EQ(0u, Cos_InetMgrInit());
    Cos_InetSetLocalIp("127.0.0.1");
    Start(Port(), Port(), "region.invalid");
    ASSERT_TRUE(WaitFor([&] {
        TrasBase_FlowPass(base_);
        return Logged("/dyndns/getip").size() == 1;
    }));
    Cos_Sleep(300);  // the answer came; its handler waits on the name
    EXPECT_EQ(0u, Tras_Destroy());  // the handler ends first and touches nothing freed
    base_ = nullptr;
    Cos_InetMgrDeInit();
}

}  // namespace
