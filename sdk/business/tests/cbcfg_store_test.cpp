// The business settings stores (timing record, short video) over the
// configuration store: texts byte for byte, files read back by the cipher
// reference and jq, the load fallbacks, long texts, the 3.20 import, the
// hooks, setters that change nothing, life and limits, the viewer side,
// and a fixed-seed mutation run over the parsers.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cbcfg_test_util.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "fuzz/cbcfg_fuzz.h"

namespace {

constexpr uint64_t kOwn = MECF_KEYID_OWNER;

constexpr const char *kGolden =
    R"({"sign":"101","auto_del":"1","del_days":"0","max_time":"600","infos":[{"index":"0","count":"1","schedules":[{"enable":"1","weekday_flag":"127","start_time":"0","stop_time":"3600","interval":"0"}]}]})";

const stru_CBBS_SCHEDULE_INF kOne = {1, 127, 0, 3600, 0};

std::string Upload(uint32_t (*ul)(uint64_t, uint32_t, uint32_t, char *), uint32_t size, uint32_t *len,
                   uint32_t type = 0, uint64_t key = kOwn) {
    std::vector<char> buf(size + 1, 'x');
    buf[size] = '\0';
    *len = ul(key, type, size, buf.data());
    return std::string(buf.data());
}

uint32_t Duration() {
    uint32_t v = 0;
    EXPECT_EQ(0u, Cbrd_Cfg_GetDuration(kOwn, &v));
    return v;
}
uint32_t Sign() {
    uint32_t v = 0;
    EXPECT_EQ(0u, Cbrd_Cfg_GetCfgSign(kOwn, &v));
    return v;
}

// The compact save text of the own configuration as it is now.
std::string OwnText() {
    Cbrd_Cfg_Lock();
    const stru_CBRD_CFG *c = Cbrd_Cfg_GetKeyIdInf(kOwn);
    std::string out;
    if (c != nullptr) {
        std::vector<char> buf(Cbrd_Build_Buf(c, 1, 0, 0, nullptr) + 1);
        Cbrd_Build_Buf(c, 1, 0, static_cast<uint32_t>(buf.size()), buf.data());
        out = buf.data();
    }
    Cbrd_Cfg_UnLock();
    return out;
}

std::string Enciphered(const std::string &text) {
    std::vector<unsigned char> buf(text.begin(), text.end());
    buf.resize(text.size() + 8, 0);
    const int32_t n = Cos_CfgFileEncrBuf(buf.data(), static_cast<int32_t>(text.size()));
    return std::string(reinterpret_cast<char *>(buf.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

using CbcfgStore = CbcfgFixture;

TEST_F(CbcfgStore, AFreshDeviceHasTheDefaultsAndWritesNothing) {
    EXPECT_EQ(600u, Duration());
    uint32_t v = 9;
    EXPECT_EQ(0u, Cbrd_Cfg_GetAutoDelFlag(kOwn, &v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(0u, Cbrd_Cfg_GetDelNDayFlag(kOwn, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(100u, Sign());
    uint32_t mode = 9, dur = 9;
    EXPECT_EQ(0u, Cbsv_Cfg_GetShortVideoInfo(kOwn, &mode, &dur));
    EXPECT_EQ(0u, mode + dur);
    EXPECT_EQ(0u, Cbsv_Cfg_GetCloudFlag(kOwn, &v));
    EXPECT_EQ(0u, v);
    stru_CBRD_TIMERECORDINFO inf{};
    EXPECT_EQ(0u, Cbrd_Cfg_GetSchedules(kOwn, 0, &inf));
    EXPECT_EQ(0u, inf.uiCount);
    uint32_t len = 0;
    EXPECT_EQ(R"("B_SHORTRECORD":{"sign":"100","cloud_flag":"0","record_mode":"0","duration":"0"})",
              Upload(&Cbsv_Cfg_UlFun, 4000, &len));
    EXPECT_FALSE(std::filesystem::exists(bus_ + "/bus_timing.db"));
    EXPECT_FALSE(std::filesystem::exists(bus_ + "/bus_shortvideo.db"));
}

// The save text equals the documented one byte for byte, in the .db and
// the .bak (only while the device keeps backups), both owner-only.
TEST_F(CbcfgStore, ASavedBlockIsTheGoldenTextInBothFiles) {
    for (uint32_t storage : {0u, 1u}) {
        SCOPED_TRACE(storage);
        std::filesystem::remove(Db());
        std::filesystem::remove(Bak());
        ASSERT_EQ(0u, Mecf_ParamSet_StorageMode(storage));
        Restart();
        ASSERT_EQ(100u, Sign());
        EXPECT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetSchedules(kOwn, 0, 1, &kOne));
        const std::string text = CbcfgDecipher(Db());
        EXPECT_EQ(kGolden, text);
        EXPECT_TRUE(CbcfgJqOk(text, ".infos[0].schedules[0].stop_time == \"3600\""));
        EXPECT_EQ(storage == 1, !std::filesystem::exists(Bak()));
        if (storage != 1) {
            EXPECT_EQ(CosReadFile(Db()), CosReadFile(Bak()));
        }
        for (const std::string &f : {Db(), Bak()}) {
            if (!std::filesystem::exists(f)) continue;
            EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                      std::filesystem::status(f).permissions());
        }
    }
}

TEST_F(CbcfgStore, UploadGivesTheMemberTextOnlyWhenItFits) {
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetSchedules(kOwn, 0, 1, &kOne));
    uint32_t len = 0;
    const std::string member = Upload(&Cbrd_Cfg_UlFun, 4000, &len);
    EXPECT_EQ(std::string("\"B_TIMERECORD\":") + kGolden, member);
    EXPECT_EQ(member.size(), len);
    // Too small: the full length, nothing copied.
    EXPECT_EQ(std::string(20, 'x'), Upload(&Cbrd_Cfg_UlFun, 20, &len));
    EXPECT_EQ(member.size(), len);
    EXPECT_EQ("101", Upload(&Cbrd_Cfg_UlFun, 64, &len, 1));
    EXPECT_EQ(3u, len);
    Upload(&Cbrd_Cfg_UlFun, 64, &len, 7);
    EXPECT_EQ(0u, len);
    // A peer's key id has no configuration on the streamer side.
    Upload(&Cbrd_Cfg_UlFun, 4000, &len, 0, 300);
    EXPECT_EQ(0u, len);
}

// With one camera the texts hold one "infos" entry whatever camera 1 holds;
// a text of 10 entries fills cameras 0 to 7, an entry of 20 items takes 16.
TEST_F(CbcfgStore, TablesAreCutToTheirLimits) {
    std::string items;
    for (int i = 0; i < 20; ++i) {
        items += std::string(i ? "," : "") + R"({"enable":"1","weekday_flag":"3","start_time":)" +
                 std::to_string(i) + R"(,"stop_time":"99","interval":"2"})";
    }
    std::string infos;
    for (int c = 0; c < 10; ++c) infos += std::string(c ? "," : "") + R"({"count":"20","schedules":[)" + items + "]}";
    stru_CBRD_CFG cfg{};
    cfg.stHead.ullKeyId = kOwn;
    ASSERT_EQ(0u, Cbrd_Cfg_ParseBuf(&cfg, (R"({"max_time":42,"infos":[)" + infos + "]}").c_str(), 1));
    EXPECT_EQ(42u, cfg.uiMaxTime);
    for (const stru_CBBS_SCHEDULE_TABLE &t : cfg.astCamInf) {
        ASSERT_EQ(16u, t.uiCount);
        EXPECT_EQ(15u, t.astSchedules[15].uiStartTime);
        EXPECT_EQ(1u, t.astSchedules[15].bEnable);
    }
    // Only what a text carries changes; the upper half of "enable" stays.
    cfg.astCamInf[0].astSchedules[0].bEnable = 0x100000000ULL;
    ASSERT_EQ(0u, Cbrd_Cfg_ParseBuf(&cfg, R"({"B_TIMERECORD":{"del_days":"-1","infos":[{"schedules":[{"enable":true}]}]}})", 1));
    EXPECT_EQ(42u, cfg.uiMaxTime);
    EXPECT_EQ(4294967295u, cfg.uiDelDays);
    EXPECT_EQ(1u, cfg.astCamInf[0].uiCount);
    EXPECT_EQ(0x100000001ULL, cfg.astCamInf[0].astSchedules[0].bEnable);
    EXPECT_EQ(1u, Cbrd_Cfg_ParseBuf(&cfg, "not json", 1));
    EXPECT_EQ(1u, Cbrd_Cfg_ParseBuf(&cfg, "[1,2]", 1));

    uint32_t len = Cbrd_Build_Buf(&cfg, 1, 0, 0, nullptr);
    std::vector<char> buf(len + 1);
    Cbrd_Build_Buf(&cfg, 1, 0, len + 1, buf.data());
    EXPECT_TRUE(CbcfgJqOk(buf.data(), ".infos | length == 1"));
    char *tree = Cbrd_Build_BufMalloc(&cfg, 0);
    ASSERT_NE(nullptr, tree);
    EXPECT_TRUE(CbcfgJqOk(tree, ".B_TIMERECORD.infos | length == 1 and (.[0] | has(\"index\") | not)"));
    iTrd_Json_Free(tree);
}

TEST_F(CbcfgStore, LimitsOfTheScheduleOperations) {
    stru_CBRD_TIMERECORDINFO inf{};
    EXPECT_EQ(1u, Cbrd_Cfg_GetSchedules(kOwn, 1, &inf));  // camera count 1
    EXPECT_EQ(1u, Cbrd_Cfg_GetSchedules(kOwn, 8, &inf));
    EXPECT_EQ(2u, Cbrd_Cfg_GetSchedules(kOwn, 0, nullptr));
    EXPECT_EQ(2u, Cbrd_Cfg_SetSchedules(kOwn, 0, 1, nullptr));
    std::vector<stru_CBBS_SCHEDULE_INF> many(17, kOne);
    EXPECT_EQ(1u, Cbrd_Cfg_SetSchedules(kOwn, 0, 17, many.data()));
    EXPECT_EQ(1u, Cbrd_Cfg_SetSchedules(kOwn, 1, 1, &kOne));
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(8));
    EXPECT_EQ(1u, Cbrd_Cfg_SetSchedules(kOwn, 8, 1, &kOne));
    EXPECT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetSchedules(kOwn, 7, 16, many.data()));
    EXPECT_EQ(0u, Cbrd_Cfg_GetSchedules(kOwn, 7, &inf));
    EXPECT_EQ(7, inf.iCamIndex);
    EXPECT_EQ(16u, inf.uiCount);
    uint32_t v = 0;
    EXPECT_EQ(1u, Cbrd_Cfg_GetDuration(300, &v));  // a peer on the streamer side
    EXPECT_EQ(1u, Cbrd_Cfg_SetDuration(300, 5));
    EXPECT_EQ(2u, Cbrd_Cfg_GetDuration(kOwn, nullptr));
}

// Load table: a good pair reads back; a .db cut to a length that is no
// multiple of 8, or an enciphered text that is no JSON, falls back to the
// .bak, which keeps its bytes while the .db is written again from it; both
// bad leaves the defaults and writes nothing.
TEST_F(CbcfgStore, LoadFallsBackToTheBackupAndNeverOverwritesIt) {
    struct Case {
        const char *name;
        bool cutDb, junkDb, junkBak;
        uint32_t wantDuration, wantSign;
    };
    const Case cases[] = {
        {"good", false, false, false, 900, 101},
        {"db cut", true, false, false, 900, 101},
        {"db no json", false, true, false, 900, 101},
        {"both bad", true, false, true, 600, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Db());
        std::filesystem::remove(Bak());
        Restart();
        ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetDuration(kOwn, 900));
        const std::string good = CosReadFile(Db());
        ASSERT_EQ(good, CosReadFile(Bak()));
        if (c.cutDb) std::filesystem::resize_file(Db(), good.size() - 3);
        if (c.junkDb) CosWriteFile(Db(), Enciphered("this is no json at all"));
        if (c.junkBak) CosWriteFile(Bak(), Enciphered("{broken"));
        const std::string db = CosReadFile(Db());
        const std::string bak = CosReadFile(Bak());
        Restart();
        EXPECT_EQ(c.wantDuration, Duration());
        EXPECT_EQ(c.wantSign, Sign());
        EXPECT_EQ(bak, CosReadFile(Bak()));
        if (c.wantDuration == 900) {
            EXPECT_EQ(good, CosReadFile(Db()));  // written again from the backup's values
        } else {
            EXPECT_EQ(db, CosReadFile(Db()));  // nothing written
        }
    }
}

// 8 cameras x 16 intervals make a text far above 4096 bytes (saved in the
// long form); a compact text of 4089 to 4095 bytes pads to a file of
// exactly 4096. Both read back whole.
TEST_F(CbcfgStore, LongTextsSurviveARestart) {
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(8));
    std::vector<stru_CBBS_SCHEDULE_INF> big(16);
    for (uint32_t cam = 0; cam < 8; ++cam) {
        for (uint32_t i = 0; i < 16; ++i) big[i] = {1, 127, 4000000000u + i, 4100000000u + cam, 3};
        ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetSchedules(kOwn, cam, 16, big.data()));
    }
    EXPECT_GT(std::filesystem::file_size(Db()), 8000u);
    const std::string text = CbcfgDecipher(Db());
    EXPECT_TRUE(CbcfgJqOk(text, ".B_TIMERECORD.infos | length == 8"));
    Restart();
    for (uint32_t cam = 0; cam < 8; ++cam) {
        stru_CBRD_TIMERECORDINFO inf{};
        ASSERT_EQ(0u, Cbrd_Cfg_GetSchedules(kOwn, cam, &inf));
        ASSERT_EQ(16u, inf.uiCount);
        EXPECT_EQ(4000000015u, inf.astSchedules[15].uiStartTime);
        EXPECT_EQ(4100000000u + cam, inf.astSchedules[15].uiStopTime);
    }
    EXPECT_EQ(108u, Sign());

