// The settings stores in the whole SDK run as one program (cbbs_tool): the
// saved file read by the cipher reference with the harness's file key, the
// upload and download hooks, setters with and without support, and a
// restart that reads the values back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cbcfg_test_util.h"
#include "itrd_json.h"
#include "tras_child.h"

namespace {

constexpr const char *kGolden =
    R"({"sign":"101","auto_del":"1","del_days":"0","max_time":"600","infos":[{"index":"0","count":"1","schedules":[{"enable":"1","weekday_flag":"127","start_time":"0","stop_time":"3600","interval":"0"}]}]})";
constexpr const char *kOneInterval =
    R"([{"enable":1,"weekday_flag":127,"start_time":0,"stop_time":3600,"interval":0}])";

// Reads the integer member key of one answer line. v starts at 0xFFFFFFFF, so a member left unread
// comes back as -1, which no answer checked here expects.
int Num(const std::string &line, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
    uint32_t v = 0xFFFFFFFF;
    iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(j, key), &v);
    iTrd_Json_Delete(j);
    return static_cast<int>(v);
}

// Reads the string member key of one answer line, or "" when none is read. out is copied before
// iTrd_Json_Delete, since v may point into the tree that Delete frees.
std::string Text(const std::string &line, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
    const char *v = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, key), &v);
    std::string out = v != nullptr ? v : "";
    iTrd_Json_Delete(j);
    return out;
}

// Runs cbbs_tool as a child process for each test and talks to it line by line. Each command line
// gets one answer line, and event lines are kept aside until Listened counts them.
class CbcfgTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Deployment on loopback with UPnP off: nothing of this run leaves
        // the machine (the lookup port is never used, nobody logs in).
        const std::string services = dir_.Sub("services.txt");
        CosWriteFile(services, std::string("{\"service\": \"http\", \"port\": 9}\n{\"ready\": true}\n"));
        // --cfg-key is kCbcfgKey, the key CbcfgDecipher and CbcfgEncipherTo hand the cipher
        // reference, so the tests can read the files the tool saves.
        child_ = std::make_unique<TrasChild>(
            std::vector<std::string>{CBBS_TOOL_PATH, "--work", dir_.Sub("work"), "--cache", dir_.Sub("cache"),
                                     "--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol", "S",
                                     "--cfg-key", kCbcfgKey, "--services", services},
            false);
        // Every test needs a tool that answered init with ret 0; the ASSERT stops the test before
        // any other command is sent.
        ASSERT_EQ(0, Num(Cmd("init"), "ret"));
    }
    // Close and a zero exit code are checked after every test, so a command that leaves the tool
    // unable to end cleanly fails that test.
    void TearDown() override {
        EXPECT_TRUE(child_->Close());
        EXPECT_EQ(0, child_->ExitCode());
    }
    // The answer line of a command; event lines meanwhile go to seen_.
    std::string Cmd(const std::string &line) {
        // The answer is found by its first word. For "bus ul B_SHORTRECORD 4000" the word is "bus"
        // and the answer holds "cmd":"bus". A line without a space, such as "restart", is its own
        // word, because find gives npos and substr takes the whole line.
        const std::string word = line.substr(0, line.find(' '));
        child_->WriteLine(line);
        std::string out;
        // When ReadLine fails, the loop ends and "" is returned, so Num on it gives -1.
        while (child_->ReadLine(out, 20000)) {
            if (out.find("\"cmd\":\"" + word + "\"") != std::string::npos) return out;
            seen_.push_back(out);
        }
        return "";
    }
    // Counts the listen events gathered since the last call and then clears them. An event that
    // arrives after an answer is only read during a later Cmd.
    int Listened() {
        int n = 0;
        for (const std::string &l : seen_) n += l.find(R"("event":"listen")") != std::string::npos ? 1 : 0;
        seen_.clear();
        return n;
    }
    // The business jobs the store has queued.
    std::string BusinessJobs() {
        const std::string jobs = Cmd("store jobs");
        ITRD_JSON *j = iTrd_Json_Parse(jobs.c_str());
        // The "business" member of the jobs answer is printed as JSON text, so an empty queue
        // compares equal to "[]".
        char *text = iTrd_Json_Print(iTrd_Json_GetObjectItem(j, "business"));
        std::string out = text != nullptr ? text : "";
        iTrd_Json_Free(text);
        iTrd_Json_Delete(j);
        return out;
    }
    // Returns the first file under the work directory with this name, or "" so tests can check
    // that nothing was written. The work directory must exist, or the iterator throws.
    std::string File(const char *name) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir_.Sub("work"))) {
            if (e.path().filename() == name) return e.path().string();
        }
        return "";
    }

    CosTestDir dir_;
    std::unique_ptr<TrasChild> child_;
    std::vector<std::string> seen_;
};

