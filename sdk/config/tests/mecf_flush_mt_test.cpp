// Peers changed and removed while flush passes and the dirty pass run on
// another thread: a removed peer has no folder afterwards, and no record is
// freed while it is loaded or written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "mecf_test_util.h"

namespace {

// Rounds per thread; MECF_MT_ROUNDS makes a longer run by hand.
uint32_t Rounds() {
    const char *env = getenv("MECF_MT_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 300;
}

TEST_F(MecfStoreTest, RemovedPeerKeepsNoFolderWhileFlushesRun) {
    ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
    Mecf_RecorderEnable(false);
    const uint32_t rounds = Rounds();
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            Mecf_SyncFileProc(&g_stMecfMgr);
            Mecf_MemDirtyRmvProc(&g_stMecfMgr);
        }
    });
    auto churn = [&](uint64_t base) {
        for (uint32_t i = 0; i < rounds; ++i) {
            const uint64_t k = base + i % 4;
            Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_STREAMER);
            for (int n = 0; n < 7; ++n) {  // above the limit: due at the next pass
                Mecf_ParamSet_DevName(k, (std::to_string(i) + "-" + std::to_string(n)).c_str());
            }
            if (i % 2 == 1) Mecf_RmvKeyId(k);
        }
        for (uint64_t k = base; k < base + 4; ++k) Mecf_RmvKeyId(k);
    };
    std::thread a(churn, 500);
    std::thread b(churn, 502);  // overlaps a's key ids on purpose
    a.join();
    b.join();
    Mecf_SyncFileProc(&g_stMecfMgr);  // one more pass after the last removal
    done.store(true);
    flusher.join();
    for (uint64_t k = 500; k < 506; ++k) {
        char path[MECF_PATH_LEN];
        ASSERT_EQ(Mecf_GetKeyIdPath(k, path), COS_OK);
        EXPECT_EQ(Cos_DirIsExist(path), 0u) << k;
    }
    Cos_CfgFileDeInit();
}

}  // namespace
