// The window stand-in without a display: the preview conversion against
// the colour rule and the aspect fill, the headless window's state, log
// and code image, its dialogs, and the text tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "preview_convert.h"
#include "sys_log_capture.h"
#include "window.h"
#include "window_strings.h"

namespace {

uint32_t Ref(int y, int u, int v) {
    auto clamp = [](int x) { return static_cast<uint32_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
    const double r = 1.164 * (y - 16) + 1.596 * (v - 128);
    const double g = 1.164 * (y - 16) - 0.391 * (u - 128) - 0.813 * (v - 128);
    const double b = 1.164 * (y - 16) + 2.018 * (u - 128);
    return clamp(static_cast<int>(r + 0.5)) << 16 | clamp(static_cast<int>(g + 0.5)) << 8 |
           clamp(static_cast<int>(b + 0.5));
}

int Diff(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s : {0, 8, 16}) d = std::max(d, std::abs(static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255)));
    return d;
}

TEST(PreviewConvert, ColoursFollowTheLimitedRangeRule) {
    const int cases[][3] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110},
                            {126, 128, 128}, {0, 0, 0},       {255, 255, 255}};
    for (const auto &c : cases) {
        const uint8_t frame[8] = {static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[0]),
                                  static_cast<uint8_t>(c[2]), static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                                  static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[2])};
        uint32_t out[4] = {};
        ASSERT_TRUE(Window_YuyvToXrgbFill(frame, 4, 1, out, 2, 1, 2));
        EXPECT_LE(Diff(Ref(c[0], c[1], c[2]), out[0]), 2) << c[0] << "," << c[1] << "," << c[2];
        EXPECT_EQ(0u, out[0] >> 24);
    }
}

TEST(PreviewConvert, AspectFillCutsTheOverflowEvenly) {
    // 8x6 frame (4:3): the two left and two right columns bright, the rest
    // dark. Filled into 8x3 (8:3): every column of the 4:3 frame would be
    // squeezed; aspect fill keeps full width and cuts rows instead.
    auto frame = [](int w, int h, auto bright) {
        std::vector<uint8_t> f(static_cast<size_t>(w) * h * 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                f[(y * w + x) * 2] = bright(x, y) ? 235 : 16;
                f[(y * w + x) * 2 + 1] = 128;
            }
        return f;
    };
    // Wide source into a square: the columns at the sides are cut.
    const auto wide = frame(16, 4, [](int x, int) { return x < 4 || x >= 12; });
    std::vector<uint32_t> out(4 * 4, 0xdeadbeef);
    ASSERT_TRUE(Window_YuyvToXrgbFill(wide.data(), 16, 4, out.data(), 4, 4, 4));
    for (uint32_t px : out) EXPECT_EQ(Ref(16, 128, 128), px);
    // Tall source into a wide area: rows at the top and bottom are cut.
    const auto tall = frame(4, 16, [](int, int y) { return y < 4 || y >= 12; });
    out.assign(8 * 2, 0);
    ASSERT_TRUE(Window_YuyvToXrgbFill(tall.data(), 4, 16, out.data(), 8, 2, 8));
    for (uint32_t px : out) EXPECT_EQ(Ref(16, 128, 128), px);
    // A stride wider than the row leaves the padding alone.
    out.assign(3 * 6, 7);
    ASSERT_TRUE(Window_YuyvToXrgbFill(tall.data(), 4, 16, out.data(), 2, 3, 6));
    EXPECT_EQ(7u, out[2]);
    // Sizes it cannot take.
    uint32_t o[4];
    EXPECT_FALSE(Window_YuyvToXrgbFill(wide.data(), 15, 4, o, 2, 2, 2));  // odd width
    EXPECT_FALSE(Window_YuyvToXrgbFill(wide.data(), 16, 0, o, 2, 2, 2));
    EXPECT_FALSE(Window_YuyvToXrgbFill(wide.data(), 16, 4, o, 2, 2, 1));  // stride below width
    EXPECT_FALSE(Window_YuyvToXrgbFill(nullptr, 16, 4, o, 2, 2, 2));
}

