// Nothing recorded is lost when the recorder dies: a child cbrd_tool (two
// cameras, timing all day, alarms every 7 s of frame time) is killed with
// SIGKILL at seeded moments, round after round on one base, each round at
// its own clock. Then a last run starts and stops the store (its load
// finishes what the kills left open) and reads every listed event by name;
// the tree and every data file pass the store's independent checkers, each
// round holds one timing session per camera, and each round's first slice
// lies in that round's data. CBRD_KILL_ROUNDS sets a longer run by hand.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// Runs the tool with the script on its standard input and kills it
// (SIGKILL) once it has answered the given number of run commands; false
// when it ended before.
bool KillAfterRuns(const std::string &script, const std::vector<std::string> &args, uint32_t runs) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The script fits the pipe: written whole, kept open until the kill.
    const bool wrote = write(in[1], script.data(), script.size()) == static_cast<ssize_t>(script.size());
    FILE *answers = fdopen(out[0], "r");
    uint32_t seen = 0;
    char line[4096];
    while (wrote && seen < runs && fgets(line, sizeof(line), answers) != nullptr)
        if (strstr(line, "\"cmd\":\"run\"") != nullptr) seen++;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(answers);
    close(in[1]);
    return seen == runs && WIFSIGNALED(status);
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
        std::string text;
        for (const std::string &l : RoundScript(h264, aac, kFirst + r * kRoundSpan)) text += l + "\n";
        // Killed after a seeded number of fed seconds, while it works on
        // the commands after them.
        const uint32_t killAfter = 2 + (seed * 2654435761u >> 16) % 40;
        ASSERT_TRUE(KillAfterRuns(text, {CBRD_TOOL_PATH, "--work", dir.Sub("work"), "--cache", base, "--manual", "1",
                                         "--cams", "2"},
                                  killAfter));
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
