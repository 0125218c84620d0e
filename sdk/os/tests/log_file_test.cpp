// Run-log files: where a run starts, the 1 MiB switch and the ring of 15,
// the 4096-byte buffer and its 5000 ms rule, write-out at exit, and a whole
// 2.5 MiB run checked line by line with grep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cos_log.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"

namespace {

// The head as grep -E sees it.
constexpr const char *kHeadRe =
    "^[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\([0-9]+\\) [^ ]+ (ERR|WARN|INFO|ERRFILTER|WARNFILTER|INFFILTER|"
    "UNKOWN): \\[[^]]+:[0-9]+\\]";
constexpr uint32_t kMiB = 1048576;

off_t SizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class RunLog : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(0u, Cos_SetCachePath(dir_.path().c_str()));
        logDir_ = dir_.Sub("log");
        mkdir(logDir_.c_str(), 0700);
    }
    void TearDown() override {
        Cos_LogDeInit();
        Cos_SetCachePath(nullptr);
    }
    std::string File(int n) const { return logDir_ + "/qox_run_" + std::to_string(n) + ".log"; }
    // Makes run-log file n with the text and a modification time.
    void Seed(int n, time_t mtime, const std::string &text = "old\n") const {
        std::ofstream(File(n)) << text;
        timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        utimes(File(n).c_str(), tv);
    }
    // Logs INFO lines of about 1000 bytes until `bytes` have been logged.
    static void LogBytes(size_t bytes, const char *tag = "fill") {
        const std::string pad(960, 'p');
        for (size_t done = 0; done < bytes; done += 1000) COS_LOG_INFO("test", "%s %s", tag, pad.c_str());
    }
    CosTestDir dir_;
    std::string logDir_;
};

TEST_F(RunLog, WithoutFilesTheRunStartsInFileZero) {
    ASSERT_EQ(0u, Cos_LogInit());
    COS_LOG_ERR("test", "first");
    EXPECT_NE(std::string::npos, CosReadFile(File(0)).find("first"));  // the first line is written at once
    EXPECT_EQ("600", CosRunTool("stat -c %a " + File(0)).out);
}

struct StartCase {
    const char *what;
    std::vector<std::pair<int, time_t>> files;  // number, modification time
    int start;
};

