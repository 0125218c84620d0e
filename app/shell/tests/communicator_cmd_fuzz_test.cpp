// The viewers' custom commands' fuzz entry over its seed corpus
// (fuzz/communicator_cmd_seeds: one request of each command) and a
// fixed-seed mutation run of it: CI's brief run of the libFuzzer program
// communicator_cmd_fuzz.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fakes.h"
#include "cos_fuzz_run.h"
#include "cos_run_tool.h"
#include "fuzz/communicator_cmd_fuzz.h"
#include "sys_log.h"

namespace {

int32_t Entry(const std::string &t) {
    return Communicator_Cmd_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
}

TEST(CommunicatorCmdFuzz, SeedsAreAnsweredAndMutationsKeepTheReplyRules) {
    SysLog_SetSink(+[](const char *) {});
    ApiFake::Reset();
    const std::vector<std::string> seeds = CosFuzzSeeds(CosTestSourceDir() + "/../fuzz/communicator_cmd_seeds");
    ASSERT_GE(seeds.size(), 8u);
    for (const std::string &s : seeds) EXPECT_EQ(1, Entry(s)) << s;
    EXPECT_EQ(0, Entry(""));
    EXPECT_EQ(0, Entry(R"({"msgname":"rebootReq"})"));

    const CosFuzzStats st = CosFuzzRun(
        seeds, {"\"", "\\", "{", "}", "[", "]", ":", ",", "-1", "99", "4.5", "1e999", "true", "null", "\xc3\x28",
                "\"msgname\":\"setCurResolutionReq\"", "\"requestid\":", "\\u0000", "-2147483649"},
        Entry);
    EXPECT_GT(st.taken, 0);
    EXPECT_LT(st.taken, st.runs);
    SysLog_SetSink(nullptr);
}

}  // namespace
