// Log lines: head, level names and masks, the cut at 2041 bytes, rate-limited
// call sites and the console output. Time and thread id are pinned through
// the platform tables so that whole lines can be compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cos_log.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_test_dir.h"

namespace {

constexpr int64_t kFixedTime = 1709528767;  // 2024-03-04 05:06:07 UTC
constexpr uint32_t kFixedTid = 4242;
constexpr const char *kHead = "03-04 05:06:07(4242) mod INFO: [fn:7]";

int64_t FixedTime() { return kFixedTime; }
uint32_t FixedTid() { return kFixedTid; }

// Collect and Take both touch g_lines, so each takes this lock.
std::mutex g_mu;
std::vector<std::string> g_lines;  // whole lines with their line feed
// Copies exactly len bytes, so the line does not need to be terminated.
void Collect(const char *line, uint32_t len) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(line, len);
}
// Hands back every line gathered so far and empties the store, so each check sees only the lines
// written since the previous Take.
std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(g_mu);
    return std::exchange(g_lines, {});
}

class LogLine : public ::testing::Test {
protected:
    // UTC is set so the pinned time prints as in kHead. The cache path must be set before
    // Cos_LogInit. The final Take drops any lines written during setup.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(0u, Cos_SetCachePath(dir_.path().c_str()));
        ASSERT_EQ(0u, Cos_LogInit());
        ASSERT_EQ(0u, Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Collect));
        Take();
    }
    // Turns the console flag back off and drops leftover lines, so nothing carries into the next
    // test.
    void TearDown() override {
        Cos_LogDeInit();
        Cos_SetCachePath(nullptr);
        Cos_SetDebugPrint(0);
        Take();
    }
    CosTestDir dir_;
    // While the fixture lives, these slots point the platform time and thread-id entries at the
    // fixed functions above.
    CosSlot<int64_t (*)()> time_{Cos_GetTimeFuns().pfunTime, &FixedTime};
    CosSlot<uint32_t (*)()> tid_{Cos_GetThreadFuns().pfunThreadSelf, &FixedTid};
};

// A null module prints "QOX". A null function drops the "[fn:line]" part and the space before the
// message, as the PID_APP line shows.
TEST_F(LogLine, HeadThenMessage) {
    EXPECT_EQ(0u, Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, " x=%d", 5));
    EXPECT_EQ(0u, Cos_LogPrintf("fn", 7, nullptr, EN_COS_LOG_LVL_ERR, "no module"));
    EXPECT_EQ(0u, Cos_LogPrintf(nullptr, 0, "PID_APP", EN_COS_LOG_LVL_WARN, "%s", "app line"));
    EXPECT_EQ((std::vector<std::string>{std::string(kHead) + " x=5\n",
                                        "03-04 05:06:07(4242) QOX ERR: [fn:7]no module\n",
                                        "03-04 05:06:07(4242) PID_APP WARN:app line\n"}),
              Take());
}

TEST_F(LogLine, LevelNamesAndMasks) {
    struct Case {
        uint32_t level;
        const char *name;  // NULL: written nowhere
    };
    // Levels are bit values. 17 is 16|1 and gives ERRFILTER, while 3 mixes two levels and gives
    // "UNKOWN". 8, 0 and 16 on their own are written nowhere.
    const Case cases[] = {{1, "ERR"},        {2, "WARN"},        {4, "INFO"},       {8, nullptr},
                          {17, "ERRFILTER"}, {34, "WARNFILTER"}, {68, "INFFILTER"}, {3, "UNKOWN"},
                          {0, nullptr},      {16, nullptr}};
    for (const Case &c : cases) {
        EXPECT_EQ(0u, Cos_LogPrintf("fn", 1, "mod", c.level, "m"));
        const auto lines = Take();
        if (c.name == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.level;
        } else {
            ASSERT_EQ(1u, lines.size()) << c.level;
            EXPECT_NE(std::string::npos, lines[0].find(std::string(" mod ") + c.name + ": [fn:1]m")) << c.level;
        }
    }
    // The name lookup still knows 8 as "DBG", although such lines are never written.
    EXPECT_STREQ("DBG", Cos_LogGetLevelName(8));
    EXPECT_STREQ("UNKOWN", Cos_LogGetLevelName(9));
}

