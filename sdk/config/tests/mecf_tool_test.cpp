// The store tool run on scripts; its answers read with jq, its run log with
// grep.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cstdlib>
#include <random>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "mecf_test_util.h"

namespace {

class MecfToolTest : public ::testing::Test {
protected:
    // Runs the script (first line "init <work> 0 COMPANY APP" added) and returns
    // the jq expression evaluated over the array of all answers.
    std::string Run(const std::string &script, const std::string &jq) {
        const std::string path = dir_.Sub("script.txt");
        std::ofstream(path) << "init " << dir_.Sub("work") << " 0 COMPANY APP\n" << script;
        const CosToolResult r =
            CosRunTool(std::string(MECF_TOOL_PATH) + " " + path + " | jq -c -s '" + jq + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    std::string GrepLog(const std::string &pattern) {
        return CosRunTool("cat " + dir_.Sub("work") + "/log/qox_run_*.log | grep -c -- '" + pattern + "'").out;
    }
    // Runs the golden script (after "add 300 0"); each of its "set" lines
    // answers one golden line "<command> | rc | signs | dirty | calls | log".
    void RunGolden(const std::string &scriptName, const std::string &goldenName) {
        std::ifstream scriptIn(CosTestSourceDir() + "/golden/" + scriptName);
        std::string script = "add 300 0\n";
        std::vector<std::string> cmds;
        for (std::string line; std::getline(scriptIn, line);) {
            script += line + "\n";
            if (line.rfind("set ", 0) == 0) cmds.push_back(line.substr(4));
        }
        const std::string out =
            Run(script, ".[] | select(.cmd == \"set\") | \"\\(.rc) | \\(.signs | tojson) | \\(.dirty | tojson) | "
                        "\\(.calls | tojson) | \\(.log | tojson)\"");
        std::ifstream golden(CosTestSourceDir() + "/golden/" + goldenName);
        std::istringstream got(out);
        size_t i = 0;
        for (std::string want, line; std::getline(golden, want); ++i) {
            ASSERT_LT(i, cmds.size());
            ASSERT_TRUE(static_cast<bool>(std::getline(got, line))) << "missing answer for " << cmds[i];
            // jq -r prints each line as a JSON string; strip its quotes and escapes.
            std::string plain;
            for (size_t k = 1; k + 1 < line.size(); ++k) {
                if (line[k] == '\\' && k + 2 < line.size()) ++k;
                plain += line[k];
            }
            EXPECT_EQ(cmds[i] + " | " + plain, want);
        }
        EXPECT_EQ(i, cmds.size());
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

TEST_F(MecfToolTest, SyncRoutingMatchesGolden) {
    const struct {
        const char *label;
        const char *key;
        const char *version;  // nullptr: never stored (class 0)
    } records[] = {{"own", "-1", nullptr},      {"class0", "101", nullptr}, {"class1", "102", "2.0.0"},
                   {"class2", "103", "3.0.0"}, {"class3", "104", "3.1.0"}, {"class4", "105", "3.3.0"}};
    const char *sources[] = {"UI", "CMD", "SERVER"};
    std::string script;
    std::vector<std::string> labels;
    for (const auto &r : records) {
        if (std::string(r.key) != "-1") script += std::string("add ") + r.key + " 0\n";
        if (r.version != nullptr) script += std::string("version ") + r.key + " " + r.version + "\n";
    }
    script += "calls\n";
    for (const auto &r : records) {
        for (int src = 0; src < 3; ++src) {
            script += std::string("sync ") + r.key + " 6 1 " + std::to_string(src) + "\ncalls\n";
            labels.push_back(std::string(r.label) + " " + sources[src]);
        }
    }
    const std::string jq =
        ". as $a | [range(0; length) | select($a[.].cmd == \"sync\") | "
        "\"\\($a[.].need) | \" + ($a[. + 1].calls | map(.fn + \"(\" + (.args | join(\",\")) + \")\") | join(\" \"))]";
    const std::string out = Run(script, jq);
    std::ifstream golden(CosTestSourceDir() + "/golden/nty_sync.txt");
    std::string line;
    std::string want;
    size_t i = 0;
    while (std::getline(golden, line)) {
        ASSERT_LT(i, labels.size());
        EXPECT_EQ(line.substr(0, labels[i].size()), labels[i]);
        want += (i ? ",\"" : "[\"") + line.substr(labels[i].size() + 3) + "\"";
        ++i;
    }
    EXPECT_EQ(i, labels.size());
    EXPECT_EQ(out, want + "]");
}

TEST_F(MecfToolTest, SrvChangedOnlineAndCounters) {
    const std::string script =
        "cid 555\nadd 30 0\ncalls\nsrvchanged 555 64\nsrvchanged 9 64\nsetonline 30 1\ncalls\n"
        "dump\nmsgid\nsupportgen\n";
    EXPECT_EQ(Run(script, "[([.[] | select(.cmd == \"calls\")][1].calls | map(.fn + \"(\" + (.args | join(\",\")) + \")\")), "
                          "(.[] | select(.cmd == \"dump\") | .attention | map(.keyid)), "
                          "(.[-2:] | map(.value))]"),
              "[[\"Tras_SetUpdateState(555,64)\",\"Mecf_NtyQuery(18446744073709551615,BUS-SUPPORT)\","
              "\"Mecf_NtyQuery(18446744073709551615,SERVICE-SUPPORT)\",\"Mecf_NtyQuery(30,ABILITY)\","
              "\"Mecf_NtyQuery(30,BUS-SUPPORT)\",\"Mecf_NtyQuery(30,SERVICE-SUPPORT)\","
              "\"Mecf_NtyQuery(30,DEV-INFO)\",\"Mecf_NtyQuery(30,SERVICE)\",\"Mecf_Cmd_HandShake(30)\"],"
              "[\"30\"],[1,1]]");
}

TEST_F(MecfToolTest, BusFileReadByTheCipherReference) {
    // An unquoted word keeps its quotes: the JSON text goes in as it stands.
    const std::string script = "savebus -1 bus_timing.db {\"enable\":1,\"plan\":[1,2]}\nloadbus -1 bus_timing.db\n";
    EXPECT_EQ(Run(script, "[map(.rc), (.[2].text | rtrimstr(\"  \") | fromjson | .plan)]"), "[[0,0,0],[1,2]]");
    const std::string file = CosRunTool("ls " + dir_.Sub("work") + "/conf/*/18446744073709551615/bus/bus_timing.db").out;
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(CosRunTool("stat -c %a " + file).out, "600");
    const CosToolResult dec = CosRunTool(MecfRefDecipher(file) + " | jq -c .enable");
    EXPECT_EQ(dec.out, "1");
}

TEST_F(MecfToolTest, ThreadedInitAndDestroy) {
    const std::string path = dir_.Sub("threaded.txt");
    std::ofstream(path) << "init " << dir_.Sub("work") << " 0 COMPANY APP\nadd 3 1\nsleep 150\ndestroy\n"
                        << "init " << dir_.Sub("work") << " 2 COMPANY APP\n"
                        << "init " << dir_.Sub("work") << " 0 \"\" \"\" \"\"\n";
    const CosToolResult r = CosRunTool(std::string(MECF_TOOL_PATH) + " --threaded " + path + " | jq -c -s 'map(.rc)'");
    EXPECT_EQ(r.out, "[0,0,0,0,1,1]");
    EXPECT_EQ(GrepLog("Mecf Mgr End"), "1");
    EXPECT_EQ(GrepLog("ERR.*Unknow Service Type:2"), "1");
    EXPECT_EQ(GrepLog("ERR.*App Key ID Err"), "1");
}

TEST_F(MecfToolTest, EveryParameterSetterMatchesGolden) { RunGolden("param_script.txt", "param_golden.txt"); }

TEST_F(MecfToolTest, EveryDeviceInfoAndServiceSetterMatchesGolden) {
    RunGolden("devinfo_script.txt", "devinfo_golden.txt");
}

TEST_F(MecfToolTest, PasswordsNeverReachTheRunLog) {
    const std::string script =
        "add 300 0\nset Cid 77 cid-secret\nset User alice user-secret-1\nset User alice user-secret-2\n"
        "set PeerUser 300 bob peer-secret\nget User -1\nget User 300\nget CPass\n";
    EXPECT_EQ(Run(script, "[.[] | .rc] | add"), "0");
    EXPECT_EQ(GrepLog("secret"), "0");
    EXPECT_EQ(GrepLog("ZQaliceQZ"), "3");  // two changes and one read
    EXPECT_EQ(GrepLog("ZQbobQZ"), "2");
    EXPECT_EQ(GrepLog("CPASS:\\*\\*\\*"), "1");
}

TEST_F(MecfToolTest, PushTokensNeverReachTheRunLog) {
    const std::string script =
        "add 300 0\nsrvsupport -1 2\nsrvsupport 300 2\nset ServicePushToken -1 tok-secret-1\n"
        "set ServicePushToken -1 tok-secret-1\nset ServicePushToken -1 tok-secret-2\n"
        "set ServicePushToken 300 tok-secret-3\nget ServicePushToken -1\nget ServicePushToken 300\n";
    EXPECT_EQ(Run(script, "[(map(.rc) | add), map(.len // empty)]"), "[0,[12,12]]");
    EXPECT_EQ(GrepLog("secret"), "0");
    EXPECT_EQ(GrepLog("SERVICE PUSH Token \\*\\*\\* To \\*\\*\\*"), "3");
    EXPECT_EQ(GrepLog("Get SERVICE PUSH Token:\\*\\*\\*"), "2");
}

TEST_F(MecfToolTest, GettersAnswerValues) {
    const std::string script =
        "set CamStreamCount 1 2\nget CamStreamCount -1 1\nget CamDefinition -1 8\nget Region -1\n"
        "get Sign -1 0\nget BStorage\nget CamName -1 1\nget CamProperty -1 0\nget SDKType -1\nget Cid x\n";
    EXPECT_EQ(Run(script, "[.[2:][] | [.rc, (.value // .values // .text)]]"),
              "[[0,2],[2,null],[0,[0,0]],[0,\"100\"],[0,1],[1,null],[0,[0,0,0,0,0]],[0,0],[2,null]]");
}

// Memory starts clean at a restart; the attention list comes back from its
// file, written at stop.
TEST_F(MecfToolTest, RestartStartsCleanButReadsTheFiles) {
    EXPECT_EQ(Run("add 5 1\nmsgid\nrestart\ndump\nmsgid\ndestroy\ndump\n",
                  "[.[3].rc, (.[4] | .keyids, (.attention | map(.keyid))), .[5].value, .[7].started]"),
              "[0,[],[\"5\"],1,0]");
}

TEST_F(MecfToolTest, UsageErrorsAnswerTwo) {
    EXPECT_EQ(Run("bogus\nadd x\nstep\n\"quoted word\"\n", "map(.rc)"), "[0,2,2,2,2]");
}

// The device name reaches its file at the second pass after the change, is
// read by the cipher reference, and comes back at a restart.
// (The name change also notes its pending upload in the engine status.)
TEST_F(MecfToolTest, DeviceNameWrittenAtTheSecondPassAndReadBack) {
    const std::string out = Run("set DevName -1 Porch\nset Cid 77 pass\nflush\ndump -1\nflush\nrestart\nget DevName -1\n",
                                "[map(.rc), .[4].record.prev_dirty, .[7].text]");
    EXPECT_EQ(out, "[[0,0,0,0,0,0,0,0],[1,0,1,0,0,5,0,0],\"Porch\"]");
    EXPECT_EQ(GrepLog("INFO.*SYNC_FILE Save File:.*/cfg_eng_devinf.db"), "1");
    const std::string sys = CosRunTool("ls -d " + dir_.Sub("work") + "/conf/*/18446744073709551615/sys").out;
    ASSERT_FALSE(sys.empty());
    EXPECT_EQ(CosRunTool("stat -c %a " + sys + " " + sys + "/.. " + sys + "/../.. | sort -u").out, "700");
    EXPECT_EQ(CosRunTool("stat -c %a " + sys + "/cfg_eng_devinf.db " + sys + "/cfg_eng_devinf.bak | sort -u").out,
              "600");
    const CosToolResult dec = CosRunTool(MecfRefDecipher(sys + "/cfg_eng_devinf.db") + " | jq -r .name");
    EXPECT_EQ(dec.out, "Porch");
}

// Before any certificate exists: the name set and flushed comes back at a
// restart, and so does its pending upload.
TEST_F(MecfToolTest, NameAndItsUploadSurviveARestartWithoutCertificate) {
    EXPECT_EQ(Run("set DevName -1 FILESNAME1\nflush\nflush\nrestart\nget DevName -1\njobs\n",
                  "[map(.rc), .[5].text, (.[6].uploads | map(\"\\(.keyid) \\(.type) \\(.state)\"))]"),
              "[[0,0,0,0,0,0,0],\"FILESNAME1\",[\"18446744073709551615 DEV-INFO 1\"]]");
    EXPECT_EQ(GrepLog("Cfg Is Not Exist"), "1");  // the first start only
}

// "calls" lists every call since the last "calls", a "set" between them
// included; a quoted word carries quotes and backslashes (a JSON text).
TEST_F(MecfToolTest, CallsKeepWhatASetAnsweredAndQuotedWordsCarryJson) {
    EXPECT_EQ(Run(R"(add 5 1
set DevName -1 Hall
calls
reg 40 B_TIMERECORD "{\"enable\":1}"
savebus -1 bus_x "{\"a\":\"b\\c\"}"
loadbus -1 bus_x
)",
                  R"([map(.rc), (.[3].calls | map(.fn) | (index("Mecf_Load") != null, index("Mecf_SyncAdd") != null)), (.[-1].text | sub(" +$"; ""))])"),
              R"([[0,0,0,0,0,0,0],true,true,"{\"a\":\"b\\c\"}"])");
}

// Many changes between two passes cost one write; a counter above five is
// written at the next pass; a stop writes what is pending.
TEST_F(MecfToolTest, ChangesAreBatchedAndStopWritesThem) {
    std::string script;
    for (int i = 0; i < 1000; ++i) script += "set DevName -1 name" + std::to_string(i % 2) + "\n";
    script += "flush\n";
    EXPECT_EQ(Run(script, "[.[] | select(.cmd == \"flush\") | .rc]"), "[0]");
    EXPECT_EQ(GrepLog("INFO.*SYNC_FILE Save File:.*/cfg_eng_devinf.db"), "1");
    EXPECT_EQ(Run("set Cid 77 pass\nset DevName -1 Hall\ndestroy\ninit " + dir_.Sub("work") + " 0 COMPANY APP\nget DevName -1\n",
                  ".[-1].text"),
              "\"Hall\"");
}

// The tool killed (SIGKILL) at random moments of a save loop: every
// following start loads every block. MECF_KILL_LOOPS sets a longer run.
TEST_F(MecfToolTest, KilledDuringSavesEveryStartLoadsEveryBlock) {
    const char *env = getenv("MECF_KILL_LOOPS");
    const int loops = env != nullptr ? atoi(env) : 50;
    const std::string init = "init " + dir_.Sub("work") + " 0 COMPANY APP\n";
    const std::string loop = dir_.Sub("loop.txt");
    {
        std::ofstream out(loop);
        out << init << "set Cid 77 pass\nadd 9 1\nflushnow\n";
        for (int i = 0; i < 20000; ++i) {
            out << "set DevName -1 n" << i << "\nset DevName 9 p" << i << "\nflushnow\n";
        }
    }
    const std::string check = dir_.Sub("check.txt");
    std::ofstream(check) << init << "get DevName -1\n";
    const std::string first = dir_.Sub("first.txt");
    std::ofstream(first) << init << "set Cid 77 pass\nadd 9 1\nset DevName -1 n\nset DevName 9 p\nflushnow\n";
    std::mt19937 rng(26);
    std::uniform_int_distribution<int> ms(20, 150);
    auto killedRun = [&] {
        CosRunTool("timeout -s KILL " + std::to_string(ms(rng) / 1000.0) + " " + MECF_TOOL_PATH + " " + loop +
                   " > /dev/null");
    };
    auto startName = [&] {
        return CosRunTool(std::string(MECF_TOOL_PATH) + " " + check + " | jq -r -s '.[1].text[0:1]'").out;
    };
    // A kill that may come before any save (how early depends on the
    // machine's load): the next start has the name or nothing at all.
    killedRun();
    const std::string early = startName();
    EXPECT_TRUE(early == "n" || early.empty()) << early;
    // Then one whole save, not raced against a clock: from here on every
    // start after a kill loads the name.
    CosRunTool(std::string(MECF_TOOL_PATH) + " " + first + " > /dev/null");
    for (int round = 0; round < loops; ++round) {
        SCOPED_TRACE(round);
        killedRun();
        EXPECT_EQ(startName(), "n");
    }
    EXPECT_EQ(GrepLog("ERR.*Cos_CfgFileLoadBuf\\|Parse Error\\|Back-Up File"), "0");
}

}  // namespace

// Query marks show as jobs; a second mark of a marked kind keeps one job.
TEST_F(MecfToolTest, QueryMarksShowAsJobs) {
    EXPECT_EQ(Run("query -1 BUS-SUPPORT\nquery -1 5\nquery -1 5\nquery -1 9\nquery -1 NOPE\njobs\n",
                  "[map(.rc), (.[-1].queries | length), .[-1].queries[0].keyid, "
                  "(.[-1].queries[0].items | [.\"BUS-SUPPORT\".state, .BUSINESS.state, .ABILITY.state])]"),
              "[[0,0,0,0,1,2,0],1,\"18446744073709551615\",[1,1,0]]");
}

TEST_F(MecfToolTest, PeerCommandsShowAsCommandJobs) {
    // A viewer's push of the device's name is answered and broadcast; a
    // handshake merges with nothing; a pass without the channel sends nothing.
    EXPECT_EQ(Run("cid 1001\nadd 2002\nauth 2002 1\n"
                  "cmd recv 2002 {\"MD\":1,\"CID\":\"1001\",\"ID\":\"5\",\"UT\":\"5\",\"RT\":\"1\","
                  "\"CT\":{\"name\":\"hall\"}}\n"
                  "get DevName -1\nhandshake 2002\ncmd add 2002 3 1 5\njobs\n",
                  "[map(.rc), .[5].text, (.[-1].commands | map(\"\\(.keyid) \\(.method) \\(.content) \\(.msgid)\")"
                  " | .[0:3])]"),
              "[[0,0,0,0,0,0,0,1,0],\"hall\",[\"2002 PUSH-RSP 5 5\",\"18446744073709551615 PUSH 5 0\","
              "\"2002 GET 0 0\"]]");
}
