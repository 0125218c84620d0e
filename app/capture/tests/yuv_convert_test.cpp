// Pixel-format conversion: the packed 4:2:2 routines against libyuv (luma
// byte-equal, chroma lower by exactly the rounding bit where the two rows'
// sum is odd) and against ffmpeg's own conversion of real clips; the other
// routines by the values they must give; every entry's refusals.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>

#include "capture_test_util.h"
#include "cos_test_dir.h"
#include "cos_types.h"
#include "yuv_convert.h"

namespace {

struct PackedCase {
    const char *name;
    uint32_t (*fn)(const uint8_t *, uint8_t *, uint32_t, uint32_t);
    int y0, cb, y1, cr;  // byte positions in a group
};
const PackedCase kPacked[] = {{"YUYV", Yuv_Yuy2ToI420, 0, 1, 2, 3},
                              {"YVYU", Yuv_YvyuToI420, 0, 3, 2, 1},
                              {"UYVY", Yuv_UyvyToI420, 1, 0, 3, 2}};

// The chroma rule: two rows of a pair with chroma a and b give (a + b) >> 1.
TEST(YuvPacked, ChromaIsTheRowPairMeanRoundedDown) {
    const uint8_t pairs[][2] = {{10, 13}, {10, 10}, {255, 0}};
    const uint8_t want[] = {11, 10, 127};
    for (const auto &c : kPacked) {
        SCOPED_TRACE(c.name);
        // 6x2: three groups a row; Cr of each group carries the pair swapped.
        const uint32_t w = 6, h = 2;
        Bytes src(w * h * 2);
        for (uint32_t row = 0; row < h; ++row) {
            for (uint32_t g = 0; g < 3; ++g) {
                uint8_t *p = &src[row * w * 2 + g * 4];
                p[c.y0] = static_cast<uint8_t>(row * 100 + g * 2);
                p[c.y1] = static_cast<uint8_t>(row * 100 + g * 2 + 1);
                p[c.cb] = pairs[g][row];
                p[c.cr] = pairs[g][1 - row];
            }
        }
        Bytes dst(w * h * 3 / 2, 0xEE);
        ASSERT_EQ(COS_OK, c.fn(src.data(), dst.data(), w, h));
        for (uint32_t i = 0; i < w; ++i) {
            EXPECT_EQ(i, dst[i]);
            EXPECT_EQ(100 + i, dst[w + i]);
        }
        for (uint32_t g = 0; g < 3; ++g) {
            EXPECT_EQ(want[g], dst[w * h + g]) << "Cb " << g;
            EXPECT_EQ(want[g], dst[w * h + 3 + g]) << "Cr " << g;
        }
    }
}

// libyuv rounds the row-pair mean up; we round it down. Luma must match
// exactly, chroma must be libyuv's minus ((a + b) & 1).
void ExpectLibyuvRelation(const uint8_t *yuy2, const uint8_t *ours, uint32_t w, uint32_t h) {
    Bytes ref(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t *ry = ref.data();
    uint8_t *ru = ry + static_cast<size_t>(w) * h;
    uint8_t *rv = ru + static_cast<size_t>(w / 2) * (h / 2);
    ASSERT_EQ(0, libyuv::YUY2ToI420(yuy2, static_cast<int>(w * 2), ry, static_cast<int>(w), ru,
                                    static_cast<int>(w / 2), rv, static_cast<int>(w / 2), static_cast<int>(w),
                                    static_cast<int>(h)));
    ASSERT_EQ(0, memcmp(ref.data(), ours, static_cast<size_t>(w) * h)) << "luma differs from libyuv";
    size_t mismatches = 0;
    for (uint32_t j = 0; j < h / 2; ++j) {
        for (uint32_t g = 0; g < w / 2; ++g) {
            const uint8_t *a = yuy2 + static_cast<size_t>(2 * j) * w * 2 + g * 4;
            const uint8_t *b = a + w * 2;
            const size_t k = static_cast<size_t>(j) * (w / 2) + g;
            const size_t q = static_cast<size_t>(w) * h / 4;
            const uint8_t *oc = ours + static_cast<size_t>(w) * h;
            if (oc[k] != ru[k] - ((a[1] + b[1]) & 1)) ++mismatches;
            if (oc[q + k] != rv[k] - ((a[3] + b[3]) & 1)) ++mismatches;
        }
    }
    EXPECT_EQ(0u, mismatches) << "chroma is not libyuv's minus the rounding bit";
}

// Random frames of widths that end the vector loops in every way.
TEST(YuvPacked, Yuy2MatchesLibyuvUpToTheRoundingBit) {
    const uint32_t sizes[][2] = {{2, 2}, {30, 4}, {64, 2}, {66, 6}, {98, 10}, {640, 480}, {1280, 720}};
    uint32_t seed = 1;
    for (const auto &s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        const uint32_t w = s[0], h = s[1];
        const Bytes src = RandomBytes(static_cast<size_t>(w) * h * 2, seed++);
        Bytes dst(static_cast<size_t>(w) * h * 3 / 2);
        ASSERT_EQ(COS_OK, Yuv_Yuy2ToI420(src.data(), dst.data(), w, h));
        ExpectLibyuvRelation(src.data(), dst.data(), w, h);
        // The three-plane form gives the same planes.
        Bytes y(static_cast<size_t>(w) * h), cb(static_cast<size_t>(w) * h / 4), cr(cb.size());
        ASSERT_EQ(COS_OK, Yuv_Yuy2ToI420Planes(src.data(), y.data(), cb.data(), cr.data(), w, h));
        Bytes joined = y;
        joined.insert(joined.end(), cb.begin(), cb.end());
        joined.insert(joined.end(), cr.begin(), cr.end());
        EXPECT_EQ(dst, joined);
    }
}

// The other byte orders are the same conversion on reordered bytes.
TEST(YuvPacked, OtherOrdersEqualYuy2OfTheReorderedFrame) {
    const uint32_t w = 98, h = 6;
    const Bytes yuyv = RandomBytes(static_cast<size_t>(w) * h * 2, 7);
    Bytes want(static_cast<size_t>(w) * h * 3 / 2);
    ASSERT_EQ(COS_OK, Yuv_Yuy2ToI420(yuyv.data(), want.data(), w, h));
    for (const auto &c : kPacked) {
        SCOPED_TRACE(c.name);
        Bytes src(yuyv.size());
        for (size_t g = 0; g < src.size(); g += 4) {
            src[g + c.y0] = yuyv[g], src[g + c.cb] = yuyv[g + 1], src[g + c.y1] = yuyv[g + 2], src[g + c.cr] = yuyv[g + 3];
        }
        Bytes dst(want.size());
        ASSERT_EQ(COS_OK, c.fn(src.data(), dst.data(), w, h));
        EXPECT_EQ(want, dst);
    }
}

// Real clips from ffmpeg through capture_tool: libyuv's relation holds, and
// the result is as good as ffmpeg's own conversion of the same clip.
TEST(YuvPacked, FfmpegClipsThroughTheTool) {
    CosTestDir dir;
    const uint32_t sizes[][2] = {{1280, 720}, {640, 480}};
    for (const auto &s : sizes) {
        const uint32_t w = s[0], h = s[1];
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(size);
        const std::string clip = dir.Sub(size + ".yuyv"), ours = dir.Sub(size + ".i420");
        ASSERT_EQ(0, CosRunTool("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                                ":rate=10 -frames:v 3 -pix_fmt yuyv422 -f rawvideo " + clip)
                         .status);
        ASSERT_EQ(0, CosRunTool(std::string(CAPTURE_TOOL_PATH) + " yuyv2i420 " + std::to_string(w) + " " +
                                std::to_string(h) + " " + clip + " " + ours)
                         .status);
        const Bytes in = CosReadFile<Bytes>(clip);
        const Bytes out = CosReadFile<Bytes>(ours);
        const size_t fin = static_cast<size_t>(w) * h * 2, fout = static_cast<size_t>(w) * h * 3 / 2;
        ASSERT_EQ(3 * fin, in.size());
        ASSERT_EQ(3 * fout, out.size());
        for (int f = 0; f < 3; ++f) ExpectLibyuvRelation(in.data() + f * fin, out.data() + f * fout, w, h);

        const CosToolResult psnr = CosRunTool(
            "ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s " + size + " -i " + ours +
                " -f rawvideo -pix_fmt yuyv422 -s " + size + " -i " + clip +
                " -lavfi '[1:v]format=yuv420p[ref];[0:v][ref]psnr' -f null - 2>&1 | grep -o 'average:[0-9.inf]*'",
            {});
        ASSERT_EQ(0, psnr.status) << psnr.out;
        const std::string v = psnr.out.substr(psnr.out.find(':') + 1);
        EXPECT_TRUE(v == "inf" || std::stod(v) >= 45.0) << psnr.out;
    }
}

// The tool refuses what the routines refuse and leaves no output behind.
TEST(YuvPacked, ToolRefusalsLeaveNoOutput) {
    CosTestDir dir;
    CosWriteFile(dir.Sub("in.raw"), Bytes(7 * 4 * 2 * 2, 0x80));  // two 7x4 YUYV frames, or one 14x4
    CosWriteFile(dir.Sub("i420"), Bytes(14 * 4 * 3 / 2, 0x80));     // one 14x4 I420 frame
    const std::string tool = CAPTURE_TOOL_PATH;
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"yuyv2i420 7 4 " + dir.Sub("in.raw") + " " + dir.Sub("out"), 1},        // odd width
        {"yuyv2i420 16 4 " + dir.Sub("in.raw") + " " + dir.Sub("out"), 2},       // not whole frames
        {"yuyv2i420 16 4 " + dir.Sub("missing") + " " + dir.Sub("out"), 2},      // no input
        {"jpeg 8 14 4 80 " + dir.Sub("in.raw") + " " + dir.Sub("out"), 2},       // wrong length for I420
        {"jpeg 3 14 4 80 " + dir.Sub("in.raw") + " " + dir.Sub("out"), 2},       // no such layout
        {"jpeg 4 14 4 80 " + dir.Sub("in.raw") + " " + dir.Sub("out") + " short", 1},  // short tag
        {"snap full 800 600 " + dir.Sub("in.raw") + " " + dir.Sub("out"), 2},    // not one 800x600 frame
        {"snap full 14 4 " + dir.Sub("i420") + " " + dir.Sub("out"), 1},        // no set for 14x4
        {"frobnicate", 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.status, CosRunTool(tool + " " + c.args + " 2>/dev/null").status) << c.args;
        EXPECT_TRUE(CosReadFile(dir.Sub("out")).empty()) << c.args;
    }
    // The same input as one 14x4 frame converts.
    ASSERT_EQ(0, CosRunTool(tool + " yuyv2i420 14 4 " + dir.Sub("in.raw") + " " + dir.Sub("out")).status);
    EXPECT_EQ(Bytes(14 * 4 * 3 / 2, 0x80), CosReadFile<Bytes>(dir.Sub("out")));
}

TEST(YuvPacked, Yuv444ToI420AveragesEachBlock) {
    // 2x2 pixels: Y 1..4, Cb 10, 11, 12, 14 (sum 47 -> 11), Cr 200 x 4.
    const Bytes src = {1, 10, 200, 2, 11, 200, 3, 12, 200, 4, 14, 200};
    Bytes dst(6);
    ASSERT_EQ(COS_OK, Yuv_Yuv444ToI420(src.data(), dst.data(), 2, 2));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 11, 200}), dst);
}