int64_t g_timeCalls = 0;
int64_t CountingTime() {
    ++g_timeCalls;
    return kFixedTime;
}

// Even with the console flag on, a DBG line calls no time function, prints nothing, reaches no
// callback and leaves run-log file 0 empty.
TEST_F(LogLine, ADebugLineIsNeverFormatted) {
    CosSlot t(Cos_GetTimeFuns().pfunTime, &CountingTime);
    Cos_SetDebugPrint(1);
    testing::internal::CaptureStdout();
    g_timeCalls = 0;
    EXPECT_EQ(0u, Cos_LogPrintf("fn", 1, "mod", EN_COS_LOG_LVL_DBG, "debug %d", 1));
    EXPECT_EQ(0, g_timeCalls);
    fflush(stdout);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(Take().empty());
    // Shutting the log down first means any buffered bytes would already be in the file when it is
    // read.
    Cos_LogDeInit();
    std::ifstream f(dir_.Sub("log/qox_run_0.log"));
    ASSERT_TRUE(f.good());
    EXPECT_EQ(std::ifstream::traits_type::eof(), f.peek());
}

// Traced: if head plus message are at most 2041 bytes, the line is kept whole and ends in "\n",
// 2042 bytes in all. Otherwise the first 2041 bytes are kept and "***\n" is added, giving 2045.
TEST_F(LogLine, LinesAreCutAt2041Bytes) {
    const size_t head = std::string(kHead).size();
    // Exactly 2041 bytes of head and message: whole, with its line feed.
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "%s", std::string(2041 - head, 'a').c_str());
    // One byte more: 2041 bytes kept, then "***" and a line feed.
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "%s", std::string(2042 - head, 'b').c_str());
    // A 100000-byte message is cut exactly like one that is a single byte over.
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "%s", std::string(100000, 'c').c_str());
    // A head longer than the buffer is bounded the same way.
    const std::string longName(3000, 'f');
    // A 3000-byte function name pushes the head alone past the cut, so "tail" never appears.
    Cos_LogPrintf(longName.c_str(), 7, "mod", EN_COS_LOG_LVL_INFO, "tail");
    const auto lines = Take();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(2042u, lines[0].size());
    EXPECT_EQ(std::string(kHead) + std::string(2041 - head, 'a') + "\n", lines[0]);
    EXPECT_EQ(std::string(kHead) + std::string(2041 - head, 'b') + "***\n", lines[1]);
    EXPECT_EQ(std::string(kHead) + std::string(2041 - head, 'c') + "***\n", lines[2]);
    EXPECT_EQ(2045u, lines[3].size());
    EXPECT_EQ("***\n", lines[3].substr(2041));
    EXPECT_EQ(std::string::npos, lines[3].find("tail"));
}

// Outside text with control bytes cannot forge a line: one call, one line.
TEST_F(LogLine, ControlBytesAreWrittenAsHex) {
    // Control bytes become lowercase \xNN escapes, while UTF-8 bytes are kept. Closing CR and LF
    // bytes are dropped, so a lone "\n" leaves an empty message.
    const std::pair<std::string, std::string> cases[] = {
        {"name=x\r\n03-04 05:06:07(1) mod ERR: forged", "name=x\\x0d\\x0a03-04 05:06:07(1) mod ERR: forged"},
        {"a\tb\x1b[2J\x7f" "c", "a\\x09b\\x1b[2J\\x7f" "c"},
        {"caf\xc3\xa9 kept", "caf\xc3\xa9 kept"},
        {"closing line feeds are the line's own\r\n\n", "closing line feeds are the line's own"},
        {"\n", ""},
    };
    for (const auto &[in, out] : cases) {
        Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "%s", in.c_str());
        EXPECT_EQ((std::vector<std::string>{std::string(kHead) + out + "\n"}), Take()) << out;
    }
    // Escapes that run past the cut are cut like any long line.
    const size_t head = std::string(kHead).size();
    // These line feeds are not closing ones, so each becomes a four-byte escape. That makes about
    // 4000 bytes, which are then cut at 2041.
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "%s", (std::string(1000, '\n') + "y").c_str());
    const auto lines = Take();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2045u, lines[0].size());
    EXPECT_EQ("***\n", lines[0].substr(2041));
    EXPECT_EQ(lines[0].find('\n'), 2044u);  // the line's own end only
    EXPECT_EQ(lines[0].substr(head, 8), "\\x0a\\x0a");
}

