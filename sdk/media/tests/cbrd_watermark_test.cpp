// The recording service's watermark names reach the media watermark.
#include <gtest/gtest.h>

#include <vector>

#include "cbrd_watermark.h"

namespace {

// A new watermark shows the time at the top left and hides the user text.
TEST(CbrdWaterMark, ForwardersDriveOneWatermark) {
    stru_MEWM_INST *wm = Cbrd_WaterMark_Create();
    ASSERT_NE(nullptr, wm);
    EXPECT_EQ(EN_MEWM_POS_TOP_LEFT, wm->ucTimePos);
    EXPECT_EQ(EN_MEWM_POS_NONE, wm->ucUsrPos);
    EXPECT_EQ(0u, Cbrd_WaterMark_SetPosition(wm, nullptr, 0, EN_MEWM_POS_BOTTOM_LEFT));
    EXPECT_EQ(EN_MEWM_POS_BOTTOM_LEFT, wm->ucTimePos);
    EXPECT_EQ(0u, Cbrd_WaterMark_SetTimePattern(wm, "hh:mm", EN_MEWM_POS_TOP_RIGHT));
    EXPECT_EQ(EN_MEWM_TIME_PATTERN, wm->ucTimeKind);
    // Top right is already the time's place, so the user text moves to the bottom right.
    EXPECT_EQ(0u, Cbrd_WaterMark_SetUsrText(wm, "door", EN_MEWM_POS_TOP_RIGHT));
    EXPECT_EQ(EN_MEWM_POS_BOTTOM_RIGHT, wm->ucUsrPos);  // moved off the time's place
    std::vector<unsigned char> y(640 * 480, 128);
    EXPECT_EQ(0u, Cbrd_WaterMark_Add(wm, y.data(), 640, 480));
    // The grey 640 x 480 luma plane must change once the texts are drawn.
    EXPECT_NE(std::vector<unsigned char>(640 * 480, 128), y);
    // A missing instance is refused with 1, and so is a missing instance on destroy.
    EXPECT_EQ(1u, Cbrd_WaterMark_Add(nullptr, y.data(), 640, 480));
    EXPECT_EQ(0u, Cbrd_WaterMark_Destroy(wm));
    EXPECT_EQ(1u, Cbrd_WaterMark_Destroy(nullptr));
}

}  // namespace
