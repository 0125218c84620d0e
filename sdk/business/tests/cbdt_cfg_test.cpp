// Detection's settings stores in one process on the configuration store
// without its thread: defaults, the long forms read back after a restart,
// the sensor entries' index and name rules, and a mutation run over both
// parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cbcfg_test_util.h"
#include "cbdt_cfg.h"
#include "cos_log_capture.h"
#include "fuzz/cbcfg_fuzz.h"

namespace {

// An all-week schedule that is enabled; kOff differs only in its first member.
constexpr uint64_t kOwn = MECF_KEYID_OWNER;
constexpr stru_CBBS_SCHEDULE_INF kOn{1, 127, 0, 3600, 2};
constexpr stru_CBBS_SCHEDULE_INF kOff{0, 127, 0, 3600, 2};

class CbdtCfg : public CbcfgFixture {
protected:
    void SetUp() override {
        CbcfgFixture::SetUp();
        StartDetection();
    }
    void TearDown() override {
        StopDetection();
        CbcfgFixture::TearDown();
    }
    // ASSERT inside a helper ends only the helper, so a failed Init shows as a failure but the
    // test body still runs.
    void StartDetection() {
        ASSERT_EQ(0u, Cbdt_MCfg_Init());
        ASSERT_EQ(0u, Cbdt_SCfg_Init());
    }
    // IsInit guards each Destory, so TearDown after a restart, or after a failed start, tears down
    // only the stores that are up.
    void StopDetection() {
        if (Cbdt_MCfg_IsInit() != 0) Cbdt_MCfg_Destory();
        if (Cbdt_SCfg_IsInit() != 0) Cbdt_SCfg_Destory();
    }
    void RestartDetection() {
        StopDetection();
        StartDetection();
    }
    // Zero-filled, so the returned text ends at the first zero byte after what the builder wrote.
    std::string Built(const stru_CBDT_SCFG *c) {
        std::vector<char> buf(8192, 0);
        Cbdt_SBuild_Buf(c, 1, 0, static_cast<uint32_t>(buf.size()), buf.data());
        return buf.data();
    }
};

// Each default read goes through the same getter signature; v starts at 99 so a getter that
// returns 0 without writing fails the value check.
TEST_F(CbdtCfg, AFreshDeviceHasTheDefaultsAndWritesNothing) {
    struct Case {
        uint32_t (*get)(uint64_t, uint32_t *);
        uint32_t want;
    };
    const Case cases[] = {{&Cbdt_MCfg_GetCloudFlag, 1},   {&Cbdt_MCfg_GetRecordFlag, 1},
                          {&Cbdt_MCfg_GetAutoDelFlag, 1}, {&Cbdt_MCfg_GetDelNDayFlag, 0},
                          {&Cbdt_MCfg_GetDuration, 30},   {&Cbdt_MCfg_GetCfgSign, 100},
                          {&Cbdt_SCfg_GetNoticeFlag, 1},  {&Cbdt_SCfg_GetSensorSetFlag, 0},
                          {&Cbdt_SCfg_GetSensorCount, 0}, {&Cbdt_SCfg_GetCfgSign, 100}};
    for (const Case &c : cases) {
        uint32_t v = 99;
        EXPECT_EQ(0u, c.get(kOwn, &v));
        EXPECT_EQ(c.want, v);
    }
    // The lock is held while Built reads through the pointer into the sensor store.
    Cbdt_SCfg_Lock();
    EXPECT_EQ(R"({"sign":"100","sensors_setflag":"0","noticecb_flag":"1","count":"0","sensors":[]})",
              Built(Cbdt_SCfg_GetKeyIdInf(kOwn)));
    Cbdt_SCfg_UnLock();
    // Reading defaults must not create either database file.
    EXPECT_FALSE(std::filesystem::exists(Db("bus_motion")));
    EXPECT_FALSE(std::filesystem::exists(Db("bus_sensor")));
}

// Eight full tables do not fit the work buffer: both blocks go to the long
// form, in their own member order, and read back after a restart.
TEST_F(CbdtCfg, LongFormsKeepTheirOrderAndReadBack) {
    // Eight cameras, each with a full table below, to push the motion text past 4096 bytes.
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(8));
    std::vector<stru_CBBS_SCHEDULE_INF> list(CBBS_SCHEDULE_MAX, kOn);
    // Stop times 4000 to 4015 make each entry distinct; entry 15 is checked after the restart.
    for (uint32_t i = 0; i < CBBS_SCHEDULE_MAX; ++i) list[i].uiStopTime = 4000 + i;
    for (uint32_t cam = 0; cam < 8; ++cam) Cbdt_MCfg_SetSchedules(kOwn, cam, CBBS_SCHEDULE_MAX, list.data());
    Cbdt_SCfg_SetSensorCount(kOwn, 8);
    // 63 bytes is the longest name accepted; 64 is refused in NamesKeepTheirEndMark.
    const std::string longName(63, 'n');
    for (uint32_t s = 0; s < 8; ++s) {
        Cbdt_SCfg_SetSchedules(kOwn, s, 3, longName.c_str(), CBBS_SCHEDULE_MAX, list.data());
    }
    const std::string m = CbcfgDecipher(Db("bus_motion"));
    const std::string sensor = CbcfgDecipher(Db("bus_sensor"));
    ASSERT_GT(m.size(), 4096u);
    ASSERT_GT(sensor.size(), 4096u);
    // Each key is searched from the previous match, so a key that appears only earlier than the
    // one before it fails the order check.
    auto inOrder = [](const std::string &t, std::vector<std::string> keys) {
        size_t at = 0;
        for (const std::string &k : keys) {
            const size_t p = t.find("\"" + k + "\":", at);
            if (p == std::string::npos) return false;
            at = p;
        }
        return true;
    };
    EXPECT_TRUE(inOrder(
        m, {"B_ALARMRECORD", "auto_del", "sign", "del_days", "max_time", "cloud_flag", "alarmrecord_flag", "infos"}))
        << m.substr(0, 200);
    EXPECT_TRUE(inOrder(sensor, {"B_SENSOR", "sign", "noticecb_flag", "sensors_setflag", "count", "sensors"}));
    EXPECT_TRUE(CbcfgJqOk(m, R"(.B_ALARMRECORD.infos | length == 8)"));

