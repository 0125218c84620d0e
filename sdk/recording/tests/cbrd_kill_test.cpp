// Nothing recorded is lost when the recorder dies: a child cbrd_tool (two
// cameras, timing all day, alarms every 7 s of frame time) is killed with
// SIGKILL at seeded moments, round after round on one base, each round at
// its own clock. Then a last run starts and stops the store (its load
// finishes what the kills left open) and reads every listed event by name;
// the tree and every data file pass the store's independent checkers, each
// round holds one timing session per camera, and each round's first slice
// lies in that round's data. CBRD_KILL_ROUNDS sets a longer run by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "cbrd_tool_util.h"
#include "medt_test_util.h"
#include "merd_tree_util.h"

namespace {

constexpr int64_t kFirst = 1717408800;   // 2024-06-03 10:00 UTC
constexpr int64_t kRoundSpan = 600;      // clock distance of two rounds, s
constexpr uint32_t kRoundFrameS = 60;    // frame time a round would feed

std::vector<std::string> RoundScript(const std::string &h264, const std::string &aac, int64_t start) {
    std::vector<std::string> s = {"clock " + std::to_string(start), "feed " + h264 + " " + aac,
                                  "schedule 0 all-day", "schedule 1 all-day", "alarmflags 1 0", "pass 1"};
    for (uint32_t sec = 1; sec <= kRoundFrameS; sec++) {
        s.push_back("run 1000");
        if (sec % 2 == 0) s.push_back("pass 10");
        if (sec % 7 == 0) {
            s.push_back("alarm 0");
            s.push_back("alarm 1");
        }
    }
    return s;
}

struct Item {
    std::string eid, pos;
    int64_t start = 0;
};

std::vector<Item> Items(const std::vector<std::string> &lines) {
    std::vector<Item> out;
    for (const std::string &l : lines) {
        Item it;
        it.eid = CbrdJsonStr(l, "eid");
        it.pos = CbrdJsonStr(l, "pos");
        it.start = CbrdJsonInt(l, "start");
        if (!it.eid.empty() && it.eid != "0") out.push_back(it);
    }
    return out;
}

TEST(CbrdKill, KilledRecorderLosesNothing) {
    const char *env = getenv("CBRD_KILL_ROUNDS");
    const int rounds = env != nullptr ? atoi(env) : 3;
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    const std::string h264 = MedtH264File(320, 240, 250);
    const std::string aac = MerdAacFile();
    for (int r = 0; r < rounds; r++) {
        SCOPED_TRACE(r);
        const uint32_t seed = 1000 + 7 * static_cast<uint32_t>(r);
        char delay[16];
        snprintf(delay, sizeof(delay), "%.2f", 2.0 + (seed % 9) * 0.25);
        std::string text;
        for (const std::string &l : RoundScript(h264, aac, kFirst + r * kRoundSpan)) text += l + "\n";
        const std::string file = dir.Sub("round.txt");
        CosWriteFile(file, text);
        const CosToolResult run =
            CosRunTool("timeout -s KILL " + std::string(delay) + " " + CBRD_TOOL_PATH + " --work " + dir.Sub("work") +
                       " --cache " + base + " --manual 1 --cams 2 < " + file + " 2>&1");
        const std::vector<std::string> answers = CbrdLines(run.out);
        ASSERT_GE(answers.size(), 8u) << run.out;  // killed while recording
        ASSERT_NE(answers.back().find("\"cmd\""), std::string::npos);
    }
    // A last run loads the tree (finishing what was left open) and reads
    // every session by name.
    std::vector<std::string> reads = {"clock " + std::to_string(kFirst + rounds * kRoundSpan)};
    std::vector<std::string> names;
    for (int cam = 0; cam < 2; cam++) {
        const std::string sel = "select " + std::to_string(cam) + " 0";
        CbrdToolRun list = CbrdTool(dir, base, "--manual 1 --cams 2", {sel});
        ASSERT_EQ(list.status, 0);
        ASSERT_EQ(list.answers.size(), 2u);
        for (int i = 0; i < CbrdJsonItems(list.answers[1]); i++) names.push_back(CbrdJsonStr(list.answers[1], "name", i));
    }
    for (size_t i = 0; i < names.size(); i++) reads.push_back("read " + names[i] + " " + dir.Sub("r.h264"));
    CbrdToolRun read = CbrdTool(dir, base, "--manual 1 --cams 2", reads);
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.answers.size(), reads.size() + 1);
    for (size_t i = 2; i < read.answers.size(); i++) {
        EXPECT_EQ(CbrdJsonInt(read.answers[i], "ret"), 0) << names[i - 2] << " " << read.answers[i];
        EXPECT_GT(CbrdJsonInt(read.answers[i], "video"), 0) << names[i - 2];
    }

    std::vector<std::vector<Item>> sessions(2), slices(2);
    for (int cam = 0; cam < 2; cam++) {
        sessions[cam] = Items(CbrdSelect(base, "eventex " + std::to_string(cam) + " 0 0 2000000000 0 0 -1 0"));
        slices[cam] = Items(CbrdSelect(base, "describeex " + std::to_string(cam) + " 0 0 2000000000 0 0 -1 1"));
    }
    const std::string root = base + "/record";
    const std::string checks = std::string(MERD_TESTS_DIR) + "/";
    const CosToolResult tree = CosRunTool(CosPython() + " " + checks + "merd_tree_check.py killed " + root + " 2>&1");
    EXPECT_EQ(tree.status, 0) << tree.out;
    std::istringstream files(CosRunTool("find " + root + " -name '*.data' | sort").out);
    for (std::string f; std::getline(files, f);) {
        const CosToolResult chk = CosRunTool(CosPython() + " " + checks + "merd_data_check.py " + f + " 2>&1");
        EXPECT_EQ(chk.status, 0) << f << ": " << chk.out;
    }
    for (int cam = 0; cam < 2; cam++) {
        SCOPED_TRACE(cam);
        std::map<int64_t, int> perRound;
        for (const Item &s : sessions[cam]) perRound[(s.start - kFirst) / kRoundSpan]++;
        EXPECT_EQ(perRound.size(), static_cast<size_t>(rounds));
        for (const auto &[round, n] : perRound) EXPECT_EQ(n, 1) << round;
        for (const Item &s : sessions[cam]) {
            bool found = false;
            for (const Item &d : slices[cam]) found |= d.start == s.start && d.pos == s.pos;
            EXPECT_TRUE(found) << "session " << s.eid << " at " << s.start;
        }
    }
}

}  // namespace
