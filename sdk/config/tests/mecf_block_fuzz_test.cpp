// Fixed-seed mutation run over the block parsers' fuzz entry (every block
// text, support list, assist and attention file): block texts
// cut, flipped and spliced with hostile tokens must never crash, overread or
// build a text that does not read back. MECF_FUZZ_RUNS sets the number of
// mutated texts per seed (the long form run by hand).
#include <gtest/gtest.h>

#include <string>

#include "fuzz/mecf_block_fuzz.h"
#include "mecf_test_util.h"

namespace {

// Mutated texts per seed in the CI form.
constexpr int kRunsPerSeed = 500;

const char *const kSeeds[] = {
    R"({"cid":"1234567890123","cpass":"cp","service":"0","os_type":"3","dev_regist":"1","auth_type":"2",)"
    R"("auth_status":"5","sign":"105","symbol":"sym","app_id":"app","plat_version":"3.3.1","user":"bob",)"
    R"("user_pwd":"pw","info_serv":"i","user_serv":"u","push_serv":"p","auth_serv":"a","comm_serv":"c","cloud_serv":"cl"})",
    R"({"camera_info":{"sign":"101","count":"2","infos":[{"index":"0","stream_count":"1","stream_type":"0",)"
    R"("yuv_mode":"0","ptzmove_mode":"0","torch_mode":"0","rotate_mode":"0","definition":"0","name":"Camera"},)"
    R"({"name":"B","stream_count":"2"}]},"mic_info":{"sign":"100","count":"1"},"storage":{"sign":"100",)"
    R"("record_mode":"2"},"wlan_info":{"sign":"100","type":"0"}})",
    R"({"cid":"300","service":{"sign":"7","S_PUSH":{"flag":"1","token":"tok"},"S_EMAIL":{"flag":"0","email":"a@b"},)"
    R"("S_CLOUD":{"flag":"1"},"S_CLOUD_VIEW":{"flag":"1"},"S_MESSAGE":{"flag":"1","message":"555"}}})",
    R"({"camera_info":"2","mic_info":"8","storage":"4","wlan_info":"10","deviceinfo":"2","service":"8"})",
    R"({"B_SENSOR":8,"B_TIMERECORD":2,"B_OFF":"8"})",
    R"({"service":["S_PUSH","S_CLOUD","S_EMAIL","S_MESSAGE","S_CLOUD_VIEW"]})",
    R"({"sign":"100","language":"1","app_version":"1.2","os_version":"x","name":"n","deviceid":"d","bind_mid":"m",)"
    R"("country_id":"c","area_id":"a","region_id":"r","city_id":"ci","county_id":"co","isp_id":"i","ip":"1.2.3.4"})",
    R"({"s_spt":"1","s_dev":"2","s_abi":"","s_srv":"","s_bus":"","l_spt":"1","l_srvspt":"2","l_dev":"3",)"
    R"("l_abi":"4","l_srv":"5","l_bus":"6","m_dev":"7"})",
    R"({"cidlist":[{"cid":"11"},{"cid":"22"},{"cid":""}]})",
    R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"1","expire_date":"2027"},"S_PUSH":{"interval":"5"}},)"
    R"("B_SENSOR":{"S_CLOUD_VIEW":{"flag":"0","days":"7","count":"2"},"S_MESSAGE":{"flag":"1"}},)"
    R"("B_CHARGE":[{"package_id":"3","flag":"-1","mid":"m"},{"package_id":"4","flag":"2"}]}})",
    R"({"cfgbready":"1","B_CHARGE":[{"package_id":"5","expire_date":"e","mid":"m","pay_platform":"p","flag":-1,)"
    R"("status":"2"},{"package_id":"6","flag":3,"status":"1"}]})",
};

const char *const kTokens[] = {"\"", "\\", "{", "}", "[", "]", ":", ",", "\"-1\"", "4294967296", "true", "null",
                               "\\u0000", "\\u00e9", "\x01", "\xff", "[[[[[[[[[[", "\"infos\":[", "\"count\":\"9\""};


class MecfBlockFuzz : public MecfStoreTest {};

TEST_F(MecfBlockFuzz, SeedsAreTakenWhole) {
    for (const char *s : kSeeds) {
        EXPECT_GT(Mecf_Block_FuzzOne(reinterpret_cast<const uint8_t *>(s), strlen(s)), 0) << s;
    }
    EXPECT_EQ(Mecf_Block_FuzzOne(nullptr, 0), 0);
    const std::string deep(200, '[');
    EXPECT_EQ(Mecf_Block_FuzzOne(reinterpret_cast<const uint8_t *>(deep.data()), deep.size()), 0);
}

TEST_F(MecfBlockFuzz, MutationRunEndsClean) {
    MecfMutationRun(std::vector<std::string>(std::begin(kSeeds), std::end(kSeeds)), kTokens, std::size(kTokens),
                    MecfFuzzRuns(kRunsPerSeed), [](const std::string &t) {
                        return Mecf_Block_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
                    });
}

}  // namespace
