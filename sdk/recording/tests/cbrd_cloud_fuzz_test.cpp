// The cloud event day files' fuzz entry over its seed corpus
// (fuzz/cbrd_cloud_seeds: pending, done and old records, interrupted
// uploads, bad names, a short last record) and a fixed-seed mutation run
// of it: CI's brief run of the libFuzzer program cbrd_cloud_fuzz.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cos_fuzz_run.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "fuzz/cbrd_cloud_fuzz.h"

namespace {

int32_t Entry(const std::string &t) { return Cbrd_Cloud_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size()); }

class CbrdCloudFuzz : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0u, Cos_SetCachePath(dir_.path().c_str())); }
    void TearDown() override { Cos_SetCachePath(nullptr); }
    CosTestDir dir_;
};

TEST_F(CbrdCloudFuzz, SeedsGiveTheirEventsAndMutationsKeepTheRules) {
    const std::vector<std::string> seeds = CosFuzzSeeds(CosTestSourceDir() + "/../fuzz/cbrd_cloud_seeds");
    ASSERT_EQ(5u, seeds.size());
    // By name: bad names, done and old, interrupted uploads, pending, short last.
    const int32_t taken[] = {1, 1, 3, 3, 1};
    for (size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(taken[i], Entry(seeds[i])) << i;
    EXPECT_EQ(0, Entry(""));

    const std::string pending(1, static_cast<char>(0));
    const CosFuzzStats st =
        CosFuzzRun(seeds, {std::string(128, '\0'), std::string(8, '\xff'), "/", "..", ".event", "-", pending}, Entry);
    EXPECT_GT(st.taken, 0);
    EXPECT_LT(st.taken, st.runs);
}

}  // namespace
