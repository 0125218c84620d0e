// Appends from three threads while a fourth marks records uploading and
// done: every record arrives whole and no state change is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_cloud_event_file.h"
#include "cos_platform.h"
#include "cos_test_dir.h"

TEST(CbrdCloudFileMt, AppendsWhileMarking) {
    CosTestDir dir;
    ASSERT_EQ(Cos_SetCachePath(dir.path().c_str()), 0u);
    stru_COS_SYSTIME today{};
    Cos_GetSysTime(&today);
    constexpr uint32_t kPerThread = 150;
    std::atomic<uint32_t> added{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                stru_CBRD_CLOUD_EVENT e{};
                std::snprintf(e.aucName, sizeof(e.aucName), "%u-1700000000000-30-0-w%u.event", w * 1000 + i, w);
                e.ullEventTime = static_cast<uint64_t>(Cos_Time());
                ASSERT_EQ(Cbrd_Cloud_AddEvent(&e, 0), 0u);
                added.fetch_add(1);
            }
        });
    }
    // Marks every record it finds: uploading with an eid, then done.
    std::thread marker([&] {
        uint32_t next = 0;
        // Runs until the writers are done and every counted record is marked; with all 450
        // appended it ends once next reaches 450 × CBRD_CLOUD_EVENT_LEN.
        while (!stop.load() || next < added.load() * CBRD_CLOUD_EVENT_LEN) {
            // added grows only after Cbrd_Cloud_AddEvent returns, so an offset below added ×
            // CBRD_CLOUD_EVENT_LEN is a completed append; past it the marker yields and waits.
            if (next >= added.load() * CBRD_CLOUD_EVENT_LEN) {
                std::this_thread::yield();
                continue;
            }
            // Moves on only when both the uploading mark and the done mark return 0; otherwise the
            // same offset is tried again.
            if (Cbrd_Cloud_SetEvent(&today, 0, next, "E") == 0 && Cbrd_Cloud_RmvEvent(&today, 0, next) == 0)
                next += CBRD_CLOUD_EVENT_LEN;
        }
    });
    for (auto &t : writers) t.join();
    // Set after every writer has joined, so added holds its final count when the marker sees stop.
    stop = true;
    marker.join();
    char *path = Cbrd_Cloud_GetFileName(&today, 0);
    std::ifstream f(path, std::ios::binary);
    delete[] path;
    std::string d((std::istreambuf_iterator<char>(f)), {});
    // Exactly 3 × 150 records: no bytes are torn, lost or extra.
    ASSERT_EQ(d.size(), 3u * kPerThread * CBRD_CLOUD_EVENT_LEN);
    std::vector<uint32_t> seen(3 * 1000, 0);
    for (size_t off = 0; off < d.size(); off += CBRD_CLOUD_EVENT_LEN) {
        stru_CBRD_CLOUD_EVENT e{};
        std::memcpy(&e, d.data() + off, sizeof(e));
        EXPECT_EQ(e.ucState, EN_CBRD_CLOUD_EVENT_DONE) << off;
        EXPECT_EQ(e.aucEid[0], 'E') << off;
        // std::stoul reads the digits before the first '-', which is w × 1000 + i, so each index
        // appears in only one writer's names.
        seen[std::stoul(e.aucName)]++;
    }
    for (uint32_t w = 0; w < 3; ++w)
        for (uint32_t i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[w * 1000 + i], 1u) << w << "/" << i;
    Cos_SetCachePath(nullptr);
}
