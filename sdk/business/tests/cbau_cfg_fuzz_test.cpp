// The account files' fuzz entry over its seed corpus (fuzz/cbau_seeds, the
// forms the files take) and a fixed-seed mutation run of it: CI's brief run
// of the libFuzzer program cbau_cfg_fuzz.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cbau.h"
#include "cos_fuzz_run.h"
#include "cos_run_tool.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "fuzz/cbau_fuzz.h"
#include "mecf.h"

namespace {

int32_t Entry(const std::string &t) { return Cbau_Cfg_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size()); }

// What the fuzz program starts: the OS layer, a threadless store and the
// account module without its timer.
class CbauCfgFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, Cos_SysInit(dir_.Sub("work").c_str(), dir_.Sub("cache").c_str()));
        Mecf_SetThreadless(true);
        ASSERT_EQ(0u, Mecf_Init(EN_MECF_SERVICE_TYPE_VIEWER, "COMPANY", "APP", nullptr));
        ASSERT_EQ(0u, Cbau_Init(0));
    }
    void TearDown() override {
        Cbau_Destroy();
        Mecf_Destroy();
        Mecf_SetThreadless(false);
        Cos_SysDeInit();
    }
    CosTestDir dir_;
};

TEST_F(CbauCfgFuzz, SeedsAreReadWholeAndMutationsKeepTheRecordWithinItsRules) {
    const std::vector<std::string> seeds = CosFuzzSeeds(CosTestSourceDir() + "/../fuzz/cbau_seeds");
    ASSERT_GE(seeds.size(), 4u);
    for (const std::string &s : seeds) EXPECT_EQ(3, Entry(s)) << s.substr(0, 80);
    // The longest list fills the record to its cap.
    const std::string &longest = *std::max_element(
        seeds.begin(), seeds.end(), [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    Cbau_ParseCfg(longest.c_str(), static_cast<uint32_t>(longest.size()), 0);
    EXPECT_EQ(CBAU_PEER_MAX, Cbau_GetMgr()->uiPeerCount);
    Cbau_ResetPeerCidList();

    const CosFuzzStats st = CosFuzzRun(
        seeds, {"\"", "\\", "{", "}", "[", "]", ":", ",", "\"cid\":\"0\"", "\"cid\":\"18446744073709551616\"",
                "\"cidlist\":[", "\"sessionid\":\"", std::string(300, 'x'), "null", "-1", "1e999", "\\u0000"},
        Entry);
    EXPECT_GT(st.taken, 0);
    EXPECT_LT(st.taken, st.runs);
}

}  // namespace
