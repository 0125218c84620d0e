// Push and e-mail notices reach the message server's paths with the caller's
// JSON intact, and the viewers' tokens never reach the run log.
#include <gtest/gtest.h>

#include "cos_log_capture.h"
#include "tras.h"
#include "tras_test_store.h"
#include "tras_http_fixture.h"

namespace {

class TrasAlert : public TrasHttpFixture {
protected:
    // The HTTP client first, as the application stops them: a store stopped
    // while a client is registered leaves its jobs to that client.
    void TearDown() override {
        TrasHttpFixture::TearDown();
        TrasTestStore_Stop();
    }
};

constexpr const char *kNotice =
    R"({"type":2,"param_list":{"cam":"front"},"token_list":[{"token":"tok-SECRET-1","app_id":"a1","language":"2"}]})";

TEST_F(TrasAlert, NoticesArriveWholeAndTokensStayOutOfTheLog) {
    TrasTestStore_Reset();
    TrasTestStore_SetCid(55, "");
    TrasTestStore_SetPushAddr(MECF_KEYID_OWNER, "http://127.0.0.1:" + std::to_string(Port()) + "/base");
    CosLogCapture log;
    EXPECT_EQ(0u, Tras_PushAlertV3(kNotice));
    EXPECT_EQ(0u, Tras_MailAlertV3(kNotice));
    for (const char *path : {"/message/push/send", "/message/email/send"}) {
        const auto logged = Logged(path);
        ASSERT_EQ(1u, logged.size()) << path;
        std::string body = Field(logged[0], "body");
        while (!body.empty() && body.back() == ' ') body.pop_back();  // cipher padding
        const std::string cmp = "jq -S . <<'EOT'\n" + body + "\nEOT\n";
        const std::string want = std::string("jq -S . <<'EOT'\n") + kNotice + "\nEOT\n";
        const std::string got = CosRunTool(cmp).out;
        EXPECT_FALSE(got.empty()) << path;
        EXPECT_EQ(CosRunTool(want).out, got) << path;
    }
    for (const std::string &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("tok-SECRET")) << l;
}

TEST_F(TrasAlert, MissingOrBadAddressesAreRefused) {
    TrasTestStore_Reset();
    EXPECT_EQ(2u, Tras_PushAlertV3(kNotice));  // no own CID
    TrasTestStore_SetCid(55, "");
    CosLogCapture log;
    EXPECT_EQ(2u, Tras_PushAlertV3(kNotice));  // no push address
    EXPECT_TRUE(log.Has("(_VOID *)(pucUrl)"));
    TrasTestStore_SetPushAddr(MECF_KEYID_OWNER, "http:/x");
    EXPECT_EQ(1u, Tras_PushAlertV3(kNotice));
    EXPECT_TRUE(log.Has("Tras_UrlParse"));
    EXPECT_EQ(2u, Tras_MailAlertV3(nullptr));
    EXPECT_EQ(1u, Tras_PushAlert(1, 0, "cam", "dev", "2026-01-01"));  // no base, no push host
}

}  // namespace