    // Stopping and starting reloads both stores from the long-form files just written.
    RestartDetection();
    stru_CBDT_ALARMRECORDINFO a{};
    ASSERT_EQ(0u, Cbdt_MCfg_GetSchedules(kOwn, 7, &a));
    EXPECT_EQ(16u, a.uiCount);
    EXPECT_EQ(4015u, a.astSchedules[15].uiStopTime);
    // The whole sensor table is allocated on the heap.
    auto all = std::make_unique<stru_CBDT_STREAMERINFO>();
    ASSERT_EQ(0u, Cbdt_SCfg_GetSensors(kOwn, all.get()));
    EXPECT_EQ(8u, all->uiCount);
    EXPECT_EQ(longName, all->astSensors[7].aucName);
    EXPECT_EQ(16u, all->astSensors[7].uiCount);
}

// Changes answer 10 here: the block is not in the own support list (the
// values are stored and saved all the same).
TEST_F(CbdtCfg, SensorIndexChecksGiveTheirTexts) {
    // Setting count 2 answers MECF_ERR_NOT_SUPPORT yet stores the count, which the index checks
    // below rely on.
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbdt_SCfg_SetSensorCount(kOwn, 2));
    // 9 exceeds the maximum of 8 and returns 1.
    EXPECT_EQ(1u, Cbdt_SCfg_SetSensorCount(kOwn, 9));
    EXPECT_EQ(MECF_ERR_NOT_SUPPORT, Cbdt_SCfg_SetSensorCount(kOwn, 8));
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbdt_SCfg_SetSensorCount(kOwn, 2));
    // Log lines are captured from here so each refusal's text can be matched.
    CosLogCapture log;
    uint32_t type = 0;
    // Index 8 fails the maximum check; index 2 passes it but fails the count check against count
    // 2.
    EXPECT_EQ(1u, Cbdt_SCfg_GetSensorType(kOwn, 8, &type));
    EXPECT_TRUE(log.Has("Index 8 >= Max Count:8 "));
    EXPECT_EQ(1u, Cbdt_SCfg_GetSensorType(kOwn, 2, &type));
    EXPECT_TRUE(log.Has("Index:2 >= Sensor Count:2"));
    EXPECT_EQ(1u, Cbdt_SCfg_SetSensorType(kOwn, 2, 5));
    EXPECT_EQ(MECF_ERR_NOT_SUPPORT, Cbdt_SCfg_SetSensorType(kOwn, 1, 5));
    // The type from the accepted change at index 1 reads back.
    EXPECT_EQ(0u, Cbdt_SCfg_GetSensorType(kOwn, 1, &type));
    EXPECT_EQ(5u, type);
    stru_CBDT_SENSORINFO inf{};
    EXPECT_EQ(1u, Cbdt_SCfg_GetSchedules(kOwn, 2, &inf));
    EXPECT_TRUE(log.Has("Index :2 >  Count:2 "));
    // 17 schedules overflow the 16-entry table and log "Mem Error"; a null list returns 2 instead.
    EXPECT_EQ(1u, Cbdt_SCfg_SetSchedules(kOwn, 0, 1, "x", 17, &kOn));
    EXPECT_TRUE(log.Has("Mem Error"));
    EXPECT_EQ(2u, Cbdt_SCfg_SetSchedules(kOwn, 0, 1, "x", 1, nullptr));
}