TEST_F(CbcfgTool, TheSavedBlockIsTheGoldenTextAndTheHooksServeIt) {
    // A fresh device uploads the defaults and has written nothing.
    std::string ul = Cmd("bus ul B_SHORTRECORD 4000");
    // A fresh device uploads the default block with sign "100".
    EXPECT_EQ(R"("B_SHORTRECORD":{"sign":"100","cloud_flag":"0","record_mode":"0","duration":"0"})", Text(ul, "text"));
    EXPECT_EQ("", File("bus_shortvideo.db"));

    // Answers 10 here, as B_SHORTRECORD does below: support for B_TIMERECORD is turned on only
    // later, yet the schedule is still saved and the listener called.
    EXPECT_EQ(10, Num(Cmd(std::string("bus sched B_TIMERECORD 0 ") + kOneInterval), "ret"));
    EXPECT_EQ(1, Listened());
    const std::string db = File("bus_timing.db");
    ASSERT_NE("", db);
    const std::string text = CbcfgDecipher(db);
    // Numbers sent as JSON numbers are saved as strings, and the saved sign is "101".
    EXPECT_EQ(kGolden, text);
    EXPECT_TRUE(CbcfgJqOk(text));
    // Strips ".db" (3 characters) and adds ".bak", so ".../bus_timing.db" becomes
    // ".../bus_timing.bak"; the backup must hold the same bytes.
    const std::string bak = db.substr(0, db.size() - 3) + ".bak";
    EXPECT_EQ(CosReadFile(db), CosReadFile(bak));
    for (const std::string &f : {db, bak}) {
        // The permissions must equal exactly owner read and write, so any bit for group or others
        // fails.
        EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                  std::filesystem::status(f).permissions());
    }

    ul = Cmd("bus ul B_TIMERECORD 4000");
    EXPECT_EQ(0u, Text(ul, "text").find(R"("B_TIMERECORD":{"sign":)"));
    // With 4000 bytes of room, ret is the length of the returned text.
    const int full = Num(ul, "ret");
    EXPECT_EQ(static_cast<int>(Text(ul, "text").size()), full);
    // With only 20 bytes of room, no text is returned, but ret still reports the full length.
    ul = Cmd("bus ul B_TIMERECORD 20");
    EXPECT_EQ(full, Num(ul, "ret"));
    EXPECT_EQ("", Text(ul, "text"));

    // A peer's push into the own block: taken with the own sign + 1, saved,
    // the listener called, and no change report of its own.
    EXPECT_EQ(0, Num(Cmd(R"(bus dl B_TIMERECORD 1 {"sign":"50","max_time":"1200"})"), "ret"));
    EXPECT_EQ(1, Listened());
    // The pushed sign 50 is ignored: the saved 101 plus one gives 102.
    EXPECT_EQ(102, Num(Cmd("bus get B_TIMERECORD sign"), "value"));
    EXPECT_EQ(1200, Num(Cmd("bus get B_TIMERECORD max_time"), "value"));
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(db), R"(.sign == "102" and .max_time == "1200")"));
    EXPECT_EQ("[]", BusinessJobs());

    // A setter with the stored value writes nothing; a change with the
    // block supported saves, calls the listener and reports once.
    ASSERT_EQ(0, Num(Cmd("store support -1 B_TIMERECORD 1"), "rc"));
    const std::string before = CosReadFile(db);
    const auto mtime = std::filesystem::last_write_time(db);
    EXPECT_EQ(0, Num(Cmd("bus set B_TIMERECORD max_time 1200"), "ret"));
    EXPECT_EQ(before, CosReadFile(db));
    // Both the bytes and the write time stay the same, so an unchanged value does not even rewrite
    // the file.
    EXPECT_EQ(mtime, std::filesystem::last_write_time(db));
    EXPECT_EQ(0, Listened());
    EXPECT_EQ("[]", BusinessJobs());
    EXPECT_EQ(0, Num(Cmd("bus set B_TIMERECORD max_time 1300"), "ret"));
    EXPECT_EQ(1, Listened());
    const std::string jobs = BusinessJobs();
    // The single queued report is of module 4.
    EXPECT_TRUE(CbcfgJqOk(jobs, "length == 1 and .[0].module == 4")) << jobs;

    // The short-video block is not supported: both values stored, 10.
    EXPECT_EQ(10, Num(Cmd("bus set B_SHORTRECORD info 2 30"), "ret"));
    const std::string info = Cmd("bus get B_SHORTRECORD info");
    EXPECT_EQ(2, Num(info, "record_mode"));
    EXPECT_EQ(30, Num(info, "duration"));

    // Destroy and init on the same paths: the values come back.
    EXPECT_EQ(0, Num(Cmd("restart"), "ret"));
    EXPECT_EQ(1300, Num(Cmd("bus get B_TIMERECORD max_time"), "value"));
    EXPECT_EQ(30, Num(Cmd("bus get B_SHORTRECORD duration"), "value"));
    const std::string sched = Cmd("bus sched B_TIMERECORD 0");
    EXPECT_TRUE(CbcfgJqOk(sched, ".count == 1 and .schedules[0].stop_time == 3600")) << sched;
}

