// cbrd_tool end to end on a fresh base: an all-day schedule and 30 s of
// 640x480 frame time make one timing session with its first slice, which
// merd_select lists after the tool stopped, and the session read back by
// name through the local record reader decodes cleanly with every fed frame.
// Also a viewer's record lists and deletions (posted as the command module
// posts them): the replies pass jq, and what was deleted is gone from the
// next list, from merd_select's view after the tool stopped, and from disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cbrd_tool_util.h"
#include "cos_test_file.h"
#include "medt_test_util.h"
#include "merd_test_util.h"

namespace {

TEST(CbrdTool, TimingSessionOnFreshBase) {
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    const std::string h264 = MedtH264File(640, 480, 250);
    const std::string out = dir.Sub("out.h264");
    CbrdToolRun run = CbrdTool(dir, base, "--manual 1",
                               {"feed " + h264 + " " + MerdAacFile(), "schedule 0 all-day", "pass 1", "run 30000",
                                "schedule 0 none", "pass 10", "run 1000", "select 0 0", "select 0 1 describe",
                                "notices"});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 11u);
    EXPECT_EQ(CbrdJsonInt(run.answers[4], "fed"), 750);
    ASSERT_EQ(CbrdJsonItems(run.answers[8]), 1);
    ASSERT_EQ(CbrdJsonItems(run.answers[9]), 1);
    EXPECT_NE(run.answers[10].find("\"1 0=1 1=0 8=1\",\"0 0=1 1=0 2=0 3=0 4=0 5=0 6=0 7=0\",\"1 0=1 1=0 8=2\""),
              std::string::npos)
        << run.answers[10];
    const std::string name = CbrdJsonStr(run.answers[8], "name", 0);
    const std::string eid = CbrdJsonStr(run.answers[8], "eid", 0);
    const std::string slice = CbrdJsonStr(run.answers[9], "eid", 0);

    const std::string log = CosRunTool("cat " + base + "/log/*.log").out;
    EXPECT_NE(log.find("CBRD_TASK[LONG] Start"), std::string::npos);
    EXPECT_NE(log.find("CBRD_TASK[TIMING] Task Start"), std::string::npos);

    // The store of merd_select sees the session (sign 0) and the slice (sign 1).
    std::vector<std::string> events = CbrdSelect(base, "eventex 0 0 0 2000000000 0 0 -1 0");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find("\"eid\":\"" + eid + "\""), std::string::npos) << events[0];
    std::vector<std::string> describes = CbrdSelect(base, "describeex 0 0 0 2000000000 0 0 -1 1");
    ASSERT_FALSE(describes.empty());
    EXPECT_NE(describes[0].find("\"eid\":\"" + slice + "\""), std::string::npos) << describes[0];

    // Read by name in a second run on the same base.
    CbrdToolRun read = CbrdTool(dir, base, "--manual 1", {"read " + name + " " + out});
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.answers.size(), 2u);
    EXPECT_EQ(CbrdJsonInt(read.answers[1], "ret"), 0) << read.answers[1];
    EXPECT_EQ(CbrdJsonInt(read.answers[1], "video"), 750);
    const CosToolResult ff = CosRunTool("ffmpeg -nostdin -v error -f h264 -i " + out + " -f null -", {.withErr = true});
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.out, "");
}

// The texts of a "replies" answer.
std::vector<std::string> Texts(const std::string &answer) {
    std::vector<std::string> out;
    ITRD_JSON *root = iTrd_Json_Parse(answer.c_str());
    ITRD_JSON *arr = iTrd_Json_GetObjectItem(root, "texts");
    for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); i++) {
        const char *t = nullptr;
        iTrd_Json_GetString(iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i)), &t);
        out.emplace_back(t != nullptr ? t : "");
    }
    iTrd_Json_Delete(root);
    return out;
}

// The names of a list reply, after jq -e accepted it with its keys in order.
std::vector<std::string> ListNames(const CosTestDir &dir, const std::string &reply) {
    const std::string file = dir.Sub("reply.json");
    CosWriteFile(file, reply);
    const CosToolResult keys = CosRunTool("jq -e -c '[keys_unsorted, (.c | keys_unsorted)]' " + file);
    EXPECT_EQ(keys.status, 0) << reply;
    EXPECT_EQ(keys.out, "[[\"c\",\"t\",\"i\"],[\"tc\",\"ls\"]]") << reply;
    const CosToolResult names = CosRunTool("jq -r '.c.ls[].fn' " + file);
    std::vector<std::string> out;
    for (const std::string &l : CbrdLines(names.out))
        if (!l.empty()) out.push_back(l);
    return out;
}