TEST_F(LogLine, AMessageThatCannotBeFormattedIsMarked) {
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};  // no multibyte form in the C locale
    // A message that cannot be formatted is replaced by "***" after the head.
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "%ls", bad);
    EXPECT_EQ((std::vector<std::string>{std::string(kHead) + "***\n"}), Take());
}

// One call site writes the first of each run of COS_LOG_FILTER_EVERY calls. The expected n = 36
// and n = 71 make that run 35 long, giving three lines from 105 calls.
TEST_F(LogLine, FilterCallSiteWritesFirstAnd36thAnd71st) {
    // Three whole rounds of the filter, so a repeat starts the site afresh.
    for (int i = 1; i <= 3 * static_cast<int>(COS_LOG_FILTER_EVERY); ++i)
        COS_LOG_FILTER("mod", EN_COS_LOG_LVL_WARNFILTER, "n=%d", i);
    const auto lines = Take();
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("WARNFILTER: [") );
    EXPECT_NE(std::string::npos, lines[0].find("]n=1\n"));
    EXPECT_NE(std::string::npos, lines[1].find("]n=36\n"));
    EXPECT_NE(std::string::npos, lines[2].find("]n=71\n"));
}

// The console gets lines only once Cos_SetDebugPrint(1) is set, and never DBG lines, so only "
// loud" appears.
TEST_F(LogLine, ConsoleFollowsTheFlag) {
    testing::internal::CaptureStdout();
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, " quiet");
    Cos_SetDebugPrint(1);
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, " loud");
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_DBG, " debug");
    fflush(stdout);
    EXPECT_EQ(std::string(kHead) + " loud\n", testing::internal::GetCapturedStdout());
}

TEST_F(LogLine, RemovedCallbackGetsNothing) {
    // The first removal returns 0. The second returns 1, since the callback is no longer
    // registered.
    EXPECT_EQ(0u, Cos_LogRmvCbOutPut(&Collect));
    EXPECT_EQ(1u, Cos_LogRmvCbOutPut(&Collect));
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_INFO, "x");
    EXPECT_TRUE(Take().empty());
}

// After Cos_LogFlush even an ERR line reaches no output, the callback included.
TEST_F(LogLine, FlushStopsEveryOutput) {
    EXPECT_EQ(0u, Cos_LogFlush());
    Cos_LogPrintf("fn", 7, "mod", EN_COS_LOG_LVL_ERR, "x");
    EXPECT_TRUE(Take().empty());
}

// With no log running, printing and adding outputs return 1, while Cos_LogDeInit still returns 0.
TEST(LogLineNoLog, NothingIsWrittenWithoutALog) {
    ASSERT_EQ(0u, Cos_LogIsInit());
    EXPECT_EQ(nullptr, Cos_LogGetHandle());
    EXPECT_EQ(1u, Cos_LogPrintf("fn", 1, "mod", EN_COS_LOG_LVL_ERR, "x"));
    EXPECT_EQ(1u, Cos_LogAddCbOutPut(7, nullptr, nullptr, &Collect));
    EXPECT_EQ(1u, Cos_LogAddFileOutPut("/tmp", "x", "log", 7, 4096, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, Cos_LogDeInit());
}

// The capture starts its own log when none runs and leaves the cache path unset. It keeps INFO
// lines but not DBG ones, and once it is destroyed no log is running.
TEST(LogLineNoLog, CaptureRunsALogOfItsOwnAndUndoesIt) {
    ASSERT_EQ(nullptr, Cos_GetCachePath());
    {
        CosLogCapture log;
        EXPECT_EQ(1u, Cos_LogIsInit());
        EXPECT_EQ(nullptr, Cos_GetCachePath());
        COS_LOG_INFO("mod", "seen");
        COS_LOG_DBG("mod", "unseen");
        EXPECT_EQ(1u, log.Count("seen"));
        EXPECT_TRUE(log.Has(" mod INFO: ["));
    }
    EXPECT_EQ(0u, Cos_LogIsInit());
    EXPECT_EQ(nullptr, Cos_GetCachePath());
}

}  // namespace
