// The store tool run on scripts; its answers read with jq, its run log with
// grep.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

class MecfToolTest : public ::testing::Test {
protected:
    // Runs the script (first line "start <work> streamer" added) and returns
    // the jq expression evaluated over the array of all answers.
    std::string Run(const std::string &script, const std::string &jq) {
        const std::string path = dir_.Sub("script.txt");
        std::ofstream(path) << "start " << dir_.Sub("work") << " streamer\n" << script;
        const CosToolResult r =
            CosRunTool(std::string(MECF_TOOL_PATH) + " " + path + " | jq -c -s '" + jq + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    std::string GrepLog(const std::string &pattern) {
        return CosRunTool("cat " + dir_.Sub("work") + "/log/qox_run_*.log | grep -c -- '" + pattern + "'").out;
    }
    CosTestDir dir_;
};

TEST_F(MecfToolTest, AtMost256PeersAndExistingAnswersExists) {
    std::string script;
    for (int k = 1; k <= 257; ++k) script += "add " + std::to_string(k) + " 0\n";
    script += "dump\nadd 17 0\n";
    EXPECT_EQ(Run(script, "[.[0].rc, ([.[] | select(.cmd==\"add\")][256] | .rc, .exists), "
                          "(.[] | select(.cmd==\"dump\") | .keyids | length), (.[-1] | .rc, .exists)]"),
              "[0,1,0,256,0,1]");
    EXPECT_EQ(GrepLog("WARN.*Add Too Many Key"), "1");
}

TEST_F(MecfToolTest, RemovedPeerFreedAfter102DirtyPasses) {
    const std::string script =
        "add 9 0\nregist 1\nrmv 9\nfind 9\nstep 5050\ndump\nstep 50\ndump\ncalls\n";
    EXPECT_EQ(Run(script, "[(.[] | select(.cmd==\"find\") | .found), "
                          "(.[] | select(.cmd==\"dump\") | .dirty | length), "
                          "(.[-1].calls | map(select(.fn==\"Mecf_MemDirtyRmvProc\")) | length)]"),
              "[0,1,0,102]");
    EXPECT_EQ(GrepLog("INFO.*Rmv Dirty Peer:.* KeyId:9$"), "1");
}

TEST_F(MecfToolTest, UsageErrorsAnswerTwo) {
    EXPECT_EQ(Run("bogus\nadd x\nstep\n\"quoted word\"\n", "map(.rc)"), "[0,2,2,2,2]");
}

}  // namespace