    // Now a compact text padded to exactly 4096 bytes: one-digit intervals
    // until close, then wider numbers for the last bytes.
    std::vector<std::vector<stru_CBBS_SCHEDULE_INF>> tables(8);
    auto length = [&] {
        stru_CBRD_CFG cfg{};
        cfg.stHead.ullKeyId = kOwn;
        cfg.stHead.uiSign = 116;  // the sign after the next 8 changes
        for (uint32_t cam = 0; cam < 8; ++cam) {
            cfg.astCamInf[cam].uiCount = static_cast<uint32_t>(tables[cam].size());
            for (size_t i = 0; i < tables[cam].size(); ++i) cfg.astCamInf[cam].astSchedules[i] = tables[cam][i];
        }
        cfg.uiAutoDel = 1;
        cfg.uiMaxTime = 600;
        return Cbrd_Build_Buf(&cfg, 1, 0, 0, nullptr);
    };
    for (uint32_t cam = 0; cam < 8 && length() < 4000; ++cam) {
        while (tables[cam].size() < 16 && length() < 4000) tables[cam].push_back({1, 1, 1, 1, 1});
    }
    for (auto &t : tables) {
        for (auto &s : t) {
            for (uint32_t *f : {&s.uiWeekFlag, &s.uiStartTime, &s.uiStopTime, &s.uiInterval}) {
                const uint32_t missing = 4092 - length();
                if (missing == 0) break;
                *f = missing >= 9 ? 1000000000u : static_cast<uint32_t>(std::stoul("1" + std::string(missing, '0')));
            }
        }
    }
    ASSERT_EQ(4092u, length());
    for (uint32_t cam = 0; cam < 8; ++cam) {
        ASSERT_EQ(MECF_ERR_NOT_SUPPORT,
                  Cbrd_Cfg_SetSchedules(kOwn, cam, static_cast<uint32_t>(tables[cam].size()),
                                        tables[cam].empty() ? &kOne : tables[cam].data()));
    }
    ASSERT_EQ(4092u, OwnText().size());
    EXPECT_EQ(4096u, std::filesystem::file_size(Db()));
    const std::string before = OwnText();
    Restart();
    EXPECT_EQ(before, OwnText());
    EXPECT_EQ(116u, Sign());
}