// White, black and red with the BT.601 studio-range coefficients.
struct RgbCase {
    uint8_t r, g, b, y, cb, cr;
};
const RgbCase kColours[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 0, 0, 82, 90, 240}};

TEST(YuvRgb, FourRoutinesGiveStudioRangeBottomUpCrFirst) {
    // 1x2 frames: the top row is the colour, the bottom row black; the
    // output is bottom-up, so the colour lands in the last row.
    for (const auto &c : kColours) {
        for (uint32_t variant : {YUV_RGB_VARIANT_RGB, 0u}) {
            SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + " variant " +
                         std::to_string(variant));
            const bool rgb = variant == YUV_RGB_VARIANT_RGB;
            const Bytes s24 = rgb ? Bytes{c.r, c.g, c.b, 0, 0, 0} : Bytes{c.b, c.g, c.r, 0, 0, 0};
            const Bytes s32 = rgb ? Bytes{9, c.r, c.g, c.b, 9, 0, 0, 0} : Bytes{c.b, c.g, c.r, 9, 0, 0, 0, 9};
            const Bytes s32a = rgb ? Bytes{c.r, c.g, c.b, 255, 0, 0, 0, 255} : Bytes{c.b, c.g, c.r, 255, 0, 0, 0, 255};
            Bytes planes(6), packed(6);
            ASSERT_EQ(COS_OK, Yuv_Rgb24ToYuv444Planes(s24.data(), planes.data(), 1, 2, variant));
            EXPECT_EQ((Bytes{16, c.y, 128, c.cr, 128, c.cb}), planes);
            ASSERT_EQ(COS_OK, Yuv_Rgb32ToYuv444Planes(s32.data(), planes.data(), 1, 2, variant));
            EXPECT_EQ((Bytes{16, c.y, 128, c.cr, 128, c.cb}), planes);
            ASSERT_EQ(COS_OK, Yuv_Rgb24ToYuv444(s24.data(), packed.data(), 1, 2, variant));
            EXPECT_EQ((Bytes{16, 128, 128, c.y, c.cr, c.cb}), packed);
            for (bool blend : {false, true}) {
                ASSERT_EQ(COS_OK, Yuv_Rgba32ToYuv444(s32a.data(), packed.data(), 1, 2, variant, blend));
                EXPECT_EQ((Bytes{16, 128, 128, c.y, c.cr, c.cb}), packed) << "alpha 255 blend " << blend;
            }
        }
    }
}

