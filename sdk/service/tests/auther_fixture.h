// The auther against the local test service: a manual transport base, the
// HTTP client and the account client, the test store seeded with a
// device that has a CID and CID password, and the lookup server set to the
// service. Flow and event passes run on the test's thread while answers
// arrive on "HttpClientThread".
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "meau.h"
#include "tras.h"
#include "tras_addr.h"
#include "tras_base.h"
#include "tras_test_store.h"
#include "tras_http_fixture.h"
#include "tras_test_base.h"

namespace {

constexpr const char *kAutherScript = R"({"routes": {
  "/api/servAuthAddr.php": {"body": "serv=1&info=x.test\\r\\nserv=0&info=127.0.0.1:{port}\\r\\n", "encipher": false},
  "/auth/device/query": {"body": {"code": 1000, "data": {"init_status": 1, "os_type": 3, "region": 2,
                                   "cid": "4242", "cpassword": "cp-new"}}},
  "/auth/route/query/service": {"body": {"code": 1000, "data": {"cid": "0", "route": {"auth_region": 1,
      "request_region": 2, "urls": [{"system": 1, "host": "http://127.0.0.1:{port}"},
      {"system": 3, "host": "127.0.0.1:{port}"}, {"system": 4, "host": "127.0.0.1:{port}"},
      {"system": 5, "host": "127.0.0.1:{port}"}]}}}},
  "/auth/device/register": {"body": {"code": 1000, "data": {"init_status": 1, "symbol": "SYM", "ts": "123"}}},
  "/auth/device/batchquery": {"body": {"code": 1000, "route_list": [{"code": 1000, "cid": "9001",
      "plat_version": "3.3.0", "os_type": 4, "route": {"auth_region": 3, "request_region": 4,
      "urls": [{"system": 4, "host": "cloud.test:443"}, {"system": 1, "host": "http://info.test"},
               {"system": 1, "host": "bad host"}]}},
      {"code": 2205, "cid": "9002"}]}}
}})";

inline std::mutex g_statesMutex;
inline std::vector<int> g_states;
void OnAuther(uint8_t state, uint32_t) {
    std::lock_guard<std::mutex> lock(g_statesMutex);
    g_states.push_back(state);
}

class AutherFlow : public TrasHttpFixture {
protected:
    std::string Script() const override { return kAutherScript; }
    virtual uint8_t Role() const { return EN_TRAS_BASE_STREAMER; }
    void SetUp() override {
        TrasHttpFixture::SetUp();
        TrasTestStore_Reset(Role());
        TrasTestStore_SetText(MECF_KEYID_OWNER, "company_id", "C");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "company_key", "K-SECRET");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "app_id", "A");
        TrasTestStore_SetLanguage(MECF_KEYID_OWNER, 1);
        TrasTestStore_SetCid(4242, "cp-old");
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_DefaultDeployCfg(&cfg);
        cfg.ucUpnpEnable = 0;  // no gateway discovery on the host's network
        std::snprintf(cfg.acLookupHost[0], TRAS_HOST_LEN, "127.0.0.1");
        std::snprintf(cfg.acLookupHost[1], TRAS_HOST_LEN, "127.0.0.1");
        cfg.usLookupPort = Port();
        ASSERT_EQ(0u, Tras_SetDeployCfg(&cfg));
        ASSERT_EQ(0u, Meau_AUC_Init());
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(Role()));
        Tras_SetServerCallback(nullptr, OnAuther, nullptr);
        g_states.clear();
    }
    void TearDown() override {
        Tras_Destroy();
        Tras_SetManualMode(0);
        Tras_Httpclient_Destroy();
        Meau_AUC_Destroy();
        TrasTestStore_Stop();  // also puts the deployment settings back
        TrasHttpFixture::TearDown();
    }
    // Runs flow and event passes (real time for the answers) until the
    // auther reaches the state.
    bool RunUntil(uint8_t state) {
        stru_TRAS_BASE *b = TrasBase_Get();
        return WaitFor([&] {
            TrasBase_FlowPass(b);
            TrasBase_EventPass(b);
            return b->ucAutherState.load() == state && b->ucAutherEvent.load() == 0;
        }, 15000);
    }
};

}  // namespace