// An enciphered 3.20 "extra.db" is imported on the first start and written
// in the current layout; the next start reads the current files.
TEST_F(CbcfgStore, The320LayoutIsImportedOnce) {
    const std::string old =
        R"({"B_COMMON":{"del_days":"3","auto_del":"0"},"B_TIMERECORD":{"max_time":"900","sign":"7","infos":[{"count":"1",)"
        R"("schedules":[{"enable":"1","weekday_flag":"31","start_time":"60","stop_time":"120","interval":"1"}]}]},)"
        R"("B_SHORTRECORD":{"record_mode":"2"}})";
    ASSERT_TRUE(CbcfgEncipherTo(old, keyDir_ + "/extra.db"));
    Restart();
    uint32_t v = 0;
    EXPECT_EQ(0u, Cbrd_Cfg_GetDelNDayFlag(kOwn, &v));
    EXPECT_EQ(3u, v);
    EXPECT_EQ(0u, Cbrd_Cfg_GetAutoDelFlag(kOwn, &v));
    EXPECT_EQ(1u, v);  // not imported
    EXPECT_EQ(900u, Duration());
    EXPECT_EQ(100u, Sign());
    EXPECT_EQ(0u, Cbsv_Cfg_GetRecordMode(kOwn, &v));
    EXPECT_EQ(2u, v);
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(Db()), R"(.del_days == "3" and .max_time == "900" and .sign == "100" and )"
                                               R"(.infos[0].schedules[0].weekday_flag == "31")"));
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(Db("bus_shortvideo")), R"(.record_mode == "2" and .duration == "0")"));
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetDuration(kOwn, 700));
    Restart();
    EXPECT_EQ(700u, Duration());
}