TEST(YuvRgb, BlendLaysTransparentPixelsOverWhite) {
    const Bytes red0 = {255, 0, 0, 0};       // R G B A, alpha 0
    const Bytes half = {0, 0, 0, 128};       // black at alpha 128 -> 127 grey
    Bytes out(3);
    ASSERT_EQ(COS_OK, Yuv_Rgba32ToYuv444(red0.data(), out.data(), 1, 1, YUV_RGB_VARIANT_RGB, true));
    EXPECT_EQ((Bytes{235, 128, 128}), out);
    ASSERT_EQ(COS_OK, Yuv_Rgba32ToYuv444(red0.data(), out.data(), 1, 1, YUV_RGB_VARIANT_RGB, false));
    EXPECT_EQ((Bytes{82, 240, 90}), out);
    ASSERT_EQ(COS_OK, Yuv_Rgba32ToYuv444(half.data(), out.data(), 1, 1, YUV_RGB_VARIANT_RGB, true));
    // (0 * 128 + 255 * 127) / 255 = 127 per colour.
    EXPECT_EQ(((66 * 127 + 129 * 127 + 25 * 127 + 128) >> 8) + 16, out[0]);
}

TEST(YuvRgb, PlanesToYuv444InPlaceStaysInsideTheFrame) {
    // Exactly three planes: AddressSanitizer catches any byte past them.
    for (uint32_t variant : {YUV_RGB_PLANES_VARIANT_R_FIRST, 12u}) {
        const bool rFirst = variant == YUV_RGB_PLANES_VARIANT_R_FIRST;
        // Two pixels: red, white.
        std::vector<uint8_t> f = rFirst ? Bytes{255, 255, 0, 255, 0, 255} : Bytes{0, 255, 0, 255, 255, 255};
        ASSERT_EQ(COS_OK, Yuv_RgbPlanesToYuv444(f.data(), 2, 1, variant));
        EXPECT_EQ((Bytes{82, 235, 90, 128, 240, 128}), f) << "variant " << variant;
    }
}