TEST_F(CbdtCfg, NamesKeepTheirEndMark) {
    // One sensor named "door", the baseline the refused calls must leave untouched.
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbdt_SCfg_SetSensorCount(kOwn, 1));
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbdt_SCfg_SetName(kOwn, 0, "door"));
    uint32_t sign = 0;
    Cbdt_SCfg_GetCfgSign(kOwn, &sign);
    // File contents and sign are taken before the refused calls, to show none of them saved.
    const std::string before = CosReadFile(Db("bus_sensor"));
    // 64 bytes leave no room for the end mark within the name buffer, so it is refused.
    EXPECT_EQ(1u, Cbdt_SCfg_SetName(kOwn, 0, std::string(64, 'x').c_str()));
    EXPECT_EQ(1u, Cbdt_SCfg_SetSchedules(kOwn, 0, 1, std::string(70, 'x').c_str(), 1, &kOn));
    EXPECT_EQ(0u, Cbdt_SCfg_SetName(kOwn, 0, "door"));  // unchanged: no save
    EXPECT_EQ(before, CosReadFile(Db("bus_sensor")));
    uint32_t after = 0;
    Cbdt_SCfg_GetCfgSign(kOwn, &after);
    EXPECT_EQ(sign, after);
    // Sized to the store's name length, which holds up to 63 bytes plus the end mark.
    char name[CBDT_SENSOR_NAME_LEN] = {};
    ASSERT_EQ(0u, Cbdt_SCfg_GetName(kOwn, 0, name));
    EXPECT_STREQ("door", name);

    // Parsed names: cut to 63 bytes or fewer, before a character that
    // would not fit; an empty name leaves the stored one.
    struct Case {
        std::string name;
        std::string want;
    };
    std::string e2;  // 2-byte characters: 100 bytes cut to 62
    for (int i = 0; i < 50; ++i) e2 += "\xc3\xa9";
    const Case cases[] = {
        {std::string(100, 'a'), std::string(63, 'a')}, {e2, e2.substr(0, 62)}, {"", e2.substr(0, 62)}};
    for (const Case &c : cases) {
        // Builds {"count":"1","sensors":[{"name":...}]}; the array is attached to root, so
        // deleting root frees all items, while the printed text is freed on its own.
        ITRD_JSON *o = iTrd_Json_CreateObject();
        iTrd_Json_AddItemToObject(o, "name", iTrd_Json_CreateString(c.name.c_str()));
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        iTrd_Json_AddItemToArray(arr, o);
        ITRD_JSON *root = iTrd_Json_CreateObject();
        iTrd_Json_AddItemToObject(root, "count", iTrd_Json_CreateString("1"));
        iTrd_Json_AddItemToObject(root, "sensors", arr);
        char *text = iTrd_Json_Print(root);
        EXPECT_EQ(0u, Cbdt_SCfg_DlFun(kOwn, 0, 1, text));
        iTrd_Json_Free(text);
        iTrd_Json_Delete(root);
        ASSERT_EQ(0u, Cbdt_SCfg_GetName(kOwn, 0, name));
        EXPECT_EQ(c.want, name);
    }
}