constexpr const char *kAlarmGolden =
    R"({"sign":"101","auto_del":"1","del_days":"0","max_time":"30","alarmrecord_flag":"1","cloud_flag":"1","infos":[{"index":"0","count":"1","schedules":[{"enable":"1","weekday_flag":"127","start_time":"0","stop_time":"3600","interval":"2"}]}] })";
constexpr const char *kSensorGolden =
    R"({"sign":"101","sensors_setflag":"1","noticecb_flag":"1","count":"1","sensors":[{"index":"0","count":"1","type":"2","name":"sensor","schedules":[{"enable":"1","weekday_flag":"127","start_time":"0","stop_time":"3600","interval":"0"}]}]})";
// kOnMotion and kOffMotion differ only in enable.
constexpr const char *kOnMotion = R"([{"enable":1,"weekday_flag":127,"start_time":0,"stop_time":3600,"interval":2}])";
constexpr const char *kOffMotion = R"([{"enable":0,"weekday_flag":127,"start_time":0,"stop_time":3600,"interval":2}])";

TEST_F(CbcfgTool, DetectionBlocksAreTheGoldenTextsAndSurviveARestart) {
    EXPECT_EQ(10, Num(Cmd(std::string("bus sched B_ALARMRECORD 0 ") + kOnMotion), "ret"));
    const std::string motion = CbcfgDecipher(File("bus_motion.db"));
    EXPECT_EQ(kAlarmGolden, motion);
    EXPECT_TRUE(CbcfgJqOk(motion));
    // The sensor block as a peer pushes it: the own sign + 1, the rest taken.
    std::string push = kSensorGolden;
    // Cuts the leading "sign":"101", so the push carries no sign. The saved text still matching
    // kSensorGolden means the block's own sign rose by one to 101.
    push.replace(0, std::string(R"({"sign":"101",)").size(), "{");
    EXPECT_EQ(0, Num(Cmd("bus dl B_SENSOR 1 " + push), "ret"));
    const std::string sensor = CbcfgDecipher(File("bus_sensor.db"));
    EXPECT_EQ(kSensorGolden, sensor);
    EXPECT_TRUE(CbcfgJqOk(sensor));

    EXPECT_EQ(0, Num(Cmd("restart"), "ret"));
    // The sign saved before the restart is the one read after it.
    EXPECT_EQ(101, Num(Cmd("bus get B_ALARMRECORD sign"), "value"));
    EXPECT_EQ(30, Num(Cmd("bus get B_ALARMRECORD max_time"), "value"));
    const std::string sched = Cmd("bus sched B_ALARMRECORD 0");
    EXPECT_TRUE(CbcfgJqOk(sched, ".count == 1 and .schedules[0].interval == 2")) << sched;
    const std::string s0 = Cmd("bus sensor B_SENSOR 0");
    EXPECT_TRUE(CbcfgJqOk(s0, R"(.type == 2 and .name == "sensor" and .count == 1)")) << s0;
    EXPECT_EQ(1, Num(Cmd("bus get B_SENSOR sensors_setflag"), "value"));
}

