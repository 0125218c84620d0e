// Selections from four threads while the manager thread records: each
// thread pages, counts and walks the time axis over a finished day and the
// day being written. The finished day answers the same every time and its
// index and event files keep their md5 sums; the running day's lists never
// hold a half-written record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "merd_select.h"
#include "merd_store_util.h"

namespace {

uint32_t Size(stru_COS_LIST *list) {
    if (list == nullptr) return 0;
    const uint32_t n = list->uiCount;
    Merd_FreeSelectList(list);
    return n;
}

// Every item of a running day's page is a whole record of the camera.
bool Whole(stru_COS_LIST *list) {
    bool ok = true;
    if (list == nullptr) return ok;
    for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
        const stru_CBRD_EVENT_INF &i = static_cast<stru_MERD_EVENT_NODE *>(n->pvData)->stInf;
        ok = ok && i.uiCamId == 0 && i.uiKind <= 3 && (i.ullDataPos >> 32) == 20240603u;
    }
    Merd_FreeSelectList(list);
    return ok;
}

TEST_F(StoreTest, SelectionsDuringRecording) {
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    auto y = [](int h, int m) { return MerdLocal(2024, 6, 2, h, m); };
    File(0, y(9, 0), y(9, 10), {{11, 1, 1, 2}, {12, 0, 2, 1}, {11, 0, 1, 2}, {13, 1, 1, 8}});
    File(0, y(9, 20), y(9, 30), {{14, 1, 1, 2}, {14, 0, 1, 2}, {15, 0, 2, 1}});
    const std::string finished = MerdTreeMd5(Day(0, "20240602"));
    ASSERT_FALSE(finished.empty());
    Merd_MgrHold(false);
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);

    const int64_t dayFrom = y(0, 0), dayTo = y(23, 59);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> rounds{0}, bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++) {
        threads.emplace_back([&, k] {
            while (!stop.load()) {
                const uint32_t mode = k % 2;
                if (Size(Merd_SelectEvent(0, mode, dayFrom, dayTo, 0, 0)) != 3) bad++;
                if (Size(Merd_SelectDescribeEx(0, -1, 1, mode, dayFrom, dayTo, 0, 0)) == 0) bad++;
                if (Merd_GetEventCount(0, dayFrom, dayTo) != 3) bad++;
                if (Size(Merd_SelectTimeAxis(0, dayFrom, dayTo)) != 1) bad++;
                const int64_t now = MerdNow().load();
                if (!Whole(Merd_SelectRd(0, mode, now - 3600, now, 0, 0))) bad++;
                if (!Whole(Merd_SelectEventEx(0, 0, 2, mode, now - 3600, now, 10, 0))) bad++;
                Size(Merd_SelectTimeAxis(0, now - 3600, now));
                Size(Merd_SelectCalendar(0, 0, now));
                Merd_GetDescribeCount(0, now - 3600, now);
                rounds++;
            }
        });
    }
    for (uint32_t t = 0; t < 6000; t += 40) {
        WriteTick(t);
        if (t % 1000 == 0) Merd_AddDescribe(0, 0, 0, 1, 1, 0, 0, "slice");
        Cos_Sleep(4);
    }
    stop = true;
    for (auto &th : threads) th.join();
    ASSERT_EQ(Merd_Stop(), 0u);
    EXPECT_GT(rounds.load(), 4u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(MerdTreeMd5(Day(0, "20240602")), finished);
    // The recording made its event and its slices.
    MerdNow() = MerdNow().load() + 10;
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    EXPECT_EQ(Size(Merd_SelectEvent(0, 1, start_, MerdNow().load(), 0, 0)), 1u);
    EXPECT_GE(Merd_GetDescribeCountEx(0, -1, 1, start_, MerdNow().load()), 5u);
}

}  // namespace
