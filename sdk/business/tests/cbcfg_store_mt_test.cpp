// Setters, hooks and getters of the timing-record store on four threads,
// with a fifth reading the .db the whole time: every read deciphers to a
// JSON object, and once all stopped the file holds the final state (no
// older text was written after a newer one). The listener reads the store
// back, as the recording service's does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cbcfg_test_util.h"
#include "cos_mem.h"
#include "itrd_json.h"

namespace {

// Every thread works on the device's own block, so all changes land in the same bus_timing.db and
// bus_shortvideo.db files.
constexpr uint64_t kOwn = MECF_KEYID_OWNER;
constexpr int kRounds = 80;

// Counts listener calls whose read-back succeeded; at least one must, showing the store answers a
// getter called from inside its own change hook.
std::atomic<int> g_listenReads{0};
uint32_t ReadBack(uint64_t key, uint32_t) {
    uint32_t v = 0;
    if (Cbrd_Cfg_GetDuration(key, &v) == 0) g_listenReads.fetch_add(1);
    return 0;
}

using CbcfgStoreMt = CbcfgFixture;

TEST_F(CbcfgStoreMt, ConcurrentChangesKeepTheFilesWholeAndInOrder) {
    // Two cameras, so the schedules set for camera 1 (i % 2) are taken rather than refused as out
    // of range.
    ASSERT_EQ(0u, Mecf_ParamSet_CamCount(2));
    Cbrd_Cfg_ListenChange(&ReadBack);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::vector<std::thread> threads;
    // Setters: each round changes the duration, one camera's schedules and the short-video info,
    // so each round can save both files again.
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            Cbrd_Cfg_SetDuration(kOwn, 100 + static_cast<uint32_t>(i));
            const stru_CBBS_SCHEDULE_INF s = {1, 127, static_cast<uint32_t>(i), 3600, 0};
            Cbrd_Cfg_SetSchedules(kOwn, static_cast<uint32_t>(i % 2), 1, &s);
            Cbsv_Cfg_SetShortVideoInfo(kOwn, static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i));
        }
    });
    // Downloads as a viewer would send them, with del_days and auto_del changing every round.
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string t = R"({"sign":"1","del_days":")" + std::to_string(i) + R"(","auto_del":")" +
                                  std::to_string(i % 2) + R"("})";
            Cbrd_Cfg_DlFun(kOwn, 0, 1, t.c_str());
            Cbsv_Cfg_DlFun(kOwn, 0, 2, R"({"cloud_flag":"1"})");
        }
    });
    // Uploads build the member texts while they change; type 1 asks for the sign only, which fits
    // in 64 bytes.
    threads.emplace_back([] {
        std::vector<char> buf(4000);
        for (int i = 0; i < kRounds * 2; ++i) {
            Cbrd_Cfg_UlFun(kOwn, 0, 4000, buf.data());
            Cbrd_Cfg_UlFun(kOwn, 1, 64, buf.data());
            Cbsv_Cfg_UlFun(kOwn, 0, 4000, buf.data());
        }
    });
    // Getters read the same block the setters and downloads change.
    threads.emplace_back([] {
        for (int i = 0; i < kRounds * 2; ++i) {
            uint32_t v = 0, w = 0;
            Cbrd_Cfg_GetDuration(kOwn, &v);
            Cbrd_Cfg_GetCfgSign(kOwn, &v);
            stru_CBRD_TIMERECORDINFO inf{};
            Cbrd_Cfg_GetSchedules(kOwn, static_cast<uint32_t>(i % 2), &inf);
            Cbsv_Cfg_GetShortVideoInfo(kOwn, &v, &w);
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            unsigned char *text = nullptr;
            // A failed load, as before the first save, is retried and not counted.
            if (Cos_CfgFileLoadBuf(bus_.c_str(), "bus_timing.db", &text) != 0) continue;
            ITRD_JSON *root = iTrd_Json_Parse(reinterpret_cast<char *>(text));
            // A torn or interleaved write would decipher to something other than a JSON object.
            if (iTrd_Json_ItemType(root) != EN_ITRD_JSON_OBJECT) bad.fetch_add(1);
            reads.fetch_add(1);
            iTrd_Json_Delete(root);
            COS_FREE(text);
        }
    });
    // The reader stops only after every writer has joined, so it keeps checking until the last
    // save.
    for (std::thread &t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(g_listenReads.load(), 0);

    // The files hold the state the store ends with.
    uint32_t len = 0;
    std::vector<char> buf(4000, 0);
    // Type 0 gives "\"B_TIMERECORD\":" and the compact save text; without the prefix it must equal
    // the deciphered .db, so the last file written holds the newest state.
    len = Cbrd_Cfg_UlFun(kOwn, 0, 4000, buf.data());
    ASSERT_GT(len, 0u);
    const std::string member(buf.data());
    const std::string prefix = "\"B_TIMERECORD\":";
    ASSERT_EQ(0u, member.find(prefix));
    EXPECT_EQ(member.substr(prefix.size()), CbcfgDecipher(Db()));
    // Zeroed so that the string read from the buffer ends where the short-video text ends.
    std::fill(buf.begin(), buf.end(), 0);
    Cbsv_Cfg_UlFun(kOwn, 0, 4000, buf.data());
    EXPECT_EQ(std::string(buf.data()).substr(std::string("\"B_SHORTRECORD\":").size()),
              CbcfgDecipher(Db("bus_shortvideo")));
}

}  // namespace
