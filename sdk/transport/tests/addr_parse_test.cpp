// The lookup answer's lines and the lookup path.
#include <gtest/gtest.h>

#include "tras_addr.h"
#include "tras_test_store.h"

namespace {

// The store each test resets is stopped at its end.
class TrasAddrParse : public ::testing::Test {
protected:
    void TearDown() override { TrasTestStore_Stop(); }
};

TEST_F(TrasAddrParse, KindZeroBecomesTheAuthAddressWhenSound) {
    const struct {
        const char *rsp;
        uint32_t ret;
        const char *stored;
    } cases[] = {
        {"serv=0&info=10.1.2.3:8080\\r\\n", 0, "10.1.2.3:8080"},
        {"xx serv=1&info=a.test\\r\\n serv=0&info=auth.test\\r\\n", 0, "auth.test"},
        {"serv=1&info=a.test\\r\\n", 0, ""},             // parsed, changes nothing
        {"serv=0&info=evil host:99999\\r\\n", 0, ""},     // not stored
        {"serv=0&info=h:99999\\r\\n", 0, ""},
        {"serv=0&info=10.1.2.3\r\n", 1, ""},               // a real line break is not the end mark
        {"serv=01234567&info=a\\r\\n", 1, ""},            // kind too long ends the parse
        {"nothing here", 1, ""},
    };
    for (const auto &c : cases) {
        TrasTestStore_Reset();
        EXPECT_EQ(c.ret, TrasAddr_ParseServAddrRsp(c.rsp)) << c.rsp;
        EXPECT_EQ(c.stored, TrasTestStore_Text(MECF_KEYID_OWNER, "auth_serv")) << c.rsp;
    }
    const std::string longAddr = "serv=0&info=" + std::string(64, 'a') + "\\r\\n";
    TrasTestStore_Reset();
    EXPECT_EQ(1u, TrasAddr_ParseServAddrRsp(longAddr.c_str()));
}

TEST_F(TrasAddrParse, QueryPathGluesFailipToTheAppIdAndNeverCuts) {
    TrasTestStore_Reset();
    TrasTestStore_SetCid(42, "p");
    TrasTestStore_SetText(MECF_KEYID_OWNER, "company_id", "C");
    TrasTestStore_SetText(MECF_KEYID_OWNER, "app_id", "A");
    TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "1.2.3.4:80");
    char path[256];
    ASSERT_EQ(0u, TrasAddr_BuildQueryPath(path, sizeof(path)));
    EXPECT_STREQ("/api/servAuthAddr.php?cid=42&companyid=C&appid=Afailip=1.2.3.4:80", path);
    char small[40];
    EXPECT_EQ(1u, TrasAddr_BuildQueryPath(small, sizeof(small)));
}

}  // namespace