// Fixed-seed mutation run over both parsers: names of every length and
// escape, counts beyond the tables, wrong types.
TEST(CbdtCfgParse, MutatedTextsStayWithinTheTables) {
    // One schedule entry; twenty copies below overflow the 16-entry table.
    const std::string one = R"({"enable":"1","weekday_flag":"127","start_time":"0","stop_time":"3600","interval":"2"})";
    std::string items;
    for (int i = 0; i < 20; ++i) items += std::string(i ? "," : "") + one;
    std::string sensors;
    for (int s = 0; s < 10; ++s) {
        // Each 70-byte name is followed by an escaped é, quote and backslash, longer than any
        // stored name.
        sensors += std::string(s ? "," : "") + R"({"count":"20","type":"2","name":")" + std::string(70, 'n') +
                   R"(\u00e9\"\\","schedules":[)" + items + "]}";
    }
    std::string infos;
    for (int c = 0; c < 10; ++c) infos += std::string(c ? "," : "") + R"({"count":"20","schedules":[)" + items + "]}";
    // Seeds: a plain sensor body, a B_SENSOR block claiming 9 sensors with 10 entries, and a
    // motion body with 10 cameras of 20 schedules.
    const std::vector<std::string> seeds = {
        R"({"sign":"101","sensors_setflag":"1","noticecb_flag":"1","count":"1","sensors":[{"index":"0","count":"1","type":"2","name":"sensor","schedules":[)" +
            one + "]}]}",
        R"({"B_SENSOR":{"count":"9","sensors":[)" + sensors + "]}}",
        R"({"sign":"101","auto_del":"1","del_days":"0","max_time":"30","alarmrecord_flag":"1","cloud_flag":"1","infos":[)" +
            infos + "] }",
    };
    static const char *const kTokens[] = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          ",",
                                          ":",
                                          "\"",
                                          "\\",
                                          "\\u",
                                          "\"name\":\"\xc3",
                                          "\"count\":\"20\"",
                                          "-1",
                                          "null",
                                          "\"sensors\":[",
                                          "\"schedules\":[{}]"};
    // Fixed seed, so a failing mutation repeats on every run.
    std::mt19937 rng(20261213);
    const char *env = getenv("CBCFG_FUZZ_RUNS");
    // CBCFG_FUZZ_RUNS overrides the run count when positive; unset, zero or negative gives 300.
    const int runs = env != nullptr && atoi(env) > 0 ? atoi(env) : 300;
    int taken = 0, total = 0;
    for (const std::string &seed : seeds) {
        for (int r = 0; r < runs; ++r) {
            std::string t = seed;
            // One to four edits per text; the loop stops on an empty string because pos is taken
            // modulo the size, and erase clamps a count past the end.
            for (int e = 1 + static_cast<int>(rng() % 4); e > 0 && !t.empty(); --e) {
                const size_t pos = rng() % t.size();
                switch (rng() % 3) {
                case 0:
                    t[pos] = static_cast<char>(rng());
                    break;
                case 1:
                    t.insert(pos, kTokens[rng() % std::size(kTokens)]);
                    break;
                default:
                    t.erase(pos, 1 + rng() % 8);
                    break;
                }
            }
            // Each mutated text goes to both parsers; a negative return fails the test, and the
            // rest are summed into taken.
            for (auto *entry : {&Cbdt_MCfg_FuzzOne, &Cbdt_SCfg_FuzzOne}) {
                const int32_t rc = entry(reinterpret_cast<const uint8_t *>(t.data()), t.size());
                ASSERT_GE(rc, 0) << t;
                taken += rc;
                ++total;
            }
        }
    }
    // Some texts must be taken and some refused, so the mutations reach both outcomes.
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, total);
}

}  // namespace