// A download into the own block takes the values with the sign old + 1,
// saves and calls the listener; a flag or a text that is no JSON changes
// nothing.
TEST_F(CbcfgStore, DownloadsTakeTheValuesWithTheOwnSign) {
    EXPECT_EQ(0u, Cbrd_Cfg_DlFun(kOwn, 0, 1, R"({"sign":"50","max_time":"1200","del_days":4})"));
    EXPECT_EQ(1200u, Duration());
    EXPECT_EQ(101u, Sign());
    EXPECT_EQ(1, g_cbcfgListenCalls.load());
    EXPECT_TRUE(CbcfgJqOk(CbcfgDecipher(Db()), R"(.sign == "101" and .max_time == "1200" and .del_days == "4")"));
    const std::string file = CosReadFile(Db());
    EXPECT_EQ(0u, Cbrd_Cfg_DlFun(kOwn, 1, 1, R"({"max_time":"5"})"));
    EXPECT_EQ(1u, Cbrd_Cfg_DlFun(kOwn, 0, 2, "{not json"));
    EXPECT_EQ(2u, Cbrd_Cfg_DlFun(kOwn, 0, 2, nullptr));
    EXPECT_EQ(1u, Cbrd_Cfg_DlFun(300, 0, 1, "{}"));
    EXPECT_EQ(1200u, Duration());
    EXPECT_EQ(file, CosReadFile(Db()));
    EXPECT_EQ(1, g_cbcfgListenCalls.load());
    EXPECT_EQ(0u, Cbsv_Cfg_DlFun(kOwn, 0, 2, R"({"B_SHORTRECORD":{"cloud_flag":1,"duration":"15"}})"));
    uint32_t v = 0;
    EXPECT_EQ(0u, Cbsv_Cfg_GetDuration(kOwn, &v));
    EXPECT_EQ(15u, v);
    EXPECT_EQ(0u, Cbsv_Cfg_GetCfgSign(kOwn, &v));
    EXPECT_EQ(101u, v);
}