TEST(CbrdTool, ViewerListsAndDeletionsReachTheStore) {
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    const std::string feed = "feed " + MedtH264File(640, 480, 250) + " " + MerdAacFile();
    const std::string all = " 0 2000000000";
    const std::string kLater = "clock 1717412400";  // the later runs start after the recordings (11:00)
    // Three alarm recordings on camera 0, each alarm handled before its
    // frames are fed (a message left to the module's thread is handled late
    // on a busy machine, and the last recording was still open at the list).
    std::vector<std::string> script = {feed, "alarmflags 1 0"};
    for (int i = 0; i < 3; i++) {
        for (const char *c : {"alarmnow 0", "run 40000", "pass 5"}) script.emplace_back(c);
    }
    for (const char *c : {"run 2000", "pass 5", "select 0 2"}) script.emplace_back(c);
    script.push_back("filelist a 0 2 10 0" + all);
    script.emplace_back("pass 1");
    script.emplace_back("replies");
    CbrdToolRun run = CbrdTool(dir, base, "--manual 1", script);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), script.size() + 1);
    const int events = CbrdJsonItems(run.answers[script.size() - 3]);
    ASSERT_GE(events, 2) << run.answers[script.size() - 3];
    std::vector<std::string> texts = Texts(run.answers.back());
    ASSERT_EQ(texts.size(), 1u);
    const std::vector<std::string> names = ListNames(dir, texts[0]);
    ASSERT_EQ(static_cast<int>(names.size()), events) << texts[0];
    const std::vector<std::string> before = CbrdSelect(base, "eventex 0 0 0 2000000000 0 0 -1 2");

    // By name, answered in its own pass; the next list and merd_select lack it.
    run = CbrdTool(dir, base, "--manual 1",
                   {kLater, "filedel d 2 " + names[0], "pass 1", "replies", "pass 3", "filelist b 0 2 10 0" + all,
                    "pass 1", "replies"});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 9u);
    EXPECT_EQ(Texts(run.answers[4]), (std::vector<std::string>{R"({"t":8,"i":"d","s":0,"c":null})"}));
    texts = Texts(run.answers[8]);
    ASSERT_EQ(texts.size(), 1u);
    std::vector<std::string> after = ListNames(dir, texts[0]);
    EXPECT_EQ(static_cast<int>(after.size()), events - 1);
    EXPECT_EQ(std::find(after.begin(), after.end(), names[0]), after.end());
    const std::vector<std::string> selected = CbrdSelect(base, "eventex 0 0 0 2000000000 0 0 -1 2");
    EXPECT_EQ(selected.size() + 1, before.size());
    const std::string eid = names[0].substr(0, names[0].find('-'));
    for (const std::string &l : selected) EXPECT_EQ(l.find("\"eid\":\"" + eid + "\""), std::string::npos) << l;

    // By time over everything: answered once the store's callbacks came; the
    // events are gone and so are their data files.
    const auto dataFiles = [&] { return CbrdLines(CosRunTool("find " + base + "/record -name '*.data'").out); };
    ASSERT_FALSE(dataFiles().empty());
    run = CbrdTool(dir, base, "--manual 1", {kLater, "filedel t 2 -" + all, "pass 4", "replies"});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 5u);
    EXPECT_EQ(Texts(run.answers[4]), (std::vector<std::string>{R"({"t":8,"i":"t","s":0,"c":null})"}));
    const std::vector<std::string> left = CbrdSelect(base, "eventex 0 0 0 2000000000 0 0 -1 2");
    EXPECT_TRUE(left.empty()) << left[0];
    const auto files = dataFiles();
    EXPECT_TRUE(files.empty()) << files[0];
}

