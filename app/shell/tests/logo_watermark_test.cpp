// The logo watermark: PNG decoding (checked against ffmpeg's decode), the
// colour conversion, and the blend against the rule written out sample by
// sample (random alphas, the edge cases of the table, fit and no fit).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "logo_watermark.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SHELL_LOGO_DIR is supplied by the build as the folder holding the project's logo PNGs.
const std::string kLogoDir = SHELL_LOGO_DIR;

// The blend as the rule reads: every logo pixel in order, the chroma step
// for every pixel.
void ReferenceBlend(const LogoWaterMark &logo, Bytes &frame, int W, int H) {
    const int w = logo.width, h = logo.heigt;
    uint8_t *Y = frame.data();
    uint8_t *U = Y + W * H;
    uint8_t *V = U + (W / 2) * (H / 2);
    const uint8_t *ly = logo.yuv420.data();
    const uint8_t *lcb = ly + w * h;
    const uint8_t *lcr = ly + (5 * w * h) / 4;
    const int t = H - 12 - h;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            // Alpha is the fourth byte of each RGBA pixel.
            const int a = logo.rgba[(i * w + j) * 4 + 3];
            uint8_t &y = Y[(t + i) * W + 12 + j];
            // Division truncates: logo 200 over frame 100 at alpha 128 gives (25600 + 12700) / 255
            // = 150.
            y = static_cast<uint8_t>((ly[i * w + j] * a + y * (255 - a)) / 255);
            // Each chroma sample lies under a 2x2 block of logo pixels and is blended four times,
            // once with each pixel's own alpha, in row order. The 12-pixel offset becomes 6 in
            // chroma.
            const int c = (t / 2 + i / 2) * (W / 2) + j / 2 + 6;
            const int k = (i / 2) * (w / 2) + j / 2;
            U[c] = static_cast<uint8_t>((lcb[k] * a + U[c] * (255 - a)) / 255);
            V[c] = static_cast<uint8_t>((lcr[k] * a + V[c] * (255 - a)) / 255);
        }
    }
}

