// The account client against the local test service: the test store
// holds an identity (company "C", key "K-SECRET", app "A", CID 77 with CID
// password "cp-SECRET") and the auth server's address; teardown follows the
// engine's order (HTTP client, then the account client, then the store).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "meau.h"
#include "tras_test_store.h"
#include "tras_http_fixture.h"

class MeauFixture : public TrasHttpFixture {
protected:
    void SetUp() override {
        TrasHttpFixture::SetUp();
        TrasTestStore_Reset();
        TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, Local());
        TrasTestStore_SetText(MECF_KEYID_OWNER, "company_id", "C");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "company_key", "K-SECRET");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "app_id", "A");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "plat_version", "3.3.0");
        TrasTestStore_SetCid(77, "cp-SECRET");
        ASSERT_EQ(0u, Meau_AUC_Init());
    }
    void TearDown() override {
        Tras_Httpclient_Destroy();
        Meau_AUC_Destroy();
        TrasTestStore_Stop();
        TrasHttpFixture::TearDown();
    }
    std::string Local() const { return "127.0.0.1:" + std::to_string(Port()); }
    std::string Keys(const std::string &path) { return BodyJq(path, "keys_unsorted"); }
};
