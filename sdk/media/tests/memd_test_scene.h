// The moving-box scenario of the motion-detection instance, shared by the
// test over a stand-in raw cache and the test over the real one: 260
// pictures of 640x480 (still, a box crossing the upper half, still, a box in
// the lower half), each written by the caller's function and then polled
// with threshold 5 on camera 0 stream 0.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "memd.h"

constexpr uint32_t kMemdThreshold = 5;

// A 640x480 scene: flat gray, with a bright 128x128 box at (x, y) when asked.
inline std::vector<uint8_t> MemdScene(int64_t boxX, int64_t boxY) {
    constexpr uint32_t w = 640, h = 480;
    std::vector<uint8_t> y(size_t{w} * h, 100);
    if (boxX >= 0) {
        for (int64_t r = boxY; r < boxY + 128; ++r) std::memset(&y[r * w + boxX], 130, 128);
    }
    return y;
}

enum class MemdPhase { Still, UpperBox, Settle, LowerBox };

// Runs the scenario on a started instance; write puts one luma plane into
// the camera's raw cache (chroma is the writer's business).
inline void MemdRunBoxScenario(stru_MEMD_INST *inst, const std::function<void(const std::vector<uint8_t> &)> &write) {
    uint32_t count = 0;
    EXPECT_EQ(0u, Memd_GetDetectResult(0, 0, &count));
    uint32_t highPolls = 0;
    for (uint32_t n = 0; n < 260; ++n) {
        // Still until 100; a box crossing the upper half (16 px a frame, so it
        // never sits under two background blends); still again while the
        // faint trace it left in the background fades; a box in the lower half.
        MemdPhase phase = n < 100   ? MemdPhase::Still
                          : n < 132 ? MemdPhase::UpperBox
                          : n < 200 ? MemdPhase::Settle
                                    : MemdPhase::LowerBox;
        std::vector<uint8_t> luma = phase == MemdPhase::UpperBox   ? MemdScene(16 * (n - 100), 48)
                                    : phase == MemdPhase::LowerBox ? MemdScene(16 * ((n - 200) % 32), 304)
                                                                   : MemdScene(-1, 0);
        write(luma);
        uint32_t before = 0, after = 0;
        Memd_GetDetectResult(0, 0, &before);
        uint32_t value = 999;
        const uint32_t r = Memd_Process(inst, 0, kMemdThreshold, &value);
        const uint32_t status = Memd_GetDetectResult(0, 0, &after);
        ASSERT_EQ(before + 1, after) << "frame " << n;
        ASSERT_EQ(r == 1, status > kMemdThreshold) << "frame " << n;
        if (r == 1) {
            EXPECT_EQ(status, value);
            ++highPolls;
            EXPECT_EQ(MemdPhase::UpperBox, phase) << "frame " << n;
        } else {
            EXPECT_EQ(999u, value);
        }
        if (n < 66) {  // learning: looked-at frames give 1, skipped ones 0
            EXPECT_EQ((n % 3 == 0 || n % 8 == 0) ? 1u : 0u, status) << "frame " << n;
        } else if (phase == MemdPhase::Still || phase == MemdPhase::LowerBox) {
            // From 66 on every third frame is computed (0 here); a frame that
            // is only a blend frame still reports 1.
            EXPECT_EQ(n % 3 != 0 && n % 8 == 0 ? 1u : 0u, status) << "frame " << n;
        }
        if (phase == MemdPhase::UpperBox && n % 3 == 0) {
            EXPECT_EQ(23u, status) << "frame " << n;
        }
    }
    EXPECT_GE(highPolls, 10u);
    EXPECT_EQ(0u, Memd_Stop(inst));
    EXPECT_EQ(0u, Memd_GetDetectResult(0, 0, &count));
}