TEST_F(CbcfgTool, SensorNamesRoundTripEscapedAndWhole) {
    std::string wide;  // 21 three-byte characters: 63 bytes
    for (int i = 0; i < 21; ++i) wide += "\xe2\x82\xac";
    const std::string one =
        R"("schedules":[{"enable":1,"weekday_flag":127,"start_time":0,"stop_time":3600,"interval":0}])";
    // Sets one sensor slot before slot 0 is written.
    ASSERT_EQ(10, Num(Cmd("bus set B_SENSOR count 1"), "ret"));
    // One name with a quote and a backslash, and one of 63 bytes, a byte under the 64 refused
    // below. Neither holds a single quote, which would end the shell quoting around the deciphered
    // text.
    for (const std::string &name : {std::string(R"(a"b\c)"), wide}) {
        ITRD_JSON *n = iTrd_Json_CreateString(name.c_str());
        // Printing the name as a JSON string escapes it, so the command line carries valid JSON.
        char *quoted = iTrd_Json_Print(n);
        const std::string line = std::string("bus sensor B_SENSOR 0 {\"type\":2,\"name\":") + quoted + "," + one + "}";
        iTrd_Json_Free(quoted);
        iTrd_Json_Delete(n);
        EXPECT_EQ(10, Num(Cmd(line), "ret"));
        const CosToolResult r =
            CosRunTool("printf '%s' '" + CbcfgDecipher(File("bus_sensor.db")) + "' | jq -r '.sensors[0].name'");
        EXPECT_EQ(name, r.out);
    }
    // A name of 64 bytes through the setter: refused, nothing written.
    const std::string before = CosReadFile(File("bus_sensor.db"));
    EXPECT_EQ(
        1, Num(Cmd("bus sensor B_SENSOR 0 {\"type\":2,\"name\":\"" + std::string(64, 'x') + "\"," + one + "}"), "ret"));
    EXPECT_EQ(before, CosReadFile(File("bus_sensor.db")));
    // A downloaded 100-byte name is stored cut, on a whole character.
    std::string hundred;  // 50 two-byte characters
    for (int i = 0; i < 50; ++i) hundred += "\xc3\xa9";
    // A download is not refused for a long name as the setter is; it is cut instead.
    EXPECT_EQ(0, Num(Cmd(R"(bus dl B_SENSOR 1 {"count":"1","sensors":[{"name":")" + hundred + R"("}]})"), "ret"));
    const std::string stored = Text(Cmd("bus sensor B_SENSOR 0"), "name");
    EXPECT_LE(stored.size(), 63u);
    EXPECT_EQ(hundred.substr(0, stored.size()), stored);
    // Characters of two bytes cut under 63 bytes must end at an even length. A whole cut keeps 62
    // bytes, 31 characters, which passes all three checks.
    EXPECT_EQ(0u, stored.size() % 2);
}

TEST_F(CbcfgTool, TheFirstEnabledMotionIntervalRaisesTheSensorFlag) {
    // Refused calls on a fresh device (one camera): nothing written.
    EXPECT_EQ(1, Num(Cmd(std::string("bus motion B_ALARMRECORD 1 ") + kOnMotion), "ret"));
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"enable":1})";
    // Seventeen intervals are refused with ret 2.
    EXPECT_EQ(2, Num(Cmd("bus motion B_ALARMRECORD 0 " + seventeen + "]"), "ret"));
    EXPECT_EQ("", File("bus_motion.db"));
    EXPECT_EQ("", File("bus_sensor.db"));
    EXPECT_EQ(0, Num(Cmd("bus get B_SENSOR sensors_setflag"), "value"));
    EXPECT_EQ(0, Num(Cmd("bus get B_ALARMRECORD motion_status"), "value"));

    // The first enabled motion interval saves the sensor block as well as the motion block.
    EXPECT_EQ(10, Num(Cmd(std::string("bus motion B_ALARMRECORD 0 ") + kOnMotion), "ret"));
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(File("bus_sensor.db")), R"(.sensors_setflag == "1")"));
    EXPECT_EQ(1, Num(Cmd("bus get B_ALARMRECORD motion_status"), "value"));
    // Refused again: neither file changes.
    const std::string m = CosReadFile(File("bus_motion.db")), sn = CosReadFile(File("bus_sensor.db"));
    // A refused call changes neither the motion file nor the sensor file.
    EXPECT_EQ(1, Num(Cmd(std::string("bus motion B_ALARMRECORD 1 ") + kOffMotion), "ret"));
    EXPECT_EQ(m, CosReadFile(File("bus_motion.db")));
    EXPECT_EQ(sn, CosReadFile(File("bus_sensor.db")));
    EXPECT_EQ(10, Num(Cmd(std::string("bus motion B_ALARMRECORD 0 ") + kOffMotion), "ret"));
    // Turning motion off brings motion_status back to 0, but sensors_setflag stays "1".
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(File("bus_sensor.db")), R"(.sensors_setflag == "1")"));
    EXPECT_EQ(0, Num(Cmd("bus get B_ALARMRECORD motion_status"), "value"));
}