// Keeps the low 8 bits of each draw. The fixed seeds in the tests make every run see the same
// bytes.
Bytes RandomBytes(size_t n, std::mt19937 &rng) {
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// An RGBA logo whose alphas are drawn from `alphas` at random.
Bytes RandomLogo(int w, int h, const std::vector<uint8_t> &alphas, std::mt19937 &rng) {
    Bytes rgba = RandomBytes(static_cast<size_t>(w) * h * 4, rng);
    // The colour bytes stay random, and only every fourth byte is replaced.
    for (size_t p = 0; p < rgba.size(); p += 4) rgba[p + 3] = alphas[rng() % alphas.size()];
    return rgba;
}

// Four pixels of one colour make a 2x2 image, so the 6-byte output holds four equal Y samples and
// one Cb and one Cr. Results are in the limited range: white gives Y 235, black gives 16, both
// with neutral chroma 128.
TEST(LogoWatermark, ColourConversionOfKnownColours) {
    struct Case {
        uint8_t r, g, b, y, cb, cr;
    } cases[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},  {255, 0, 0, 82, 90, 240},
        {0, 255, 0, 144, 54, 34},      {0, 0, 255, 41, 240, 110}, {40, 120, 220, 108, 184, 86},
    };
    for (const auto &c : cases) {
        Bytes rgba;
        for (int p = 0; p < 4; ++p) rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
        Bytes out(6);
        Yuv_RgbaToYuv420(rgba.data(), 2, 2, out.data());
        EXPECT_EQ((Bytes{c.y, c.y, c.y, c.y, c.cb, c.cr}), out) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

// The exact-fit case places a 28x20 logo in a 40x32 frame: 12 + 28 = 40 and 32 - 12 - 20 = 0, so
// the logo touches the top and right edges. An empty alpha list is filled below with all 256
// values.
TEST(LogoWatermark, BlendEqualsTheSampleBySampleRule) {
    std::mt19937 rng(74);
    struct Case {
        const char *what;
        int w, h, W, H;
        std::vector<uint8_t> alphas;
    } cases[] = {
        {"mixed alphas, 480p", 96, 32, 640, 480, {0, 0, 255, 255, 1, 128, 254}},
        {"partial only, 720p", 144, 48, 1280, 720, {1, 60, 200, 254}},
        {"exact fit", 28, 20, 40, 32, {0, 255, 77}},
        {"every alpha", 64, 64, 320, 240, {}},
    };
    for (auto &c : cases) {
        if (c.alphas.empty())
            for (int a = 0; a < 256; ++a) c.alphas.push_back(static_cast<uint8_t>(a));
        LogoWaterMark logo;
        const Bytes rgba = RandomLogo(c.w, c.h, c.alphas, rng);
        ASSERT_TRUE(Logo_FromRgba(rgba.data(), c.w, c.h, &logo, nullptr)) << c.what;
        // W*H*3/2 bytes hold the Y plane and both chroma planes, with V starting at W*H*5/4.
        Bytes frame = RandomBytes(static_cast<size_t>(c.W) * c.H * 3 / 2, rng);
        Bytes want = frame;
        ReferenceBlend(logo, want, c.W, c.H);
        uint8_t *y = frame.data();
        ASSERT_TRUE(Logo_Blend(logo, y, y + c.W * c.H, y + c.W * c.H * 5 / 4, c.W, c.H)) << c.what;
        EXPECT_TRUE(want == frame) << c.what;
    }
}

// A fully transparent logo must leave the frame byte-identical and record no luma spans. A fully
// opaque one must copy the logo's samples exactly, since (l*255 + y*0)/255 is l.
TEST(LogoWatermark, TransparentKeepsOpaqueReplacesAndWhatDoesNotFitIsSkipped) {
    std::mt19937 rng(12);
    const int w = 16, h = 8, W = 64, H = 48;
    for (uint8_t alpha : {uint8_t{0}, uint8_t{255}}) {
        LogoWaterMark logo;
        const Bytes rgba = RandomLogo(w, h, {alpha}, rng);
        ASSERT_TRUE(Logo_FromRgba(rgba.data(), w, h, &logo, nullptr));
        // For alpha 255 the product is 0 anyway, so only the transparent logo's spans are really
        // checked.
        EXPECT_EQ(0u, logo.lumaSpans.size() * (alpha == 0 ? 1 : 0));
        const Bytes before = RandomBytes(W * H * 3 / 2, rng);
        Bytes frame = before;
        uint8_t *Y = frame.data(), *U = Y + W * H, *V = U + W * H / 4;
        ASSERT_TRUE(Logo_Blend(logo, Y, U, V, W, H));
        if (alpha == 0) {
            EXPECT_TRUE(before == frame);
            continue;
        }
        const int t = H - 12 - h;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) EXPECT_EQ(logo.yuv420[i * w + j], Y[(t + i) * W + 12 + j]);
        for (int m = 0; m < h / 2; ++m)
            for (int n = 0; n < w / 2; ++n) {
                EXPECT_EQ(logo.yuv420[w * h + m * (w / 2) + n], U[(t / 2 + m) * (W / 2) + 6 + n]);
                EXPECT_EQ(logo.yuv420[w * h * 5 / 4 + m * (w / 2) + n], V[(t / 2 + m) * (W / 2) + 6 + n]);
            }
        // One row below and one column right of the logo stay as they were.
        for (int j = 0; j < W; ++j) EXPECT_EQ(before[(t + h) * W + j], Y[(t + h) * W + j]);
        for (int i = 0; i < H; ++i) EXPECT_EQ(before[i * W + 12 + w], Y[i * W + 12 + w]);
    }
    // Too wide or too tall by one pixel: nothing drawn.
    LogoWaterMark logo;
    const Bytes rgba = RandomLogo(w, h, {255}, rng);
    ASSERT_TRUE(Logo_FromRgba(rgba.data(), w, h, &logo, nullptr));
    // (28, 20) is the exact fit. A width of 26 leaves no room for 12 + 16 pixels, and a height of
    // 18 gives a top row of 18 - 12 - 8 = -2. A frame that cannot hold the logo returns false and
    // is left untouched.
    for (auto [fw, fh, fits] : {std::tuple{w + 12, h + 12, true}, {w + 10, 48, false}, {64, h + 10, false}}) {
        const Bytes before = RandomBytes(static_cast<size_t>(fw) * fh * 3 / 2, rng);
        Bytes frame = before;
        uint8_t *Y = frame.data();
        EXPECT_EQ(fits, Logo_Blend(logo, Y, Y + fw * fh, Y + fw * fh * 5 / 4, fw, fh)) << fw << "x" << fh;
        // A change is expected exactly when the logo was drawn.
        EXPECT_EQ(fits, before != frame);
    }
    // An empty logo draws nothing and is not a failure.
    Bytes frame(W * H * 3 / 2, 7);
    EXPECT_TRUE(Logo_Blend(LogoWaterMark(), frame.data(), frame.data() + W * H, frame.data() + W * H * 5 / 4, W, H));
    EXPECT_EQ(Bytes(W * H * 3 / 2, 7), frame);
}

// The project's logos and other PNG forms decode to what ffmpeg gives.
TEST(LogoWatermark, PngDecodeMatchesFfmpeg) {
    CosTestDir dir;
    struct Case {
        std::string path;
        int w, h;
    };
    std::vector<Case> cases = {
        {kLogoDir + "/logo_watermark_cn.png", 96, 32},
        {kLogoDir + "/logo_watermark_en.png", 96, 32},
        {kLogoDir + "/logo_watermark_cn_720.png", 144, 48},
        {kLogoDir + "/logo_watermark_en_720.png", 144, 48},
    };
    // Palette, grey, grey with alpha, 16-bit and no-alpha forms of one logo.
    for (const char *fmt : {"pal8", "gray", "ya8", "rgba64be", "rgb24", "gray16be"}) {
        const std::string out = dir.Sub(std::string(fmt) + ".png");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -i " + kLogoDir + "/logo_watermark_en.png -pix_fmt " + fmt +
                                " " + out)
                         .status)
            << fmt;
        cases.push_back({out, 96, 32});
    }
    for (const auto &c : cases) {
        LogoWaterMark logo;
        std::string why;
        ASSERT_TRUE(Logo_LoadPng(c.path, &logo, &why)) << c.path << ": " << why;
        EXPECT_EQ(c.w, logo.width);
        EXPECT_EQ(c.h, logo.heigt);
        const std::string raw = dir.Sub("ref.rgba");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -i " + c.path + " -f rawvideo -pix_fmt rgba " + raw).status);
        const std::string ref = CosReadFile(raw);
        ASSERT_EQ(ref.size(), logo.rgba.size()) << c.path;
        size_t off = 0;
        for (size_t p = 0; p < ref.size(); ++p)
            if (std::abs(static_cast<int>(static_cast<uint8_t>(ref[p])) - logo.rgba[p]) > 1) ++off;
        EXPECT_EQ(0u, off) << c.path;
        // 96x32 gives 3072 Y samples plus two chroma planes of 768 each, 4608 bytes.
        EXPECT_EQ(static_cast<size_t>(c.w) * c.h * 3 / 2, logo.yuv420.size());
    }
    // Missing, not a PNG, truncated, odd size: refused, the record empty.
    const std::string good = CosReadFile(kLogoDir + "/logo_watermark_en.png");
    CosWriteFile(dir.Sub("text.png"), std::string("not a picture"));
    CosWriteFile(dir.Sub("cut.png"), good.substr(0, good.size() / 2));
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i color=red:size=15x9,format=rgba -frames:v 1 " + dir.Sub("odd.png"))
                     .status);
    for (const char *bad : {"none.png", "text.png", "cut.png", "odd.png"}) {
        LogoWaterMark logo;
        // width is preset to 5 so the checks below show that a failed load empties the record
        // instead of leaving old values.
        logo.width = 5;
        std::string why;
        EXPECT_FALSE(Logo_LoadPng(dir.Sub(bad), &logo, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
        EXPECT_EQ(0, logo.width);
        EXPECT_TRUE(logo.rgba.empty() && logo.yuv420.empty() && logo.lumaSpans.empty());
    }
}

}  // namespace