TEST(YuvScale, HalfScaleMeansEveryBlockAndWorksInPlace) {
    // One 4x4 frame: the top-left luma block 1, 2 / 3, 4 gives (10 >> 2) = 2.
    Bytes f(4 * 4 * 3 / 2, 0);
    f[0] = 1, f[1] = 2, f[4] = 3, f[5] = 4;
    f[16] = 10, f[17] = 11, f[18] = 12, f[19] = 14;  // Cb 2x2 -> 11
    f[20] = 200, f[21] = 201, f[22] = 202, f[23] = 203;  // Cr -> 201
    Bytes half(6);
    ASSERT_EQ(COS_OK, Yuv_I420HalfScale(f.data(), half.data(), 4, 4));
    EXPECT_EQ((Bytes{2, 0, 0, 0, 11, 201}), half);

    // 640x480: a 320x240 frame of 115,200 bytes; in place equals a separate buffer.
    const uint32_t w = 640, h = 480;
    Bytes src = RandomBytes(static_cast<size_t>(w) * h * 3 / 2, 11);
    Bytes out(static_cast<size_t>(w / 2) * (h / 2) * 3 / 2);
    ASSERT_EQ(115200u, out.size());
    ASSERT_EQ(COS_OK, Yuv_I420HalfScale(src.data(), out.data(), w, h));
    // Every sample against the definition: Y, then the two chroma planes.
    Bytes want;
    struct Plane {
        size_t off;
        uint32_t pw, ph;
    };
    for (const Plane &p : {Plane{0, w, h}, Plane{static_cast<size_t>(w) * h, w / 2, h / 2},
                           Plane{static_cast<size_t>(w) * h * 5 / 4, w / 2, h / 2}}) {
        for (uint32_t j = 0; j < p.ph / 2; ++j)
            for (uint32_t i = 0; i < p.pw / 2; ++i) {
                const uint8_t *s = &src[p.off + (2 * j) * p.pw + 2 * i];
                want.push_back(static_cast<uint8_t>((s[0] + s[1] + s[p.pw] + s[p.pw + 1]) >> 2));
            }
    }
    EXPECT_EQ(want, out);
    ASSERT_EQ(COS_OK, Yuv_I420HalfScale(src.data(), src.data(), w, h));
    EXPECT_EQ(0, memcmp(out.data(), src.data(), out.size()));
}

