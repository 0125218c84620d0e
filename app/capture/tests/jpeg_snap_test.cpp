// The snapshot context: full, half and thumbnail pictures of both capture
// sizes through capture_tool, read back by djpeg against the source; the
// per-thread buffer reuse; the refused sizes and contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "capture_test_util.h"
#include "cos_test_dir.h"
#include "cos_types.h"
#include "jpeg_encoder.h"
#include "jpeg_snap.h"
#include "yuv_convert.h"

namespace {

// The source as the picture should show it: the frame halved `halvings` times.
Bytes Halved(Bytes f, uint32_t &w, uint32_t &h, int halvings) {
    // Halves in place, source and destination the same buffer, then trims to the new I420 size;
    // 1280x720 halved three times is 160x90.
    for (int i = 0; i < halvings; ++i) {
        EXPECT_EQ(COS_OK, Yuv_I420HalfScale(f.data(), f.data(), w, h));
        w /= 2, h /= 2;
        f.resize(static_cast<size_t>(w) * h * 3 / 2);
    }
    return f;
}

TEST(JpegSnap, BothSizesThroughTheToolDecodeAtTheirSizes) {
    CosTestDir dir;
    struct Case {
        uint32_t w, h;
        const char *kind;
        uint32_t outW, outH;
        int halvings;
    };
    // A thumbnail is 160 wide for both sizes: 640 halved twice, 1280 halved three times.
    const Case cases[] = {{640, 480, "full", 640, 480, 0},    {640, 480, "half", 320, 240, 1},
                          {640, 480, "thumb", 160, 120, 2},   {1280, 720, "full", 1280, 720, 0},
                          {1280, 720, "half", 640, 360, 1},   {1280, 720, "thumb", 160, 90, 3}};
    for (const auto &c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size + " " + c.kind);
        const std::string src = dir.Sub(size + ".i420"), jpg = dir.Sub("snap.jpg");
        // The ffmpeg test source is made once per size and reused while the file reads back
        // non-empty.
        if (CosReadFile(src).empty()) {
            ASSERT_EQ(0, CosRunTool("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                                    " -frames:v 1 -pix_fmt yuv420p -f rawvideo " + src)
                             .status);
        }
        // capture_tool is run as "snap kind width height source output".
        ASSERT_EQ(0, CosRunTool(std::string(CAPTURE_TOOL_PATH) + " snap " + c.kind + " " + std::to_string(c.w) + " " +
                                std::to_string(c.h) + " " + src + " " + jpg)
                         .status);
        const Bytes jpeg = CosReadFile<Bytes>(jpg);
        ASSERT_GT(jpeg.size(), 20u);
        // The snapshot APP0 matches the encoder's with the same tag.
        EXPECT_EQ(std::string("\xFF\xE0\x00\x10JFIF0823456789", 18), std::string(jpeg.begin() + 2, jpeg.begin() + 20));

        const Decoded d = DjpegDecode(jpg, dir.Sub("snap.ppm"));
        ASSERT_TRUE(d.ok) << d.messages;
        EXPECT_EQ(c.outW, d.width);
        EXPECT_EQ(c.outH, d.height);
        uint32_t w = c.w, h = c.h;
        // The expected picture is the source halved as often as the snapshot kind does.
        const Bytes shown = Halved(CosReadFile<Bytes>(src), w, h, c.halvings);
        const Bytes want = I420ToJfifRgb(shown.data(), w, h);
        ASSERT_EQ(want.size(), d.pixels.size());
        EXPECT_GE(Psnr(want.data(), d.pixels.data(), want.size()), 30.0);

        // Quality 80: DQT table 0 is 6 4 4 5 4 4 6 5 ... in the file (zigzag
        // order); djpeg lists it in natural order, first row 6 4 4 6 9 16 20 24.
        const size_t dqt = 2 + 18 + 24;
        // FF DB, length 0x43, id byte 0, then the first eight zigzag-ordered values.
        EXPECT_EQ((Bytes{0xFF, 0xDB, 0x00, 0x43, 0x00, 6, 4, 4, 5, 4, 4, 6, 5}),
                  Bytes(jpeg.begin() + dqt, jpeg.begin() + dqt + 13));
        // Two -verbose flags make djpeg list the tables on stderr, which is merged into the
        // output.
        const CosToolResult v = CosRunTool("djpeg -verbose -verbose -outfile /dev/null " + jpg + " 2>&1");
        const size_t at = v.out.find("Define Quantization Table 0");
        ASSERT_NE(std::string::npos, at) << v.out;
        // The values begin on the line after the table's heading.
        std::istringstream rows(v.out.substr(v.out.find('\n', at) + 1));
        int first[8] = {};
        for (int &x : first) rows >> x;
        EXPECT_EQ((std::vector<int>{6, 4, 4, 6, 9, 16, 20, 24}), std::vector<int>(first, first + 8));
    }
}

// A thread's returned picture is its set's buffer: the next snapshot of the
// same size reuses the address and replaces the bytes.
TEST(JpegSnap, SameSizeReusesTheThreadsBuffer) {
    stru_JPEG_SNAP_CTX *ctx = Jpeg_SnapCtxCreate();
    ASSERT_NE(nullptr, ctx);
    const Bytes a = SceneI420(640, 480, 1), b = SceneI420(640, 480, 7);
    uint8_t *p1 = nullptr, *p2 = nullptr;
    uint32_t l1 = 0, l2 = 0;
    ASSERT_EQ(COS_OK, Jpeg_SnapEncodeFull(ctx, a.data(), &l1, &p1, 640, 480));
    // Copied before the next call, which reuses the same buffer.
    const Bytes first(p1, p1 + l1);
    ASSERT_EQ(COS_OK, Jpeg_SnapEncodeFull(ctx, b.data(), &l2, &p2, 640, 480));
    EXPECT_EQ(p1, p2);
    EXPECT_NE(first, Bytes(p2, p2 + l2));
    // The second picture is exactly the encoder's picture of the second frame.
    Bytes in = b, direct(640 * 480 * 3 / 2);
    uint32_t len = 0;
    // Encoded directly with the snapshot quality and tag; the full snapshot must match it byte for
    // byte.
    ASSERT_EQ(COS_OK, Jpeg_EncodeImage(in.data(), direct.data(), static_cast<uint32_t>(direct.size()),
                                       JPEG_SNAP_QUALITY, EN_JPEG_FMT_I420, 640, 480, JPEG_SNAP_TAG, &len));
    EXPECT_EQ(Bytes(direct.begin(), direct.begin() + len), Bytes(p2, p2 + l2));
    // The other size has a buffer of its own.
    const Bytes c = SceneI420(1280, 720, 2);
    uint8_t *p3 = nullptr;
    uint32_t l3 = 0;
    // A 1280x720 thumbnail, whose buffer must be distinct and leave p2's bytes as they were.
    ASSERT_EQ(COS_OK, Jpeg_SnapEncodeThumb(ctx, c.data(), &l3, &p3, 1280, 720));
    EXPECT_NE(p1, p3);
    EXPECT_EQ(Bytes(direct.begin(), direct.begin() + len), Bytes(p2, p2 + l2));
    Jpeg_SnapCtxDestroy(ctx);
}

TEST(JpegSnap, RefusedSizesAndContexts) {
    stru_JPEG_SNAP_CTX *ctx = Jpeg_SnapCtxCreate();
    ASSERT_NE(nullptr, ctx);
    const Bytes frame = SceneI420(1280, 720, 0);
    // Sets are looked up by width: 640 gives 480 high, 1280 gives 720, and 800 gives none.
    const stru_JPEG_SNAP_SET *set = Jpeg_SnapCtxGetSet(ctx, 640);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(480, set->iHeight);
    EXPECT_EQ(720, Jpeg_SnapCtxGetSet(ctx, 1280)->iHeight);
    EXPECT_EQ(nullptr, Jpeg_SnapCtxGetSet(ctx, 800));

    // A non-null address, so a failing call that stored null or a buffer would show.
    uint8_t *jpeg = reinterpret_cast<uint8_t *>(&jpeg);  // a value a failure must leave alone
    uint8_t *const untouched = jpeg;
    uint32_t len = 4242;
    struct Case {
        const char *what;
        stru_JPEG_SNAP_CTX *ctx;
        uint32_t w, h;
    };
    // Zeroed, suitably aligned memory that never came from Jpeg_SnapCtxCreate.
    alignas(stru_JPEG_SNAP_SET) unsigned char foreign[256] = {};
    // Mixed widths and heights are refused, not just unknown widths.
    const Case cases[] = {{"800x600", ctx, 800, 600},
                          {"640 wide, 720 high", ctx, 640, 720},
                          {"1280 wide, 480 high", ctx, 1280, 480},
                          {"null context", nullptr, 640, 480},
                          {"foreign context", reinterpret_cast<stru_JPEG_SNAP_CTX *>(foreign), 640, 480}};
    for (const auto &c : cases) {
        for (auto *fn : {Jpeg_SnapEncodeFull, Jpeg_SnapEncodeHalf, Jpeg_SnapEncodeThumb}) {
            EXPECT_EQ(COS_ERR_PARAM, fn(c.ctx, frame.data(), &len, &jpeg, c.w, c.h)) << c.what;
        }
    }
    EXPECT_EQ(COS_ERR_PARAM, Jpeg_SnapEncodeFull(ctx, nullptr, &len, &jpeg, 640, 480));
    EXPECT_EQ(untouched, jpeg);
    EXPECT_EQ(4242u, len);

    // A snapshot after destroy fails; destroying twice is harmless.
    ASSERT_EQ(COS_OK, Jpeg_SnapEncodeHalf(ctx, frame.data(), &len, &jpeg, 1280, 720));
    Jpeg_SnapCtxDestroy(ctx);
    Jpeg_SnapCtxDestroy(ctx);
    // The successful call changed both, so the sentinels are restored.
    len = 4242, jpeg = untouched;
    for (auto *fn : {Jpeg_SnapEncodeFull, Jpeg_SnapEncodeHalf, Jpeg_SnapEncodeThumb}) {
        EXPECT_EQ(COS_ERR_PARAM, fn(ctx, frame.data(), &len, &jpeg, 1280, 720));
    }
    EXPECT_EQ(nullptr, Jpeg_SnapCtxGetSet(ctx, 1280));
    EXPECT_EQ(untouched, jpeg);
    EXPECT_EQ(4242u, len);
}

// The context table is bounded; a freed context can be opened again.
TEST(JpegSnap, ContextsRunOutAndComeBack) {
    std::vector<stru_JPEG_SNAP_CTX *> open;
    // Creates until the table is exhausted; the bound of 100 stops a table that never runs out.
    while (stru_JPEG_SNAP_CTX *c = Jpeg_SnapCtxCreate()) {
        open.push_back(c);
        ASSERT_LT(open.size(), 100u);
    }
    ASSERT_FALSE(open.empty());
    Jpeg_SnapCtxDestroy(open.back());
    stru_JPEG_SNAP_CTX *again = Jpeg_SnapCtxCreate();
    // The freed slot is handed out again at the same address.
    EXPECT_EQ(open.back(), again);
    open.back() = again;
    for (auto *c : open) Jpeg_SnapCtxDestroy(c);
}

}  // namespace
