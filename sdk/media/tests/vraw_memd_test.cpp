// Motion detection reading the real raw video cache: the moving-box
// scenario and a picture change, with the cache filling the detector's
// reader slots at its start.
#include <gtest/gtest.h>

#include <vector>

#include "cos_log_capture.h"
#include "medt_vraw.h"
#include "memd.h"
#include "memd_test_scene.h"
#include "x264_test_hook.h"

namespace {

class VrawMemdTest : public MedtRawFixture {
protected:
    // An I420 picture of the luma plane with flat chroma, 100 ms after the last.
    void Write(stru_MEDT_VRAW *raw, const std::vector<uint8_t> &luma) {
        std::vector<uint8_t> pic = luma;
        pic.resize(luma.size() * 3 / 2, 128);
        ASSERT_EQ(Medt_VRaw_WriteData(raw, pic.data(), static_cast<uint32_t>(pic.size()), stamp_ += 100), 0u);
    }
    uint32_t stamp_ = 1000;
};

TEST_F(VrawMemdTest, DetectsABoxMovingInTheUpperHalfOnly) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, 640, 480, MEDT_RAW_YUV);
    ASSERT_NE(raw, nullptr);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(0, &inst));
    MemdRunBoxScenario(inst, [&](const std::vector<uint8_t> &luma) { Write(raw, luma); });
    EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
}

TEST_F(VrawMemdTest, PictureChangeRestartsLearning) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, 640, 480, MEDT_RAW_YUV);
    stru_MEMD_INST *inst = nullptr;
    ASSERT_EQ(0u, Memd_Start(0, &inst));
    uint32_t v = 0;
    for (uint32_t n = 0; n < 70; ++n) {
        Write(raw, MemdScene(-1, 0));
        Memd_Process(inst, 0, kMemdThreshold, &v);
    }
    EXPECT_EQ(0u, Memd_GetDetectResult(0, 0, nullptr));
    CosLogCapture log;
    ASSERT_EQ(Medt_VRaw_RestSetPictureInf(raw, 320, 240, 0), 0u);
    EXPECT_EQ(0u, Memd_Process(inst, 0, kMemdThreshold, &v));  // sees the change, no picture
    EXPECT_TRUE(log.Has("Cfg Change To:[320 X 240]"));
    for (uint32_t n = 0; n < 4; ++n) {
        Write(raw, std::vector<uint8_t>(320 * 240, 100));
        Memd_Process(inst, 0, kMemdThreshold, &v);
        EXPECT_EQ(n % 3 == 0 ? 1u : 0u, Memd_GetDetectResult(0, 0, nullptr)) << n;  // learning again
    }
    EXPECT_EQ(0u, Memd_Stop(inst));
    EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
}

}  // namespace