class RunLogStart : public RunLog, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RunLogStart, StartsBehindTheNewestFile) {
    const StartCase &c = GetParam();
    for (const auto &[n, t] : c.files) Seed(n, t);
    ASSERT_EQ(0u, Cos_LogInit());
    EXPECT_EQ(0, SizeOf(File(c.start)));  // emptied
    for (const auto &[n, t] : c.files) {
        if (n != c.start) {
            EXPECT_EQ("old\n", CosReadFile(File(n))) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLogStart,
    ::testing::Values(StartCase{"file 2 newest", {{0, 1000}, {1, 2000}, {2, 5000}, {3, 3000}}, 3},
                      StartCase{"file 14 newest wraps", {{0, 1000}, {13, 2000}, {14, 5000}}, 0},
                      StartCase{"equal times apart: lowest counts", {{1, 5000}, {3, 1000}, {5, 5000}}, 2},
                      StartCase{"one run in one second", {{0, 5000}, {1, 5000}, {2, 5000}, {3, 10}}, 3},
                      StartCase{"run over the wrap in one second", {{13, 5000}, {14, 5000}, {0, 5000}, {1, 10}}, 1}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(RunLog, SwitchesAtOneMiBAndWrapsFrom14ToZero) {
    Seed(13, 5000);
    Seed(0, 1000, "older run\n");
    ASSERT_EQ(0u, Cos_LogInit());
    LogBytes(kMiB + 5000);
    EXPECT_GE(SizeOf(File(14)), static_cast<off_t>(kMiB));
    EXPECT_LT(SizeOf(File(14)), static_cast<off_t>(kMiB + 4096 + 2048));
    Cos_LogDeInit();
    const std::string zero = CosReadFile(File(0));
    EXPECT_EQ(std::string::npos, zero.find("older run"));
    EXPECT_NE(std::string::npos, zero.find("fill"));
}

uint32_t g_tick = 100000;
uint32_t FakeTick() { return g_tick; }

TEST_F(RunLog, BufferIsWrittenOutWhenFullOrByALateLine) {
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    g_tick = 100000;
    ASSERT_EQ(0u, Cos_LogInit());
    COS_LOG_INFO("test", "one");  // 100000 ms after the output was made: written at once
    const off_t first = SizeOf(File(0));
    EXPECT_GT(first, 0);
    g_tick += 4999;
    COS_LOG_INFO("test", "two");
    EXPECT_EQ(first, SizeOf(File(0)));  // held in the buffer
    g_tick += 1;
    COS_LOG_INFO("test", "three");  // 5000 ms after the last write-out: pushes all out
    const std::string text = CosReadFile(File(0));
    EXPECT_NE(std::string::npos, text.find("two"));
    EXPECT_NE(std::string::npos, text.find("three"));
    g_tick += 10;
    const off_t before = SizeOf(File(0));
    for (int i = 0; i < 40; ++i) COS_LOG_INFO("test", "%s", std::string(100, 'x').c_str());
    EXPECT_GT(SizeOf(File(0)), before);  // more than the buffer holds
    EXPECT_LT(SizeOf(File(0)), before + 40 * 150);
    Cos_LogDeInit();
    EXPECT_EQ(static_cast<size_t>(SizeOf(File(0))), CosReadFile(File(0)).size());
    EXPECT_EQ(43u, static_cast<size_t>(std::stoi(CosRunTool("wc -l < " + File(0)).out)));
}

TEST_F(RunLog, TheLastLineBeforeExitIsInTheFile) {
    EXPECT_EXIT(
        {
            if (Cos_LogInit() != 0) std::exit(3);
            COS_LOG_INFO("test", "early line");
            COS_LOG_WARN("test", "last words");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = CosReadFile(File(0));
    EXPECT_NE(std::string::npos, text.find("early line"));
    EXPECT_NE(std::string::npos, text.find("last words"));
}

TEST_F(RunLog, AWholeRunThenTheNext) {
    ASSERT_EQ(0u, Cos_LogInit());
    for (int i = 0; i < 2600; ++i) {
        COS_LOG_INFO("test", " line %d %s", i, std::string(990, 'i').c_str());
        COS_LOG_DBG("test", " debug %d", i);
    }
    COS_LOG_ERR("test", " the end");
    Cos_LogDeInit();
    EXPECT_GE(SizeOf(File(0)), static_cast<off_t>(kMiB));
    EXPECT_GE(SizeOf(File(1)), static_cast<off_t>(kMiB));
    EXPECT_GT(SizeOf(File(2)), 0);
    EXPECT_EQ(-1, SizeOf(File(3)));
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ("0", CosRunTool(std::string("grep -c -v -E '") + kHeadRe + "' " + File(n)).out) << n;
        EXPECT_EQ("0", CosRunTool("grep -c DBG " + File(n)).out) << n;
    }
    EXPECT_NE(std::string::npos, CosReadFile(File(2)).find("] the end\n"));

    Seed(3, 100, "stale\n");  // an older file that the next run reuses
    ASSERT_EQ(0u, Cos_LogInit());
    COS_LOG_INFO("test", " second run");
    Cos_LogDeInit();
    const std::string next = CosReadFile(File(3));
    EXPECT_EQ(std::string::npos, next.find("stale"));
    EXPECT_NE(std::string::npos, next.find("second run"));
    EXPECT_NE(std::string::npos, CosReadFile(File(2)).find("] the end\n"));
}

std::vector<std::string> g_finished;
void Finished(const char *name) { g_finished.emplace_back(name); }

TEST_F(RunLog, ExtraFileOutputNamesAndFinishedFiles) {
    ASSERT_EQ(0u, Cos_LogInit());
    const std::string other = dir_.Sub("100%d");  // a folder name is no format
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    g_finished.clear();
    ASSERT_EQ(0u, Cos_LogAddFileOutPut(other.c_str(), "x", "", EN_COS_LOG_LVL_ERR, 0, nullptr, nullptr, &Finished));
    for (int i = 0; i < 1100; ++i) COS_LOG_ERR("test", "%s", std::string(1000, 'e').c_str());
    EXPECT_EQ(std::vector<std::string>{other + "/x_0.log"}, g_finished);
    EXPECT_GE(SizeOf(other + "/x_0.log"), static_cast<off_t>(kMiB));
    EXPECT_GT(SizeOf(other + "/x_1.log"), 0);
}

// A link planted in a run-log file's place is never written through: at the
// start and at a switch the file is skipped, with one line in the next file.
TEST_F(RunLog, LinksPlantedAsRunLogFilesAreSkipped) {
    CosTestDir outside;
    const std::string victim = outside.Sub("victim");
    std::ofstream(victim) << "outside, must stay\n";
    Seed(2, 5000);
    ASSERT_EQ(0, symlink(victim.c_str(), File(3).c_str()));  // where the run would start
    ASSERT_EQ(0, symlink(victim.c_str(), File(5).c_str()));  // where it switches to after file 4
    ASSERT_EQ(0u, Cos_LogInit());
    LogBytes(kMiB + 5000);
    Cos_LogDeInit();
    EXPECT_EQ("outside, must stay\n", CosReadFile(victim));
    EXPECT_EQ("old\n", CosReadFile(File(2)));
    EXPECT_EQ("1", CosRunTool("grep -c 'qox_run_3.log could not be opened' " + File(4)).out);
    EXPECT_EQ("1", CosRunTool("grep -c 'qox_run_5.log could not be opened' " + File(6)).out);
    EXPECT_GE(SizeOf(File(4)), static_cast<off_t>(kMiB));
    EXPECT_EQ("l", CosRunTool("stat -c %A " + File(3) + " | cut -c1").out);  // still the planted link
}

// The number of runs of the kill -9 loop: a short CI form; the full 40 by
// hand (COS_KILL_RUNS=40).
int KilledRuns() {
    const char *env = getenv("COS_KILL_RUNS");
    const int n = env != nullptr ? atoi(env) : 0;
    return n > 0 ? n : 8;
}

// Per run-log file: whether it holds run `run`'s begin line, and the highest
// sequence number of that run in it (-1: none).
struct RunTrace {
    int begin = -1;        // file with the begin line
    int last = -1;         // file with the highest sequence number
    long lastSeq = -1;
};
RunTrace TraceRun(const std::string &logDir, int run) {
    RunTrace t;
    const std::string begin = "run " + std::to_string(run) + " begin";
    const std::string seq = "run " + std::to_string(run) + " seq ";
    for (int n = 0; n < 15; ++n) {
        const std::string text = CosReadFile(logDir + "/qox_run_" + std::to_string(n) + ".log");
        if (text.find(begin) != std::string::npos) t.begin = n;
        for (size_t at = text.find(seq); at != std::string::npos; at = text.find(seq, at + 1)) {
            const long v = strtol(text.c_str() + at + seq.size(), nullptr, 10);
            if (v > t.lastSeq) {
                t.lastSeq = v;
                t.last = n;
            }
        }
    }
    return t;
}

// Each run-log file's size and modification time (ns), for a failure's
// message: the start follows the times, so they show why it went where it did.
std::string RingState(const std::string &logDir) {
    std::string out;
    for (int n = 0; n < 15; ++n) {
        struct stat st;
        if (stat((logDir + "/qox_run_" + std::to_string(n) + ".log").c_str(), &st) != 0) continue;
        out += " " + std::to_string(n) + ":" + std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) +
               "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// Fast-logging runs killed with kill -9 at random points, some turning the
// ring within a second: each run starts right behind the newest file of the
// one before (one emptied file later when that run had just opened it), and
// never empties the file holding the earlier run's final lines.
TEST_F(RunLog, RunsKilledMidWriteResumeBehindTheNewestFile) {
    std::mt19937 rng(23);
    RunTrace prev, prevSeen;  // prevSeen as read back, prev with its last file filled in
    std::vector<off_t> sizesAtKill(15, -1);
    std::string ringAtKill;
    const int runs = KilledRuns();
    int skippedOne = 0;
    for (int run = 0; run < runs; ++run) {
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (Cos_LogInit() != 0) _exit(3);
            COS_LOG_INFO("test", "run %d begin", run);  // the first line is written at once
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);
            const std::string pad(1900, 'k');
            for (long n = 0;; ++n) COS_LOG_INFO("test", "run %d seq %ld %s", run, n, pad.c_str());
        }
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        const RunTrace now = TraceRun(logDir_, run);
        ASSERT_GE(now.begin, 0) << "run " << run;
        if (run > 0) {
            const int after = (prev.last + 1) % 15;
            const bool skipped = now.begin == (prev.last + 2) % 15 && sizesAtKill[after] == 0;
            EXPECT_TRUE(now.begin == after || skipped)
                << "run " << run << " began in " << now.begin << ", the last lines were in " << prev.last
                << "; files at the kill:" << ringAtKill;
            skippedOne += skipped;
            // The previous run's last line is still there (its begin line
            // when it was killed before a numbered line reached the disk).
            const RunTrace again = TraceRun(logDir_, run - 1);
            EXPECT_EQ(prevSeen.last, again.last) << "run " << run;
            if (prevSeen.last < 0) {
                EXPECT_EQ(prevSeen.begin, again.begin) << "run " << run;
            }
        }
        ASSERT_EQ(1, write(go[1], &c, 1));
        usleep(5000 + rng() % 150000);  // 15 MiB, the whole ring, takes about 100 ms here
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " ended by itself: " << status;
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        prev = prevSeen = TraceRun(logDir_, run);
        if (prev.last < 0) prev.last = prev.begin;  // killed before any numbered line reached the disk
        for (int n = 0; n < 15; ++n) sizesAtKill[n] = SizeOf(File(n));
        ringAtKill = RingState(logDir_);
    }
    printf("%d killed runs: each resumed behind the newest file (%d after a file the killed run had just opened)\n",
           runs, skippedOne);
}

TEST_F(RunLog, StartFailures) {
    Cos_SetCachePath(nullptr);
    EXPECT_EQ(1u, Cos_LogInit());
    Cos_SetCachePath("");
    EXPECT_EQ(1u, Cos_LogInit());
    Cos_SetCachePath(dir_.Sub("missing").c_str());  // "log" cannot be made below it
    testing::internal::CaptureStdout();
    EXPECT_EQ(1u, Cos_LogInit());
    fflush(stdout);
    EXPECT_EQ("Cos_LogInit:Cos_LogAddFileOutPut :39\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0u, Cos_LogIsInit());
    Cos_SetCachePath(dir_.path().c_str());
    EXPECT_EQ(0u, Cos_LogInit());
    EXPECT_EQ(0u, Cos_LogInit());  // already running
    EXPECT_EQ(1u, Cos_LogIsInit());
    EXPECT_NE(nullptr, Cos_LogGetHandle());
}

}  // namespace
