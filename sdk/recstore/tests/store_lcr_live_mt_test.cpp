// Eight live readers (read mode 2) on eight threads follow the recording
// the store is making; each gets every video frame the data file ends up
// holding, while the loop thread writes and the test feeds frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "mefc_lcr.h"
#include "merd_name_util.h"
#include "merd_store_util.h"

namespace {

// OnStart stores g_pos before g_eid, so once the wait loop sees a nonzero g_eid, g_pos already
// holds the same event's position.
std::atomic<uint64_t> g_eid{0}, g_pos{0};
void OnStart(uint32_t status, uint32_t, stru_CBRD_EVENT_INF *inf, void *) {
    if (status != 1) return;
    g_pos = inf->ullDataPos;
    g_eid = inf->ullEventId;
}

TEST_F(StoreTest, LiveReadersFollowTheRecording) {
    ASSERT_EQ(Mefc_LCR_Init(), 0u);
    Mefc_LCR_SetEventInfFunc(&MerdNameEventInf);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    Merd_MgrHold(false);
    // Cleared so the wait loop below ends only on this session's start callback.
    g_eid = 0;
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, &OnStart), 0u);
    uint32_t t = 0;
    // Feeds 40 ms ticks until the start callback fires, giving up after 250 ticks (10 s of stream
    // time); t carries on into the later feed.
    for (; g_eid.load() == 0 && t < 10000; t += 40) {
        WriteTick(t);
        Cos_Sleep(4);
    }
    ASSERT_NE(g_eid.load(), 0u);
    const std::string name = std::to_string(g_eid.load()) + "-" + std::to_string(g_pos.load()) + "-0-0-live.event";
    std::atomic<bool> stopped{false};
    std::vector<uint32_t> counts(8, 0);
    std::vector<int32_t> ends(8, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; i++) {
        readers.emplace_back([&, i] {
            // A refused open returns 0, leaving this reader's count and end at 0, which fails the
            // checks below.
            const uint32_t r = Mefc_LCR_OpenPrivateFileByName(0, 2, name.c_str());
            if (r == 0) return;
            for (int spins = 0; spins < 200000; spins++) {
                uint8_t *frame = nullptr;
                uint32_t len = 0, type = 0, low = 0, high = 0, kind = 0, changed = 0;
                const int32_t n = Mefc_LCR_ReadPrivateFrame(r, &frame, &len, &type, &low, &high, &kind, &changed);
                // A negative result ends the reader; -2 is expected once the stopped file has been
                // read to its end.
                if (n < 0) {
                    ends[i] = n;
                    break;
                }
                if (n > 0 && kind == 1) counts[i]++;
                // Nothing new yet: wait a little, and wait less once the store has stopped so the
                // reader reaches the end sooner.
                if (n == 0) Cos_Sleep(stopped.load() ? 1 : 3);
            }
            Mefc_LCR_CloseFile(r);
        });
    }
    for (const uint32_t last = t + 6000; t < last; t += 40) {
        WriteTick(t);
        Cos_Sleep(4);
    }
    ASSERT_EQ(Merd_Stop(), 0u);  // the file ends; live readers reach its end
    stopped = true;
    for (auto &th : readers) th.join();
    Mefc_LCR_Destory();
    CosToolResult chk = MerdCheckFile(Day(0, "20240603") + "/0.data");
    ASSERT_EQ(chk.status, 0) << chk.out;
    unsigned video = 0;
    ASSERT_EQ(sscanf(chk.out.c_str(), "ok video=%u", &video), 1) << chk.out;
    for (int i = 0; i < 8; i++) {
        // Each reader must end at -2 and count exactly the video frames the checker finds in the
        // finished file.
        EXPECT_EQ(ends[i], -2) << i;
        EXPECT_EQ(counts[i], video) << i;
    }
}

}  // namespace
