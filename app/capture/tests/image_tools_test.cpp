// The RGB downscaler's box factors, corners, refusals and wide rows, and the
// word-sample dumps read back by ffmpeg.
#include <gtest/gtest.h>

#include "capture_test_util.h"
#include "cos_test_dir.h"
#include "image_tools.h"

namespace {

// Vertical stripes of the given width, alternating 0 and 255.
Bytes Stripes(uint32_t w, uint32_t h, uint32_t stripe) {
    Bytes b(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) b[(static_cast<size_t>(y) * w + x) * 3 + c] = ((x / stripe) & 1) ? 255 : 0;
    return b;
}

bool AllEqual(const Bytes &b, uint8_t v) {
    for (uint8_t x : b)
        if (x != v) return false;
    return true;
}

TEST(RgbScaleDown, BoxFactors) {
    // 1280 x 720 to 100 x 60 takes the 8 x 8 box: stripes 4 wide average out.
    Bytes src = Stripes(1280, 720, 4), dst(100 * 60 * 3);
    ASSERT_EQ(0u, Rgb_ScaleDown(src.data(), 720, 1280, dst.data(), 60, 100));
    EXPECT_TRUE(AllEqual(dst, 127));
    // 640 x 480 to 160 x 120 takes the 2 x 2 box: 1-pixel stripes average
    // out, and 2-pixel ones do not.
    src = Stripes(640, 480, 1);
    dst.assign(160 * 120 * 3, 0);
    ASSERT_EQ(0u, Rgb_ScaleDown(src.data(), 480, 640, dst.data(), 120, 160));
    EXPECT_TRUE(AllEqual(dst, 127));
    src = Stripes(640, 480, 2);
    ASSERT_EQ(0u, Rgb_ScaleDown(src.data(), 480, 640, dst.data(), 120, 160));
    EXPECT_FALSE(AllEqual(dst, 127));
}

TEST(RgbScaleDown, CornersEqualSizesAndRefusals) {
    Bytes src(3 * 3 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(10 * i);
    Bytes dst(2 * 2 * 3);
    ASSERT_EQ(0u, Rgb_ScaleDown(src.data(), 3, 3, dst.data(), 2, 2));
    const size_t corners[4] = {0, 2, 6, 8};  // source pixels top-left, top-right, bottom-left, bottom-right
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(src[corners[i] * 3 + c], dst[i * 3 + c]) << i;

    Bytes same(src.size());
    ASSERT_EQ(0u, Rgb_ScaleDown(src.data(), 3, 3, same.data(), 3, 3));
    EXPECT_EQ(src, same);

    Bytes untouched(2 * 2 * 3, 0xAB);
    EXPECT_EQ(1u, Rgb_ScaleDown(src.data(), 1, 3, untouched.data(), 2, 2));
    EXPECT_EQ(1u, Rgb_ScaleDown(src.data(), 3, 1, untouched.data(), 2, 2));
    EXPECT_EQ(2u, Rgb_ScaleDown(src.data(), 3, 3, untouched.data(), 1, 2));
    EXPECT_EQ(2u, Rgb_ScaleDown(src.data(), 3, 3, untouched.data(), 2, 1));
    EXPECT_TRUE(AllEqual(untouched, 0xAB));
}

TEST(RgbScaleDown, FortyThousandPixelRowWithoutOverflow) {
    constexpr uint32_t w = 40000;
    Bytes src(static_cast<size_t>(w) * 2 * 3);
    for (uint32_t x = 0; x < w; ++x)
        for (int y = 0; y < 2; ++y)
            for (int c = 0; c < 3; ++c) src[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(x * 255 / (w - 1));
    Bytes dst(30000 * 2 * 3);
    ASSERT_EQ(0u, Rgb_ScaleDown(src.data(), 2, w, dst.data(), 2, 30000));
    EXPECT_EQ(0, dst[0]);
    EXPECT_GE(dst[(30000 - 1) * 3], 254);  // the integer step stops just short of the last pixel
    for (uint32_t x = 1; x < 30000; ++x) ASSERT_LE(dst[(x - 1) * 3], dst[x * 3]) << x;  // a ramp stays a ramp
}

TEST(ImageDumps, YuyvGreyAnd444) {
    CosTestDir dir;
    constexpr int w = 8, h = 4;
    std::vector<int16_t> yuyv(w / 2 * 4 * h);
    for (size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = static_cast<int16_t>(0x1200 + i * 5);  // low byte kept
    Yuv_DumpYuyvWords(yuyv.data(), dir.Sub("d.yuyv").c_str(), w, h);
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f rawvideo -pix_fmt yuyv422 -s 8x4 -i " + dir.Sub("d.yuyv") +
                            " -f rawvideo -pix_fmt yuv422p " + dir.Sub("y.raw"))
                     .status);
    const std::string y = CosReadFile(dir.Sub("y.raw"));
    ASSERT_EQ(static_cast<size_t>(w * h * 2), y.size());  // the Y plane first, as dumped
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(static_cast<uint8_t>((0x1200 + (i / 2 * 4 + (i % 2) * 2) * 5) & 0xFF),
                                              static_cast<uint8_t>(y[i])) << i;

    std::vector<int16_t> grey(w * h, 0x0150);
    Yuv_DumpGreyWords(grey.data(), dir.Sub("g.yuv").c_str(), w, h);
    const std::string g = CosReadFile(dir.Sub("g.yuv"));
    ASSERT_EQ(static_cast<size_t>(w * h * 3), g.size());
    EXPECT_EQ(std::string("\x50\x80\x80", 3), g.substr(0, 3));

    std::vector<int16_t> yuv(w * h * 3, 0x0101);
    Yuv_DumpYuv444Words(yuv.data(), dir.Sub("p.yuv").c_str(), w, h);
    EXPECT_EQ(std::string(w * h * 3, '\x01'), CosReadFile(dir.Sub("p.yuv")));

    Yuv_DumpGreyWords(grey.data(), dir.Sub("none.yuv").c_str(), w, 0);  // no height: no file
    EXPECT_NE(0, access(dir.Sub("none.yuv").c_str(), F_OK));
}

}  // namespace