TEST_F(CbcfgTool, CombinedSetFlagsFollowMotionAndSensors) {
    const std::string sensor = R"(bus sensor B_SENSOR 0 {"type":2,"name":"s","schedules":[{"enable":%d}]})";
    // Keeps the text up to %d, adds the digit and closes the JSON. For on = 1 the line ends
    // {"enable":1}]}.
    auto sensorLine = [&](int on) { return sensor.substr(0, sensor.find("%d")) + std::to_string(on) + "}]}"; };
    ASSERT_EQ(10, Num(Cmd("bus set B_SENSOR count 1"), "ret"));
    struct Case {
        int motion, sensor, want;
    };
    // Motion adds 1 and an enabled sensor adds 2: 0+0=0, 1+0=1, 0+2=2, 1+2=3. Each case sets both
    // inputs, so no state is carried over from the case before.
    for (const Case &c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 1, 2}, Case{1, 1, 3}}) {
        // The answers are not checked; only the combined flag below is.
        Cmd(std::string("bus sched B_ALARMRECORD 0 ") + (c.motion ? kOnMotion : kOffMotion));
        Cmd(sensorLine(c.sensor));
        EXPECT_EQ(c.want, Num(Cmd("bus get B_SENSOR isset_flag"), "value")) << c.motion << c.sensor;
    }
}

TEST_F(CbcfgTool, SensorCountsFollowTheArrayAndListenersTakeTheirSlots) {
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"type":"1"})";
    struct Case {
        std::string text;
        int want;
    };
    // The count follows the array, not the count field: two entries give 2, no array gives 0, and
    // nine entries are cut to 8.
    const Case cases[] = {{R"({"count":"3","sensors":[{},{}]})", 2},
                          {R"({"count":"3"})", 0},
                          {R"({"count":"9","sensors":[)" + nine + "]}", 8}};
    for (const Case &c : cases) {
        EXPECT_EQ(0, Num(Cmd("bus dl B_SENSOR 1 " + c.text), "ret"));
        EXPECT_EQ(c.want, Num(Cmd("bus get B_SENSOR count"), "value")) << c.text;
    }

    // Three registrations in slot 0 are all accepted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, Num(Cmd("bus listen B_ALARMRECORD 0"), "ret"));
    // Drops events from earlier commands, so only the next set is counted.
    seen_.clear();
    Cmd("bus set B_ALARMRECORD max_time 40");
    // The three registrations in slot 0 give one call, not three.
    EXPECT_EQ(1, Listened());
    EXPECT_EQ(0, Num(Cmd("bus listen B_ALARMRECORD 1"), "ret"));
    // Slot 1 is taken but slot 2 is refused with ret 1.
    EXPECT_EQ(1, Num(Cmd("bus listen B_ALARMRECORD 2"), "ret"));
    Cmd("bus set B_ALARMRECORD max_time 50");
    // Slots 0 and 1 each give one call.
    EXPECT_EQ(2, Listened());
}

}  // namespace
