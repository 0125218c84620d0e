// The system log's line form: time, program and process id in front, one
// line per entry whatever the text holds, long texts cut, and the real
// output on the standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cos_test_dir.h"
#include "sys_log_capture.h"

namespace {

TEST(SysLog, LineHasTimeProgramAndProcess) {
    SysLogCapture cap;
    SysLog_Write("Mac Address: %s", "AA:BB");
    ASSERT_EQ(1u, cap.Lines().size());
    const std::string line = cap.Lines()[0];
    int y, mo, d, h, mi, s, pid = 0, text = -1;
    ASSERT_EQ(7, sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d camstreamer[%d]: %n", &y, &mo, &d, &h, &mi, &s, &pid,
                        &text))
        << line;
    EXPECT_EQ(19u, line.find(" camstreamer[")) << line;
    EXPECT_EQ(getpid(), pid);
    ASSERT_GT(text, 0);
    EXPECT_EQ("Mac Address: AA:BB", line.substr(static_cast<size_t>(text)));
}

TEST(SysLog, EveryEntryStaysOneLine) {
    SysLogCapture cap;
    SysLog_Write("first\nsecond\r\nthird");
    const std::string longText(3 * SYSLOG_LINE_MAX, 'x');
    SysLog_Write("%s", longText.c_str());
    const auto lines = cap.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("first second  third"));
    EXPECT_EQ(SYSLOG_LINE_MAX - 1, lines[1].size());
    EXPECT_EQ("...", lines[1].substr(lines[1].size() - 3));
}

// An outside text as a line shows it: control bytes escaped, cut at 256
// bytes but never inside a character.
TEST(SysLog, ShownTextIsEscapedAndCut) {
    const std::string euro = "\xe2\x82\xac";  // three bytes
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\x1b[2Jb\x07\x7f\n", "a\\x1b[2Jb\\x07\\x7f\\x0a"},
        {std::string(256, 'x'), std::string(256, 'x')},
        {std::string(257, 'x'), std::string(256, 'x') + "..."},
        {std::string(254, 'x') + euro, std::string(254, 'x') + "..."},
        {std::string(253, 'x') + euro + "y", std::string(253, 'x') + euro + "..."},
    };
    for (const Case &c : cases) EXPECT_EQ(c.out, SysLog_Shown(c.in)) << c.in.size();
}

TEST(SysLog, WritesToStandardError) {
    CosTestDir dir;
    const std::string path = dir.Sub("err.txt");
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    dup2(fileno(f), STDERR_FILENO);
    SysLog_Write("to the console %d", 7);
    SysLog_Write("again");
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(f);
    const std::string text = CosReadFile(path);
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_NE(std::string::npos, text.find("camstreamer[" + std::to_string(getpid()) + "]: to the console 7\n"));
}

}  // namespace