// The older layouts in the module's root: a start and a pass move them into the
// store; merd_select lists the clips as events of their camera and sign,
// from their local start, as long as ffprobe says; the clash and the
// out-of-range day stay on disk and nothing is overwritten.
TEST(CbrdTool, OlderLayoutsSeenByMerdSelect) {
    // Local times under a zone with summer time, in this process and the tool.
    struct Zone {
        std::string old = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
        bool had = std::getenv("TZ") != nullptr;
        Zone() {
            setenv("TZ", "Europe/Berlin", 1);
            tzset();
        }
        ~Zone() {
            if (had) {
                setenv("TZ", old.c_str(), 1);
            } else {
                unsetenv("TZ");
            }
            tzset();
        }
    } zone;
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    const std::string rec = base;  // the module's root: the store keeps "record" beside the older folders
    const auto clip = [](const std::string &path, int seconds) {
        const CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t " +
                                           std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p " + path);
        ASSERT_EQ(r.status, 0) << r.out;
    };
    const auto probeMs = [](const std::string &path) {
        return static_cast<int64_t>(
            std::stod(CosRunTool("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + path).out) *
            1000);
    };
    for (const char *d : {"/alarmvideo", "/timing/20240302", "/timing/19990101", "/alarm/20240301"})
        ASSERT_EQ(CosRunTool("mkdir -p -m 700 " + rec + d).status, 0);
    clip(rec + "/alarmvideo/20240301_101500_alarm.mp4", 3);
    CosWriteFile(rec + "/alarmvideo/20240301_101500_alarm.jpg", std::string("jpeg"));
    clip(rec + "/timing/20240302/20240302_080000_timing_Cam1.mp4", 2);
    CosWriteFile(rec + "/timing/19990101/19990101_000000_timing_Cam0.mp4", std::string("old"));
    clip(rec + "/alarm/20240301/20240301_121500_alarm_Cam0.mp4", 4);  // moved before
    CosWriteFile(rec + "/alarmvideo/20240301_121500_alarm.mp4", std::string("newer"));  // its clash
    const int64_t alarmMs = probeMs(rec + "/alarmvideo/20240301_101500_alarm.mp4");
    const int64_t clashMs = probeMs(rec + "/alarm/20240301/20240301_121500_alarm_Cam0.mp4");
    const int64_t timingMs = probeMs(rec + "/timing/20240302/20240302_080000_timing_Cam1.mp4");

    CbrdToolRun run = CbrdTool(dir, base, "--manual 1 --cams 2", {"clock 1717412400", "pass 1"});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 3u);
    const auto field = [](const std::string &line, const char *key) {
        return CbrdJsonStr(line, key);
    };
    const auto num = [](const std::string &line, const char *key) { return CbrdJsonInt(line, key); };
    // The tool runs in the test's zone: local times as mktime makes them.
    const auto local = [](int y, int mo, int d, int h, int mi) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm));
    };
    const std::vector<std::string> alarms = CbrdSelect(base, "eventex 0 0 0 2000000000 0 0 -1 2");
    // The moved clip and the one the earlier move left in the target folder.
    ASSERT_EQ(alarms.size(), 2u) << (alarms.empty() ? "" : alarms[0]);
    const size_t first = num(alarms[0], "start") < num(alarms[1], "start") ? 0 : 1;
    EXPECT_EQ(num(alarms[first], "start"), local(2024, 3, 1, 10, 15));
    EXPECT_NEAR(static_cast<double>(std::stoull(field(alarms[first], "stopTs")) -
                                    std::stoull(field(alarms[first], "startTs"))),
                static_cast<double>(alarmMs), 1000);
    EXPECT_EQ(num(alarms[1 - first], "start"), local(2024, 3, 1, 12, 15));
    EXPECT_NEAR(static_cast<double>(std::stoull(field(alarms[1 - first], "stopTs")) -
                                    std::stoull(field(alarms[1 - first], "startTs"))),
                static_cast<double>(clashMs), 1000);
    const std::vector<std::string> timings = CbrdSelect(base, "eventex 1 0 0 2000000000 0 0 -1 1");
    ASSERT_EQ(timings.size(), 1u) << (timings.empty() ? "" : timings[0]);
    EXPECT_EQ(num(timings[0], "start"), local(2024, 3, 2, 8, 0));
    EXPECT_NEAR(static_cast<double>(std::stoull(field(timings[0], "stopTs")) - std::stoull(field(timings[0], "startTs"))),
                static_cast<double>(timingMs), 1000);
    EXPECT_EQ(CosReadFile<std::string>(rec + "/alarmvideo/20240301_121500_alarm.mp4"), "newer");
    EXPECT_EQ(CosReadFile<std::string>(rec + "/timing/19990101/19990101_000000_timing_Cam0.mp4"), "old");
}

}  // namespace
