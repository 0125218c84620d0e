// Fixed-seed mutation run over the receive path of the peer commands (every
// method, engine and business kind, own and peer records): command texts
// cut, flipped and spliced with hostile tokens must never crash or overread.
// MECF_FUZZ_RUNS sets the number of mutated texts per seed (the long form
// run by hand).
#include <gtest/gtest.h>

#include <string>

#include "fuzz/mecf_cmd_fuzz.h"
#include "mecf_int.h"
#include "mecf_test_util.h"

namespace {

constexpr int kRunsPerSeed = 1000;

const char *const kSeeds[] = {
    R"({"MD":1,"CID":"1001","ID":"5","UT":"5","RT":"1","CT":{"name":"n","language":"2","bind_mid":"m"}})",
    R"({"MD":1,"CID":"1001","ID":"6","UT":"1","RT":"1","CT":{"camera_info":{"count":"1",)"
    R"("infos":[{"name":"c"}]},"cid":"1001"}})",
    R"({"MD":1,"CID":"1001","ID":"7","UT":"6","RT":"1","CT":{"cid":"1001","service":{"S_PUSH":{"flag":"1",)"
    R"("token":"t"}}}})",
    R"({"MD":1,"CID":"77","ID":"8","UT":"0","RT":"1","CT":{"cid":"77","app_id":"a","plat_version":"3.3.1",)"
    R"("user":"u"}})",
    R"({"MD":1,"CID":"77","ID":"9","UT":"7","RT":"1","CT":{"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"1"}}}}})",
    R"({"MD":1,"CID":"77","ID":"10","PID":"40","RT":"1","CT":{"on":"1"}})",
    R"({"MD":2,"CID":"77","ID":"11","UT":"5","PID":"0","RT":"0"})",
    R"({"MD":2,"CID":"77","ID":"12","UT":"0","PID":"40","RT":"3"})",
    R"({"MD":4,"CID":"77","ID":"13","UT":"5","PV":"3.3.1","HS":"100"})",
    R"({"MD":4,"CID":"77","ID":"14","UT":"7","PV":"","HS":"s"})",
    R"({"MD":5,"CID":"77","ID":"15","UT":"2","RT":"1","CT":{"mic_info":{"count":"1"},"cid":"77"}})",
    R"({"MD":5,"CID":"77","ID":"16","PID":"40","RT":"1","CT":{"on":"0"}})",
};

const char *const kTokens[] = {"\"", "\\", "{", "}", "[", "]", ":", ",", "\"-1\"", "4294967296", "true", "null",
                               "\\u0000", "\x01", "\xff", "[[[[[[[[", "\"18446744073709551615\"", "\"CT\":",
                               "\"MD\":3", "\"UT\":\"9\"", "\"PID\":\"0\""};

class MecfCmdFuzz : public MecfStoreTest {
protected:
    void SetUp() override {
        MecfStoreTest::SetUp();
        ASSERT_EQ(Mecf_ParamSet_Cid(1001, "cp"), COS_OK);
        ASSERT_NE(AddPeer(MECF_CMD_FUZZ_PEER, "3.3.1"), nullptr);
        ASSERT_EQ(Mecf_SetAuthStatus(MECF_CMD_FUZZ_PEER, 1, 0), COS_OK);
    }
};

TEST_F(MecfCmdFuzz, SeedsAreTaken) {
    for (const char *s : kSeeds) {
        EXPECT_EQ(Mecf_Cmd_FuzzOne(reinterpret_cast<const uint8_t *>(s), strlen(s)), 1) << s;
    }
    EXPECT_EQ(Mecf_Cmd_FuzzOne(nullptr, 0), 0);
    const std::string deep = R"({"MD":1,"CID":"77","ID":"1","UT":"5","CT":)" + std::string(200, '[');
    EXPECT_EQ(Mecf_Cmd_FuzzOne(reinterpret_cast<const uint8_t *>(deep.data()), deep.size()), 0);
}

TEST_F(MecfCmdFuzz, MutationRunEndsClean) {
    MecfMutationRun(std::vector<std::string>(std::begin(kSeeds), std::end(kSeeds)), kTokens, std::size(kTokens),
                    MecfFuzzRuns(kRunsPerSeed), [](const std::string &t) {
                        return Mecf_Cmd_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
                    });
    // The answers stay bounded: one job per peer, method, kind and content.
    EXPECT_LT(g_stMecfMgr.stCmdList.uiCount, 64u);
}

}  // namespace