TEST_F(CbcfgStore, ASetterWithTheStoredValueWritesNothing) {
    ASSERT_EQ(MECF_ERR_NOT_SUPPORT, Cbrd_Cfg_SetDuration(kOwn, 30));
    ASSERT_EQ(1, g_cbcfgListenCalls.load());
    const std::string file = CosReadFile(Db());
    const auto mtime = std::filesystem::last_write_time(Db());
    EXPECT_EQ(0u, Cbrd_Cfg_SetDuration(kOwn, 30));
    EXPECT_EQ(0u, Cbrd_Cfg_SetAutoDelFlag(kOwn, 1));
    EXPECT_EQ(0u, Cbrd_Cfg_SetSchedules(kOwn, 0, 0, &kOne));
    EXPECT_EQ(file, CosReadFile(Db()));
    EXPECT_EQ(mtime, std::filesystem::last_write_time(Db()));
    EXPECT_EQ(1, g_cbcfgListenCalls.load());
    EXPECT_EQ(101u, Sign());
}

// Both values of the short-video info change together, also when the block
// is not supported (the answer is then 10 with both stored and saved).
TEST_F(CbcfgStore, ShortVideoInfoIsOneChange) {
    EXPECT_EQ(MECF_ERR_NOT_SUPPORT, Cbsv_Cfg_SetShortVideoInfo(kOwn, 2, 30));
    uint32_t mode = 0, dur = 0, sign = 0;
    EXPECT_EQ(0u, Cbsv_Cfg_GetShortVideoInfo(kOwn, &mode, &dur));
    EXPECT_EQ(2u, mode);
    EXPECT_EQ(30u, dur);
    EXPECT_EQ(0u, Cbsv_Cfg_GetCfgSign(kOwn, &sign));
    EXPECT_EQ(101u, sign);
    EXPECT_EQ(R"({"sign":"101","cloud_flag":"0","record_mode":"2","duration":"30"})",
              CbcfgDecipher(Db("bus_shortvideo")));
    EXPECT_EQ(0u, Cbsv_Cfg_SetShortVideoInfo(kOwn, 2, 30));
    EXPECT_EQ(2u, Cbsv_Cfg_GetShortVideoInfo(kOwn, nullptr, &dur));
}