TEST(YuvScale, Yuv444PlanesTo420InPlace) {
    // 2x2: Y 1..4, first chroma plane 10, 11, 12, 14, second 200 x 4.
    Bytes f = {1, 2, 3, 4, 10, 11, 12, 14, 200, 200, 200, 200};
    ASSERT_EQ(COS_OK, Yuv_Yuv444PlanesTo420(f.data(), 2, 2));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 11, 200}), Bytes(f.begin(), f.begin() + 6));
}

TEST(YuvCrop, PlanesAndRgbRectangles) {
    // Three 4x3 planes (stride 4) of values plane*100 + row*10 + column.
    Bytes planes(3 * 12);
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) planes[p * 12 + r * 4 + c] = static_cast<uint8_t>(p * 100 + r * 10 + c);
    Bytes out(3 * 4);
    ASSERT_EQ(COS_OK, Yuv_CropPlanes(planes.data(), 3, 4, out.data(), 2, 2, 1, 1));
    EXPECT_EQ((Bytes{11, 12, 21, 22, 111, 112, 121, 122, 211, 212, 221, 222}), out);

    Bytes rgb(4 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
    Bytes crop(2 * 3 * 2);
    ASSERT_EQ(COS_OK, Yuv_CropRgb24(rgb.data(), 3, 4, crop.data(), 2, 2, 2, 1));
    // Start (1 * 4 + 2) * 3 = 18, rows of 6 bytes, step 12.
    EXPECT_EQ((Bytes{18, 19, 20, 21, 22, 23, 30, 31, 32, 33, 34, 35}), crop);
}

TEST(YuvDispatch, ByFourcc) {
    const uint32_t w = 4, h = 2;
    Bytes i420 = RandomBytes(w * h * 3 / 2, 3);
    Bytes dst(w * h * 3, 0);
    EXPECT_EQ(i420.data(), Yuv_ConvertToI420(w, h, EN_YUV_FOURCC_I420, i420.data(), dst.data()));
    EXPECT_EQ(i420.data(), Yuv_ConvertToI420(w, h, EN_YUV_FOURCC_IYUV, i420.data(), nullptr));
    EXPECT_EQ(dst.data(), Yuv_ConvertToI420Copy(w, h, EN_YUV_FOURCC_I420, i420.data(), dst.data()));
    EXPECT_EQ(0, memcmp(i420.data(), dst.data(), i420.size()));
    EXPECT_EQ(nullptr, Yuv_ConvertToI420(w, h, EN_YUV_FOURCC_I420, nullptr, dst.data()));
    EXPECT_EQ(nullptr, Yuv_ConvertToI420Copy(w, h, YuvFourcc('N', 'V', '1', '2'), i420.data(), dst.data()));

    // YV12 (Cr plane first) comes out in I420 order.
    Bytes yv12(i420.begin(), i420.begin() + 8);
    yv12.insert(yv12.end(), i420.begin() + 10, i420.end());
    yv12.insert(yv12.end(), i420.begin() + 8, i420.begin() + 10);
    EXPECT_EQ(dst.data(), Yuv_ConvertToI420(w, h, EN_YUV_FOURCC_YV12, yv12.data(), dst.data()));
    EXPECT_EQ(0, memcmp(i420.data(), dst.data(), i420.size()));

    const Bytes yuy2 = RandomBytes(w * h * 2, 4);
    Bytes direct(w * h * 3 / 2);
    ASSERT_EQ(COS_OK, Yuv_Yuy2ToI420(yuy2.data(), direct.data(), w, h));
    Bytes copy = yuy2;
    for (uint32_t code : {EN_YUV_FOURCC_YUY2, EN_YUV_FOURCC_YUYV}) {
        EXPECT_EQ(dst.data(), Yuv_ConvertToI420(w, h, code, copy.data(), dst.data()));
        EXPECT_EQ(0, memcmp(direct.data(), dst.data(), direct.size()));
    }

    // Red RGB2 and RGB3 frames: I420 with Cb (90) before Cr (240).
    Bytes rgb2, rgb3;
    for (uint32_t i = 0; i < w * h; ++i) {
        rgb2.insert(rgb2.end(), {255, 0, 0});
        rgb3.insert(rgb3.end(), {0, 255, 0, 0});
    }
    for (auto *src : {&rgb2, &rgb3}) {
        const uint32_t code = src == &rgb2 ? EN_YUV_FOURCC_RGB2 : EN_YUV_FOURCC_RGB3;
        ASSERT_EQ(dst.data(), Yuv_ConvertToI420(w, h, code, src->data(), dst.data()));
        EXPECT_EQ((Bytes{82, 82, 82, 82, 82, 82, 82, 82, 90, 90, 240, 240}), Bytes(dst.begin(), dst.begin() + 12));
    }
}

