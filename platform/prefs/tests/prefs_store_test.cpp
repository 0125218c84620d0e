// The preferences store against its real file: written through and read
// back by a new store and by python3's json, owner-only modes, bad files
// giving the defaults with one log line and replaced only by the next set,
// and a writer killed mid-way never leaving a file that fails to parse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app_paths.h"
#include "cos_file.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "prefs_store.h"
#include "sys_log_capture.h"

namespace {

constexpr const char *kDef = "STOREDATA_CURDEFINITION";

// Permission bits only, as in 0600; -1 when stat fails, so a missing path fails any mode check.
int Mode(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// True only when the file parses as a JSON object, the same test the store applies when loading.
bool Parses(const std::string &path) {
    ITRD_JSON *root = iTrd_Json_Parse(CosReadFile(path).c_str());
    const bool ok = root != nullptr && iTrd_Json_ItemType(root) == EN_ITRD_JSON_OBJECT;
    iTrd_Json_Delete(root);
    return ok;
}

// Counts names with ls -A, so dot-files count while "." and ".." do not; stoul ignores the
// trailing newline.
size_t Entries(const std::string &dir) {
    return std::stoul(CosRunTool("ls -A " + dir + " | wc -l").out);
}

TEST(PrefsStore, SetIsWrittenThroughAndReadBackElsewhere) {
    CosTestDir dir;
    const std::string folder = dir.Sub("config/camstreamer");
    const std::string file = folder + "/preferences.json";
    SysLogCapture log;
    {
        PrefsStore s(file);
        EXPECT_FALSE(s.getInt(kDef).has_value());
        // Reading a missing file must not create the folder; only a set makes it.
        EXPECT_FALSE(Cos_DirIsExist(folder.c_str())) << "reading creates nothing";
        ASSERT_TRUE(s.setInt(kDef, 0));
        ASSERT_TRUE(s.setBool("STOREDATA_USEBRIGHTNESSADJUST", true));
        ASSERT_TRUE(s.setInt(kDef, 4));  // replaces, never duplicates
        ASSERT_TRUE(s.setInt("STOREDATA_CURVIDEOQUALITYLEVEL", 0));
    }
    // Each folder level is expected owner-only, and the file read-write for its owner only.
    EXPECT_EQ(0700, Mode(dir.Sub("config")));
    EXPECT_EQ(0700, Mode(folder));
    EXPECT_EQ(0600, Mode(file));
    // One entry means no temporary file was left beside preferences.json.
    EXPECT_EQ(1u, Entries(folder));
    const auto py = CosRunTool(CosPython() + " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                               "print(d[\"STOREDATA_CURDEFINITION\"], d[\"STOREDATA_USEBRIGHTNESSADJUST\"], "
                               "d[\"STOREDATA_CURVIDEOQUALITYLEVEL\"], len(d))' " + file);
    // Python prints True only for a JSON true, so setBool stored a boolean, not 1; the 3 shows
    // that setting kDef twice left one member.
    EXPECT_EQ("4 True 0 3", py.out);

    PrefsStore again(file);
    EXPECT_EQ(4, again.getInt(kDef));
    EXPECT_EQ(0, again.getInt("STOREDATA_CURVIDEOQUALITYLEVEL")) << "0 is a value, not the default";
    EXPECT_EQ(true, again.getBool("STOREDATA_USEBRIGHTNESSADJUST"));
    EXPECT_EQ(0u, log.Lines().size());
}

TEST(PrefsStore, ValuesOfOtherKindsAndOtherKeys) {
    CosTestDir dir;
    const std::string file = dir.Sub("p.json");
    // "a" is text, "b" fractional, "c" a boolean, "d" beyond 32 bits, and "keep" a nested object
    // that no getter reads but a set must preserve.
    CosWriteFile(file, std::string(R"({"a":"text","b":2.9,"c":false,"d":1e12,"keep":{"x":[1,2]}})"));
    PrefsStore s(file);
    EXPECT_FALSE(s.getInt("a").has_value());
    EXPECT_EQ(2, s.getInt("b"));
    EXPECT_EQ(0, s.getInt("c"));
    EXPECT_FALSE(s.getInt("d").has_value()) << "outside 32 bits";
    EXPECT_EQ(true, s.getBool("b"));
    EXPECT_FALSE(s.getBool("a").has_value());
    ASSERT_TRUE(s.setInt("b", 5));
    EXPECT_NE(std::string::npos, CosReadFile(file).find(R"("keep":{"x":[1,2]})"));
}

TEST(PrefsStore, BadFileGivesDefaultsAndIsReplacedOnlyByTheNextSet) {
    // The 65 nested arrays inside the object make 66 levels, deeper than the 64 allowed.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"truncated", R"({"STOREDATA_CURDEFINITION": 4, "STOREDATA_CURVIDE)"},
        {"array", "[4]"},
        {"empty", ""},
        {"deep", "{\"k\":" + deep + "}"},
        {"garbage", std::string("\x00\xff\x10", 3)},
        {"huge", "{\"k\":\"" + std::string(70000, 'x') + "\"}"},
    };
    // Each case gets its own folder and log capture, so the one-line count is per case; 70000 x's
    // put "huge" over the 65536-byte cap.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CosTestDir dir;
        const std::string file = dir.Sub("preferences.json");
        CosWriteFile(file, c.text);
        SysLogCapture log;
        {
            PrefsStore s(file);
            EXPECT_FALSE(s.getInt(kDef).has_value());
            ASSERT_EQ(1u, log.Lines().size());
            EXPECT_NE(std::string::npos, log.Lines()[0].find(file));
            EXPECT_EQ(c.text, CosReadFile(file)) << "left alone while only read";
            ASSERT_TRUE(s.setInt(kDef, 0));
        }
        // The set replaced the bad file with one that parses.
        EXPECT_TRUE(Parses(file));
        PrefsStore again(file);
        EXPECT_EQ(0, again.getInt(kDef));
        EXPECT_EQ(1u, log.Lines().size());
    }
}

TEST(PrefsStore, FailedWriteKeepsTheValueAndSaysSo) {
    CosTestDir dir;
    // A regular file where the folder should be makes the folder step fail, so setInt must answer
    // false.
    const std::string blocker = dir.Sub("notadir");
    CosWriteFile(blocker, std::string("x"));
    SysLogCapture log;
    PrefsStore s(blocker + "/preferences.json");
    EXPECT_FALSE(s.setInt(kDef, 4));
    EXPECT_EQ(4, s.getInt(kDef));
    EXPECT_EQ(1u, log.Count("could not be written"));
}

// A child process sets values as fast as it can and reports each set on a
// pipe; it is killed with SIGKILL after a varying number of sets, inside a
// later one. The file must parse after every kill. PREFS_KILL_LOOPS sets
// the number of kills (the long form runs hundreds).
TEST(PrefsStore, KilledWriterNeverLeavesAFileThatFailsToParse) {
    const char *env = getenv("PREFS_KILL_LOOPS");
    // 30 rounds unless PREFS_KILL_LOOPS gives another count; atoi gives 0, and so no rounds, for a
    // non-number.
    const int loops = env != nullptr ? atoi(env) : 30;
    CosTestDir dir;
    const std::string file = dir.Sub("camstreamer/preferences.json");
    for (int round = 0; round < loops; ++round) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child loops forever and ends only by the parent's SIGKILL or by _exit when the pipe
        // write fails.
        if (pid == 0) {
            close(fds[0]);
            PrefsStore s(file);
            for (int32_t i = 0;; ++i) {
                s.setInt(kDef, i);
                s.setBool("STOREDATA_USEBRIGHTNESSADJUST", (i & 1) != 0);
                // One byte per round of two sets, so the parent knows how many rounds completed.
                if (write(fds[1], "x", 1) != 1) _exit(1);
            }
        }
        close(fds[1]);
        char c;
        // Waits for 1 to 5 reports, cycling with the round: round 7 waits for 1 + 7 % 5 = 3, so
        // kills land at varied points.
        for (int seen = 0; seen < 1 + round % 5;) seen += read(fds[0], &c, 1) == 1 ? 1 : 0;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);
        // The child must have died by the signal, not by _exit(1).
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(Parses(file)) << "round " << round << ": " << CosReadFile(file);
    }
    // The next save sweeps the temporaries the killed writers left.
    PrefsStore s(file);
    ASSERT_TRUE(s.setInt(kDef, 1));
    // After the closing set, only preferences.json remains in the folder.
    EXPECT_EQ(1u, Entries(dir.Sub("camstreamer")));
    const auto py = CosRunTool(CosPython() + " -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"" +
                               std::string(kDef) + "\"])' " + file);
    EXPECT_EQ("1", py.out);
}

}  // namespace
