// Selections over a recording the store is making: passes of the manager
// run on the test thread (loop held) while frames are fed under the
// replaced clock. A range ending now must find the running recording, and
// after midnight the previous day's last file must still meet the range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merd_select.h"
#include "merd_store_util.h"

namespace {

class LiveSelectTest : public StoreTest {
protected:
    void Record(int64_t from, uint32_t ms) {
        start_ = from;
        MerdNow() = from;
        // The video cache takes its day base from the clock when it opens.
        Medt_VStream_CloseWriteChannel(vch_);
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 320, 240, MEDT_VIDEO_H264), 0u);
        ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
        ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
        Feed(ms);
    }
    static std::vector<stru_CBRD_EVENT_INF> Items(stru_COS_LIST *list) {
        std::vector<stru_CBRD_EVENT_INF> out;
        if (list == nullptr) return out;
        for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext)
            out.push_back(static_cast<stru_MERD_EVENT_NODE *>(n->pvData)->stInf);
        Merd_FreeSelectList(list);
        return out;
    }
    static std::vector<std::pair<uint64_t, uint64_t>> Axis(stru_COS_LIST *list) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        if (list == nullptr) return out;
        for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
            auto *t = static_cast<stru_MERD_TIMEAXIS_NODE *>(n->pvData);
            out.emplace_back(t->ullStartTime, t->ullStopTime);
        }
        Merd_FreeSelectList(list);
        return out;
    }
};

TEST_F(LiveSelectTest, RangeEndingNowListsTheRunningRecording) {
    Record(MerdLocal(2024, 6, 3, 12, 0, 0), 8000);
    const int64_t now = MerdNow().load();
    ASSERT_GE(now, start_ + 7);
    // The range starts well after the file began: only a span that follows
    // the recording meets it.
    const int64_t from = start_ + 5;
    std::vector<stru_CBRD_EVENT_INF> fwd = Items(Merd_SelectEvent(0, 0, from, now, 0, 0));
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].uiSignId, 2u);
    EXPECT_EQ(fwd[0].uiStopTime, 0u);   // still running
    EXPECT_EQ(Items(Merd_SelectRd(0, 0, from, now, 0, 0)).size(), 1u);
    EXPECT_EQ(Merd_GetEventCount(0, from, now), 1u);
    auto axis = Axis(Merd_SelectTimeAxis(0, from, now));
    ASSERT_EQ(axis.size(), 1u);
    EXPECT_EQ(axis[0].first, uint64_t(from));
    EXPECT_GE(axis[0].second, uint64_t(now - 2));
}

// The selection tool run from outside on a base this process records on:
// it lists the running session and writes no byte under the base; a second
// recorder on the base is refused with one line; the live session then
// goes on and reads back whole.
TEST_F(LiveSelectTest, ToolReadsALiveBaseWithoutWritingAndASecondRecorderIsRefused) {
    Record(MerdLocal(2024, 6, 3, 12, 0, 0), 8000);
    const std::string before = MerdTreeMd5(base_);
    const std::string tree = MerdTreeMd5(root_);
    const CosToolResult sel = CosRunTool(std::string(MERD_SELECT_PATH) + " " + base_ + " event 0 0 " +
                                         std::to_string(start_) + " " + std::to_string(MerdNow().load() + 1) +
                                         " 0 0 | jq -c '[.sign, .stop]'");
    ASSERT_EQ(sel.status, 0) << sel.out;
    EXPECT_EQ(sel.out, "[2,0]");  // the running session, not stopped
    EXPECT_EQ(MerdTreeMd5(base_), before);
    const CosToolResult second = CosRunTool(std::string(MERD_DEMO_PATH) + " " + base_ + " --fast 2>&1");
    EXPECT_NE(second.status, 0);
    EXPECT_EQ(second.out, "merd_demo: base " + base_ + " is in use by another recorder");
    EXPECT_EQ(MerdTreeMd5(root_), tree);  // (its run log lands in the base)
    Feed(14000);
    std::vector<stru_CBRD_EVENT_INF> items = Items(Merd_SelectEvent(0, 0, start_, MerdNow().load() + 1, 0, 0));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(Merd_SessionStop(static_cast<uint32_t>(items[0].ullEventId)), 0u);
    Feed(15000);
    items = Items(Merd_SelectEvent(0, 0, start_, MerdNow().load() + 1, 0, 0));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_GE(items[0].uiStopTime, static_cast<uint32_t>(start_ + 13));
    EXPECT_GE(TsMs(items[0].ullStopTs) - TsMs(items[0].ullStartTs), 13000);
}

TEST_F(LiveSelectTest, PreviousDaysLastFileAfterMidnight) {
    // The caches move to the new day base at their next re-base (every
    // 2,000 frames), which begins the new day's file.
    Record(MerdLocal(2024, 6, 3, 23, 58, 20), 200000);
    const int64_t now = MerdNow().load();
    const int64_t midnight = MerdLocal(2024, 6, 4);
    ASSERT_GE(now, midnight + 95);
    ASSERT_TRUE(Exists(Day(0, "20240604") + "/0.data"));
    const int64_t from = midnight - 10;
    // The session began yesterday: it is listed from yesterday's file.
    std::vector<stru_CBRD_EVENT_INF> fwd = Items(Merd_SelectEvent(0, 0, from, now, 0, 0));
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].ullDataPos >> 32, 20240603u);
    // Yesterday's last file and today's file both meet the range.
    auto axis = Axis(Merd_SelectTimeAxis(0, from, now));
    ASSERT_EQ(axis.size(), 2u);
    EXPECT_EQ(axis[0].first, uint64_t(from));
    EXPECT_GE(axis[0].second, uint64_t(midnight - 1));
    EXPECT_GE(axis[1].first, uint64_t(midnight));
    EXPECT_GE(axis[1].second, uint64_t(now - 2));
    std::vector<stru_CBRD_EVENT_INF> data = Items(Merd_SelectRd(0, 0, from, now, 0, 0));
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0].ullDataPos >> 32, 20240603u);
}

}  // namespace