TEST_F(CbcfgStore, LifeOfAStore) {
    EXPECT_EQ(0u, Cbrd_Cfg_Init());  // a second Init changes nothing
    EXPECT_EQ(0u, Cbrd_Cfg_Destory());
    EXPECT_EQ(1u, Cbrd_Cfg_Destory());
    uint32_t len = 0;
    Upload(&Cbrd_Cfg_UlFun, 4000, &len);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(1u, Cbrd_Cfg_DlFun(kOwn, 0, 1, "{}"));
    EXPECT_EQ(1u, Cbrd_Cfg_DelFun(300));
    uint32_t v = 0;
    EXPECT_EQ(1u, Cbrd_Cfg_GetDuration(kOwn, &v));
    EXPECT_EQ(1u, Cbrd_Cfg_SetDuration(kOwn, 5));
    EXPECT_EQ(0u, Cbrd_Cfg_ListenChange(&CbcfgCountListen));
    EXPECT_EQ(nullptr, Cbrd_Cfg_GetKeyIdInf(kOwn));
    EXPECT_EQ(0u, Cbrd_Cfg_Init());
    EXPECT_EQ(600u, Duration());
    EXPECT_EQ(1u, Cbrd_Cfg_RmvKeyIdInf(kOwn));
}

class CbcfgViewer : public CbcfgFixture {
protected:
    void SetUp() override { Start(EN_MECF_SERVICE_TYPE_VIEWER); }
    static uint32_t Tick() { return tick_.load(); }
    static inline std::atomic<uint32_t> tick_{1000};
};

