// tras_tool end to end: a manual run's stand-in call record answers as JSON
// lines, and a threaded run with default settings reaches no address
// outside loopback (strace over the whole process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

std::string Tool() { return TRAS_TOOL_PATH; }

std::string RunScript(const CosTestDir &dir, const std::string &script, const std::string &args) {
    const std::string cmd = "printf '" + script + "' | " + Tool() + " --role streamer --work " + dir.Sub("w") +
                            " --cache " + dir.Sub("c") + " " + args;
    return CosRunTool(cmd, {.raw = true}).out;
}

TEST(TrasTool, ManualRunAnswersEachCommandWithJson) {
    CosTestDir dir;
    const std::string out =
        RunScript(dir, "init\\nstart\\npass 4\\nclock 30\\npass 1\\nstatus\\ncalls\\nstop\\npass 1\\nstatus\\ndestroy\\n",
            "--manual");
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        const CosToolResult jq = CosRunTool("printf '%s' '" + line + "' | jq -e .cmd >/dev/null && echo ok");
        EXPECT_EQ("ok", jq.out) << line;
    }
    EXPECT_EQ(11, n);
    // Three region waits, then a lookup on the 4th pass and one 30 s later.
    const CosToolResult lookups = CosRunTool("printf '%s' '" + out +
                                             "' | jq -s '[.[] | select(.cmd==\"calls\") | .calls[] | "
                                             "select(.name==\"TrasAddr_GetServAddr\")] | length'");
    EXPECT_EQ("2", lookups.out);
    EXPECT_NE(std::string::npos, out.find("\"flow\":3,")) << out;
}

TEST(TrasTool, SlotsAndTunnelAnswer) {
    CosTestDir dir;
    const std::string out = RunScript(dir, "init\\nslots\\ntunnel 5\\ndestroy\\n", "--manual");
    EXPECT_NE(std::string::npos, out.find("{\"cmd\":\"slots\",\"ret\":0,\"slots\":[]}")) << out;
    EXPECT_NE(std::string::npos, out.find("{\"cmd\":\"tunnel\",\"ret\":1}")) << out;  // no such peer
}

TEST(TrasTool, ThreadedRunStaysOnLoopback) {
    if (CosRunTool("command -v strace").status != 0) GTEST_SKIP() << "strace not installed";
    const char *env = std::getenv("TRAS_STRACE_SECONDS");
    const int seconds = env ? std::atoi(env) : 2;  // the long form: 30
    CosTestDir dir;
    const std::string trace = dir.Sub("trace.txt");
    const std::string cmd = "(echo init; echo start; sleep " + std::to_string(seconds) +
                            "; echo destroy) | strace -f -e trace=network -o " + trace + " " + Tool() +
                            " --role streamer --upnp 0 --work " + dir.Sub("w") + " --cache " + dir.Sub("c") + " >/dev/null";
    const CosToolResult r = CosRunTool(cmd);
    if (r.status != 0) GTEST_SKIP() << "strace cannot trace here";
    const CosToolResult calls = CosRunTool("grep -E 'connect\\(|sendto\\(|sendmsg\\(' " + trace + " || true");
    std::istringstream lines(calls.out);
    std::string line;
    const std::regex inet(R"re(inet_addr\("([0-9.]+)"\))re");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, inet)) EXPECT_EQ(0u, m[1].str().rfind("127.", 0)) << line;
        EXPECT_EQ(std::string::npos, line.find("AF_INET6")) << line;
    }
}

}  // namespace
