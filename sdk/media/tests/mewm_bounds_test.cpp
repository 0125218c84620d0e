// Texts longer than the picture, on planes of exact size: nothing may be
// written outside the plane (AddressSanitizer watches the heap blocks).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mewm.h"

namespace {

struct Size {
    uint32_t w, h;
};

std::vector<Size> Sizes() {
    std::vector<Size> v;
    for (uint32_t w = 1; w <= 600; ++w)
        for (uint32_t h : {1u, 7u, 17u, 50u}) v.push_back({w, h});
    for (uint32_t h = 1; h <= 50; ++h)
        for (uint32_t w : {1u, 16u, 599u, 600u}) v.push_back({w, h});
    return v;
}

TEST(MewmBounds, LongTextsStayInsideEveryPlane) {
    stru_MEWM_INST *wm = Mewm_Init();
    ASSERT_NE(nullptr, wm);
    const std::string prefix(127, 'P');
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm, prefix.c_str(), EN_MEWM_TIME_YMD, 0));
    const std::string usr(128, 'W');
    for (const Size &s : Sizes()) {
        for (uint8_t pos = 0; pos <= 7; ++pos) {
            // Time and user text at different places each round.
            ASSERT_EQ(0u, Mewm_SetUsrText(wm, usr.c_str(), pos));
            ASSERT_EQ(0u, Mewm_SetTimePosition(wm, nullptr, EN_MEWM_TIME_YMD, static_cast<uint8_t>((pos + 3) % 8)));
            auto plane = std::make_unique<unsigned char[]>(size_t{s.w} * s.h);  // exact size
            Mewm_GetUsrPatternString(wm, plane.get(), s.w, s.h);
        }
    }
    EXPECT_EQ(0u, Mewm_Destroy(wm));
}

}  // namespace