// Viewer side: no own block; a peer's is made on first use (sign from its
// texts), retired by the delete hook and freed 20 s later.
TEST_F(CbcfgViewer, PeersBlocksLiveUntilRetiredAndFreedLater) {
    CosSlot<uint32_t (*)()> tick(Cos_GetTimeFuns().pfunTickCount, &Tick);
    constexpr uint64_t kPeer = 300;
    ASSERT_EQ(0u, Mecf_AddKeyId(kPeer, EN_MECF_SERVICE_TYPE_STREAMER));
    uint32_t v = 0;
    EXPECT_EQ(1u, Cbrd_Cfg_GetDuration(kOwn, &v));
    EXPECT_EQ(0u, Cbrd_Cfg_GetDuration(kPeer, &v));
    EXPECT_EQ(600u, v);
    EXPECT_EQ(0u, Cbrd_Cfg_DlFun(kPeer, 0, 1, R"({"sign":"50","max_time":"77"})"));
    EXPECT_EQ(0u, Cbrd_Cfg_GetCfgSign(kPeer, &v));
    EXPECT_EQ(50u, v);
    uint32_t len = 0;
    const std::string text = Upload(&Cbrd_Cfg_UlFun, 4000, &len, 0, kPeer);
    EXPECT_EQ(0u, text.find(R"("B_TIMERECORD":{"auto_del":"1")")) << text;
    EXPECT_EQ(0u, Cbrd_Cfg_DelFun(kPeer));
    CosLogCapture log;
    tick_ += 19999;
    EXPECT_EQ(0u, Cbrd_Cfg_FreeDirty());
    EXPECT_FALSE(log.Has("Free Dirty Buf"));
    tick_ += 1;
    EXPECT_EQ(0u, Cbrd_Cfg_FreeDirty());
    EXPECT_TRUE(log.Has("[300] Free Dirty Buf"));
    // Made again on the next use, from its files.
    EXPECT_EQ(0u, Cbrd_Cfg_GetDuration(kPeer, &v));
    EXPECT_EQ(77u, v);
}

// Fixed-seed mutation run over both parsers: wrong types, 20 entries,
// counts of 20 with 20 items, huge numbers.
TEST(CbcfgParse, MutatedTextsStayWithinTheTables) {
    std::string items;
    for (int i = 0; i < 20; ++i) {
        items += std::string(i ? "," : "") +
                 R"({"enable":"1","weekday_flag":99999999999,"start_time":"-7","stop_time":[],"interval":{}})";
    }
    std::string infos;
    for (int c = 0; c < 20; ++c) infos += std::string(c ? "," : "") + R"({"count":"20","schedules":[)" + items + "]}";
    const std::vector<std::string> seeds = {
        kGolden,
        R"({"B_TIMERECORD":{"sign":"1e40","auto_del":true,"max_time":"4294967296","infos":[)" + infos + "]}}",
        R"({"infos":{"count":3},"del_days":null,"sign":"-1"})",
        R"({"sign":"100","cloud_flag":"0","record_mode":"2","duration":"0"})",
    };
    static const char *const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\"count\":\"20\"", "99999999999999",
                                          "-1", "null", "true", "\"infos\":[", "\"schedules\":[{}]", "1e309"};
    std::mt19937 rng(20261213);
    const char *env = getenv("CBCFG_FUZZ_RUNS");
    const int runs = env != nullptr && atoi(env) > 0 ? atoi(env) : 400;
    int taken = 0, total = 0;
    for (const std::string &seed : seeds) {
        for (int r = 0; r < runs; ++r) {
            std::string t = seed;
            for (int e = 1 + static_cast<int>(rng() % 4); e > 0 && !t.empty(); --e) {
                const size_t pos = rng() % t.size();
                switch (rng() % 3) {
                case 0: t[pos] = static_cast<char>(rng()); break;
                case 1: t.insert(pos, kTokens[rng() % std::size(kTokens)]); break;
                default: t.erase(pos, 1 + rng() % 8); break;
                }
            }
            for (auto *entry : {&Cbrd_Cfg_FuzzOne, &Cbsv_Cfg_FuzzOne}) {
                const int32_t rc = entry(reinterpret_cast<const uint8_t *>(t.data()), t.size());
                ASSERT_GE(rc, 0) << t;
                taken += rc;
                ++total;
            }
        }
    }
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, total);
}

}  // namespace