TEST(YuvRefusals, BadSizesAndRectanglesWriteNothing) {
    Bytes src(64 * 64 * 4, 1), dst(64 * 64 * 4, 0);
    const Bytes clean = dst;
    struct Case {
        const char *what;
        uint32_t got;
    };
    const Case cases[] = {
        {"odd width", Yuv_Yuy2ToI420(src.data(), dst.data(), 7, 4)},
        {"odd height", Yuv_UyvyToI420(src.data(), dst.data(), 8, 5)},
        {"zero width", Yuv_YvyuToI420(src.data(), dst.data(), 0, 4)},
        {"zero height", Yuv_Yuy2ToI420Planes(src.data(), dst.data(), dst.data(), dst.data(), 8, 0)},
        {"null source", Yuv_Yuy2ToI420(nullptr, dst.data(), 8, 4)},
        {"null plane", Yuv_Yuy2ToI420Planes(src.data(), dst.data(), nullptr, dst.data(), 8, 4)},
        {"444 odd", Yuv_Yuv444ToI420(src.data(), dst.data(), 3, 4)},
        {"half scale not 4-aligned", Yuv_I420HalfScale(src.data(), dst.data(), 6, 4)},
        {"444 planes odd", Yuv_Yuv444PlanesTo420(dst.data(), 4, 3)},
        {"copy odd", Yuv_I420PlanesCopy(src.data(), dst.data(), 4, 1)},
        {"rgb zero", Yuv_Rgb24ToYuv444(src.data(), dst.data(), 0, 1, 6)},
        {"rgb planes null", Yuv_RgbPlanesToYuv444(nullptr, 2, 2, 11)},
        {"crop past the stride", Yuv_CropPlanes(src.data(), 8, 8, dst.data(), 2, 4, 5, 0)},
        {"crop past the height", Yuv_CropPlanes(src.data(), 8, 8, dst.data(), 4, 4, 0, 5)},
        {"crop empty", Yuv_CropPlanes(src.data(), 8, 8, dst.data(), 0, 4, 0, 0)},
        {"rgb crop past the width", Yuv_CropRgb24(src.data(), 8, 8, dst.data(), 2, 9, 0, 0)},
        {"rgb crop past the height", Yuv_CropRgb24(src.data(), 8, 8, dst.data(), 9, 2, 0, 0)},
    };
    for (const auto &c : cases) EXPECT_EQ(COS_ERR_PARAM, c.got) << c.what;
    EXPECT_EQ(clean, dst);
    EXPECT_EQ(nullptr, Yuv_ConvertToI420(7, 4, EN_YUV_FOURCC_YUY2, src.data(), dst.data()));
    EXPECT_EQ(nullptr, Yuv_ConvertToI420(8, 4, EN_YUV_FOURCC_YUY2, src.data(), nullptr));

    uint64_t handle = 77;
    Yuv_ClearHandle(nullptr, &handle);
    EXPECT_EQ(0u, handle);
}

}  // namespace