TEST(PreviewConvert, EveryOutputPixelSamplesTheCentreOfItsCell) {
    // A varied frame; the halving (its own fast path) and an uneven scale
    // both take the source pixel at the centre of each output cell.
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {{16, 8, 8, 4}, {1280, 720, 640, 360}, {12, 8, 8, 4}, {640, 480, 640, 360}, {10, 6, 3, 2}};
    for (const auto &c : cases) {
        std::vector<uint8_t> f(static_cast<size_t>(c.sw) * c.sh * 2);
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i * 37 + i / 7) % 256);
        std::vector<uint32_t> out(static_cast<size_t>(c.dw) * c.dh);
        ASSERT_TRUE(Window_YuyvToXrgbFill(f.data(), c.sw, c.sh, out.data(), c.dw, c.dh, c.dw));
        int64_t cw = c.sw, ch = c.sh;
        if (int64_t{c.sw} * c.dh > int64_t{c.sh} * c.dw) cw = int64_t{c.sh} * c.dw / c.dh;
        else ch = int64_t{c.sw} * c.dh / c.dw;
        const int64_t x0 = (c.sw - cw) / 2, y0 = (c.sh - ch) / 2;
        for (int dy = 0; dy < c.dh; ++dy)
            for (int dx = 0; dx < c.dw; ++dx) {
                const int64_t sx = x0 + (2 * dx + 1) * cw / (2 * c.dw), sy = y0 + (2 * dy + 1) * ch / (2 * c.dh);
                const uint8_t *pair = &f[static_cast<size_t>(sy * c.sw + (sx & ~1)) * 2];
                const uint32_t want = Ref(pair[(sx & 1) * 2], pair[1], pair[3]);
                ASSERT_LE(Diff(want, out[static_cast<size_t>(dy) * c.dw + dx]), 2)
                    << c.sw << "x" << c.sh << " at " << dx << "," << dy;
            }
    }
}

WindowLayout Layout() {
    WindowLayout l;
    l.title = "Test";
    l.fields = {{"name", "Name", true, false}, {"pwd", "Password", true, true}, {"state", "", false, false}};
    l.buttons = {{"save", "Save"}};
    return l;
}

TEST(HeadlessWindow, KeepsStateLogsTextsAndWritesTheImage) {
    CosTestDir dir;
    SysLogCapture log;
    auto w = PlatformWindow::create(Layout(), {.forceHeadless = true, .imageDir = dir.Sub("conf")});
    ASSERT_TRUE(w->headless());
    w->show();
    w->setTitle("Test v1.0");
    w->setText("name", "Den");
    w->setText("pwd", "dummy-secret-1");
    w->setText("pwd", "dummy-secret-1");  // unchanged: not logged again
    w->setText("nothing", "x");
    EXPECT_EQ("Test v1.0", w->title());
    EXPECT_EQ("Den", w->text("name"));
    EXPECT_EQ("dummy-secret-1", w->text("pwd"));
    EXPECT_EQ("", w->text("nothing"));
    EXPECT_EQ(1u, log.Count("window: Name [Den]"));
    EXPECT_EQ(1u, log.Count("window: Password [***]"));
    EXPECT_EQ(1u, log.Count("title [Test v1.0]"));
    for (const auto &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("dummy-secret-1")) << l;

    int pressed = 0;
    w->onButton("save", [&] { ++pressed; });
    w->press("save");
    w->press("other");
    EXPECT_EQ(1, pressed);

    // A 3x2 image: written as an RGB PNG, owner-only.
    WindowImage img{3, 2, {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}};
    w->setImage(&img);
    const std::string png = dir.Sub("conf/pairing.png");
    struct stat st {};
    ASSERT_EQ(0, stat(png.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("3x2", CosRunTool("identify -format %wx%h " + png).out);
    EXPECT_EQ("0,255,0", CosRunTool("convert " + png +
                                    " -format '%[fx:int(255*p{0,1}.r)],%[fx:int(255*p{0,1}.g)],%[fx:int(255*p{0,1}.b)]' info:")
                             .out);
    ASSERT_TRUE(w->image().has_value());
    w->setImage(nullptr);
    EXPECT_NE(0, stat(png.c_str(), &st));
    EXPECT_FALSE(w->image().has_value());
}

TEST(HeadlessWindow, DialogsWaitForTheirButton) {
    CosTestDir dir;
    SysLogCapture log;
    auto w = PlatformWindow::create(Layout(), {.forceHeadless = true, .imageDir = dir.path()});
    std::vector<int32_t> got;
    w->showAlert({"Update", "new version", "", {"Later", "Now"}}, [&](int32_t b) { got.push_back(b); });
    ASSERT_TRUE(w->alertShown().has_value());
    EXPECT_EQ("new version", w->alertShown()->message);
    EXPECT_EQ(1u, log.Count("window: dialog [Update] new version [Later|Now]"));
    w->pressAlertButton(1);
    w->pressAlertButton(0);  // nothing on screen any more
    EXPECT_EQ(std::vector<int32_t>{1}, got);
    EXPECT_FALSE(w->alertShown().has_value());
    EXPECT_FALSE(w->openUri("http://127.0.0.1/"));
    EXPECT_EQ(1u, log.Count("no display to open [http://127.0.0.1/]"));
}

TEST(WindowStrings, LanguagesAndMissingKeys) {
    EXPECT_EQ("Connected", Window_LocalizedString("server_connect_status_connected", 2));
    EXPECT_EQ("已连接", Window_LocalizedString("server_connect_status_connected", 1));
    EXPECT_EQ("已连接", Window_LocalizedString("server_connect_status_connected", 3));
    EXPECT_EQ("Connected", Window_LocalizedString("server_connect_status_connected", 7));
    EXPECT_EQ("no_such_key", Window_LocalizedString("no_such_key", 1));
}

}  // namespace
