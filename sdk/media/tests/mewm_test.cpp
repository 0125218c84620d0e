// Watermark: the drawn text read back by OCR, glyph geometry per picture
// width, the small font against a hand-made bitmap, user patterns and the
// setters' rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "cos_thread.h"
#include "mewm.h"
#include "mewm_font.h"
#include "cos_run_tool.h"

namespace {

// Background value of every Frame; Changed counts any pixel with another value as drawn.
constexpr uint8_t kGray = 128;
// Value of a darkened pixel: 128 >> 2 is 32, which the tests compare against under the text.
constexpr uint8_t kDark = kGray >> 2;
constexpr int64_t kFixedNow = 1715065407;  // 2024-05-07 09:03:27 in Europe/Berlin (CEST)

// Handed to the fixture's clock slot, so every drawn time is built from kFixedNow.
int64_t FixedTime() { return kFixedNow; }
// Local-time hook that returns 1 without filling the time; used to make the time unreadable.
uint32_t NoLocalTime(int64_t, stru_COS_SYSTIME *) { return 1; }

// One luma plane, filled with kGray, that the library draws into and the tests read back by row
// and column.
struct Frame {
    uint32_t w, h;
    std::vector<uint8_t> y;
    // size_t{w_} widens before the multiply, so w * h is not computed in 32 bits.
    Frame(uint32_t w_, uint32_t h_) : w(w_), h(h_), y(size_t{w_} * h_, kGray) {}
    uint8_t at(uint32_t r, uint32_t c) const { return y[size_t{r} * w + c]; }
    // Smallest rectangle of changed pixels: {top, left, bottom, right}, inclusive.
    std::vector<int64_t> Changed() const {
        // These start values stand for "nothing changed": an untouched frame yields {-1, w, -1,
        // -1}, which the tests compare against.
        int64_t t = -1, l = w, b = -1, rt = -1;
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c)
                if (at(r, c) != kGray) {
                    // Rows are scanned top down, so the first changed row found is the top and the
                    // last one the bottom.
                    if (t < 0) t = r;
                    b = r;
                    l = std::min<int64_t>(l, c);
                    rt = std::max<int64_t>(rt, c);
                }
        return {t, l, b, rt};
    }
    // Writes a binary PGM (P5 header, then the raw plane) for ffmpeg; ASSERT_NE in a void member
    // returns early when the file cannot be opened.
    void SavePgm(const std::string &path) const {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fprintf(f, "P5\n%u %u\n255\n", w, h);
        fwrite(y.data(), 1, y.size(), f);
        fclose(f);
    }
};

// True when command -v prints something for name, that is, when the shell finds the tool.
bool HasTool(const char *name) { return CosRunTool(std::string("command -v ") + name).out.size() > 0; }

class Mewm : public ::testing::Test {
protected:
    // Given the library's time hook and FixedTime, so the drawn time depends only on kFixedNow.
    CosSlot<int64_t (*)()> clock_{Cos_GetTimeFuns().pfunTime, &FixedTime};
    stru_MEWM_INST *wm_ = nullptr;

    void SetUp() override {
        // The expected texts are local times in this zone, so TZ is set and tzset called before
        // any draw converts kFixedNow.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        wm_ = Mewm_Init();
        ASSERT_NE(nullptr, wm_);
    }
    void TearDown() override { EXPECT_EQ(0u, Mewm_Destroy(wm_)); }

    // Draws the current watermark on a fresh gray frame; 0 is the result when the time was read
    // and drawn.
    Frame Draw(uint32_t w, uint32_t h) {
        Frame f(w, h);
        EXPECT_EQ(0u, Mewm_GetUsrPatternString(wm_, f.y.data(), w, h));
        return f;
    }
};

TEST_F(Mewm, NewWatermarkReadsAsTheDateAndTimeByOcr) {
    if (!HasTool("ffmpeg") || !HasTool("tesseract")) GTEST_SKIP() << "ffmpeg or tesseract missing";
    CosTestDir dir;
    Frame f = Draw(1280, 720);
    f.SavePgm(dir.Sub("frame.pgm"));
    // The top-left corner, as dark text on white at half size: the form the
    // OCR engine reads best.
    const std::string png = dir.Sub("corner.png");
    // The 480x60 crop at (20, 24) holds the top-left text; negate makes it dark on light, and the
    // half size and 20-pixel white pad leave a margin. Any ffmpeg error output fails the test.
    ASSERT_EQ("",
              CosRunTool("ffmpeg -v error -y -i " + dir.Sub("frame.pgm") +
                         " -vf crop=480:60:20:24,negate,scale=iw/2:ih/2,pad=iw+40:ih+40:20:20:white " + png + " 2>&1")
                  .out);
    // --psm 7 reads one line, the whitelist allows only digits, dash, colon and space, and
    // OMP_THREAD_LIMIT=1 runs tesseract on one thread.
    const std::string text =
        CosRunTool("OMP_THREAD_LIMIT=1 tesseract " + png + " stdout --psm 7 -c tessedit_char_whitelist='0123456789-: ' 2>/dev/null").out;
    EXPECT_EQ("2024-05-07 09:03:27", text);
}

TEST_F(Mewm, LargeFontScalesWithWidth) {
    struct Case {
        uint32_t w, h, scale;
        int64_t y;
    } cases[] = {{1280, 720, 3, 30}, {720, 480, 2, 20}, {640, 480, 1, 18}, {600, 400, 1, 18}};
    const std::string text = "2024-05-07 09:03:27";
    for (const Case &c : cases) {
        Frame f = Draw(c.w, c.h);
        const int64_t s = c.scale;
        const int64_t x = 10 * s + 1;
        const int64_t cells = static_cast<int64_t>(text.size()) * 8 * s + 4;  // the last cell is 4 wider
        EXPECT_EQ((std::vector<int64_t>{c.y, x, c.y + 16 * s - 1, x + cells - 1}), f.Changed()) << c.w;
        // Each pixel of the first glyph is white where its scaled bit is set,
        // else darkened.
        const uint8_t *glyph = Mewm_BigGlyph('2');
        for (int64_t r = 0; r < 16 * s; ++r)
            for (int64_t col = 0; col < 8 * s; ++col) {
                // Each glyph row is one byte with the leftmost pixel in bit 7; dividing row and
                // column by s repeats every bit in an s-by-s block. With s = 3, column 5 reads bit
                // 7 - 1 = 6.
                const bool on = (glyph[r / s] >> (7 - col / s)) & 1;
                ASSERT_EQ(on ? 255 : kDark, f.at(c.y + r, x + col)) << c.w << " " << r << "," << col;
            }
    }
}

TEST_F(Mewm, NarrowPicturesUseTheSmallFontInADarkenedBox) {
    // "2024" at (10, 18): '.' untouched, 'o' darkened, '#' white.
    const char *expected[] = {
        "......................",
        "..oooooooooooooooooooo",
        "..##ooo###oo##ooo#o#oo",
        "..oo#oo#o#oooo#oo#o#oo",
        "..o#ooo#o#ooo#ooo###oo",
        "..#oooo#o#oo#oooooo#oo",
        "..###oo###oo###oooo#oo",
        "..oooooooooooooooooooo",
        "..oooooooooooooooooooo",
        "......................",
    };
    Frame f = Draw(320, 240);
    for (uint32_t r = 0; r < 10; ++r) {
        std::string got;
        for (uint32_t c = 0; c < 22; ++c) {
            // The window starts one row and two columns outside the box, so the '.' border checks
            // that nothing around it changed.
            const uint8_t v = f.at(16 + r, 9 + c);
            got += v == kGray ? '.' : v == kDark ? 'o' : v == 255 ? '#' : '?';
        }
        EXPECT_EQ(expected[r], got) << "row " << 16 + r;
    }
    // The box covers 19 cells of 5 columns and 8 rows.
    EXPECT_EQ((std::vector<int64_t>{17, 11, 24, 10 + 5 * 19}), f.Changed());
}

TEST_F(Mewm, UserTextKeepsTheLargeFontOnNarrowPictures) {
    ASSERT_EQ(0u, Mewm_SetUsrText(wm_, "AB", EN_MEWM_POS_BOTTOM_RIGHT));
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm_, nullptr, EN_MEWM_TIME_YMD, EN_MEWM_POS_NONE));
    Frame f(320, 240);
    // The result is 1 because the time is left out, yet the user text is still drawn.
    EXPECT_EQ(1u, Mewm_GetUsrPatternString(wm_, f.y.data(), 320, 240));  // no time on a narrow picture
    // x = 320 - (2 * 8 + 11) = 293, y = 240 - (18 + 16) = 206.
    EXPECT_EQ((std::vector<int64_t>{206, 294, 221, 294 + 16 + 4 - 1}), f.Changed());
}

TEST_F(Mewm, PositionsPlaceTheText) {
    // User text "AB" on 640 x 480, scale 1; the time hidden.
    struct Case {
        uint8_t pos;
        int64_t x, y;
    } cases[] = {
        {EN_MEWM_POS_TOP_LEFT, 10, 18},     {EN_MEWM_POS_TOP_RIGHT, 640 - 27, 18},
        {EN_MEWM_POS_BOTTOM_LEFT, 10, 446}, {EN_MEWM_POS_BOTTOM_RIGHT, 640 - 27, 446},
        {EN_MEWM_POS_TOP_CENTRE, 312, 18},  {EN_MEWM_POS_BOTTOM_CENTRE, 312, 446},
        {9, 4, 4},
    };
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm_, nullptr, EN_MEWM_TIME_YMD, EN_MEWM_POS_NONE));
    for (const Case &c : cases) {
        ASSERT_EQ(0u, Mewm_SetUsrText(wm_, "AB", c.pos));
        Frame f = Draw(640, 480);
        // Two 8-wide cells plus 4 give 20 changed columns, from x + 1 to x + 20; the glyphs are 16
        // rows high.
        EXPECT_EQ((std::vector<int64_t>{c.y, c.x + 1, c.y + 15, c.x + 20}), f.Changed()) << int(c.pos);
    }
    // A null text with position 0 leaves nothing to draw once the time is hidden.
    ASSERT_EQ(0u, Mewm_SetUsrText(wm_, nullptr, 0));
    EXPECT_EQ((std::vector<int64_t>{-1, 640, -1, -1}), Draw(640, 480).Changed());  // nothing at all
}

// Each case gets a fresh instance whose pattern is first "hh:mm:ss" at top left, so a refused
// pattern shows that earlier pattern and position kept.
TEST_F(Mewm, PatternsAndPrefix) {
    const std::string pct27(27, '%');
    struct Case {
        const char *prefix;  // NULL: none
        std::string pattern;
        uint32_t setResult;
        std::string text;  // drawn when the pattern is taken
    } cases[] = {
        {nullptr, "YY/MM/DD hh:mm", 0, "24/05/07 09:03"},
        {nullptr, "YYYY.MM", 0, "2024.05"},
        {nullptr, "YYY-MM", 0, "24Y-05"},
        {nullptr, "ss hh mm DD MM YY", 0, "27 09 03 07 05 24"},
        {nullptr, "%s%n YY MM", 0, "%s%n 24 05"},
        {nullptr, pct27 + "hhmm", 0, pct27 + "0903"},      // format of 62 characters
        {nullptr, pct27 + "%hhmm", 1, ""},                 // 64: does not fit
        {nullptr, std::string(31, '-') + "hh", 1, ""},     // 33 characters
        {nullptr, "YYMMDDhhmmssYY", 1, ""},                // 7 fields
        {nullptr, "", 1, ""},
        {"Cam 1", "hh:mm", 0, "Cam 1 09:03"},
        {"Cam 1", "hh", 0, "Cam 1"},                       // one field: the prefix alone
    };
    for (const Case &c : cases) {
        stru_MEWM_INST *wm = Mewm_Init();
        ASSERT_NE(nullptr, wm);
        ASSERT_EQ(0u, Mewm_SetTimePattern(wm, "hh:mm:ss", EN_MEWM_POS_TOP_LEFT));
        if (c.prefix) { ASSERT_EQ(0u, Mewm_SetTimePosition(wm, c.prefix, EN_MEWM_TIME_PATTERN, EN_MEWM_POS_TOP_LEFT)); }
        EXPECT_EQ(c.setResult, Mewm_SetTimePattern(wm, c.pattern.c_str(), EN_MEWM_POS_TOP_RIGHT)) << c.pattern;
        Frame f(1280, 720);
        EXPECT_EQ(0u, Mewm_GetUsrPatternString(wm, f.y.data(), f.w, f.h));
        if (c.setResult == 0) {
            // acText holds the text composed by the latest draw; the fixed clock makes it exact.
            EXPECT_EQ(c.text, wm->acText) << c.pattern;
            EXPECT_EQ(EN_MEWM_POS_TOP_RIGHT, wm->ucTimePos);
        } else {  // the earlier pattern and position stay
            EXPECT_EQ("09:03:27", std::string(wm->acText)) << c.pattern;
            EXPECT_EQ(EN_MEWM_POS_TOP_LEFT, wm->ucTimePos);
        }
        Mewm_Destroy(wm);
    }
    // A null pattern is refused.
    EXPECT_EQ(1u, Mewm_SetTimePattern(wm_, nullptr, 0));
}

TEST_F(Mewm, OtherTimeKindsAndTheBadPatternLog) {
    // The MDY kind gives the prefix, a space, month/day/year and then the time.
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm_, "X", EN_MEWM_TIME_MDY, EN_MEWM_POS_TOP_LEFT));
    Draw(640, 480);
    EXPECT_STREQ("X 05/07/2024 09:03:27", wm_->acText);
    // The pattern kind with an empty prefix; wm_ was given no pattern, so the draw logs the error
    // and composes an empty text.
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm_, "", EN_MEWM_TIME_PATTERN, EN_MEWM_POS_TOP_LEFT));
    CosLogCapture log;
    Draw(640, 480);  // kind 2 without a pattern
    EXPECT_TRUE(log.Has("GET PATTERN ERR"));
    EXPECT_STREQ("", wm_->acText);
}

// Starts from Init's defaults. A user text set where the time is moves to bottom right, while a
// time asking for the user text's place keeps its old one.
TEST_F(Mewm, TextsPlacedTogetherMoveApart) {
    EXPECT_EQ(EN_MEWM_POS_TOP_LEFT, wm_->ucTimePos);
    EXPECT_EQ(EN_MEWM_POS_NONE, wm_->ucUsrPos);
    EXPECT_STREQ("quelmo", wm_->pucUsrText);
    ASSERT_EQ(0u, Mewm_SetUsrText(wm_, "door", EN_MEWM_POS_TOP_LEFT));
    EXPECT_EQ(EN_MEWM_POS_TOP_LEFT, wm_->ucTimePos);
    EXPECT_EQ(EN_MEWM_POS_BOTTOM_RIGHT, wm_->ucUsrPos);
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm_, nullptr, 0, EN_MEWM_POS_BOTTOM_RIGHT));
    EXPECT_EQ(EN_MEWM_POS_TOP_LEFT, wm_->ucTimePos);
    EXPECT_EQ(EN_MEWM_POS_BOTTOM_RIGHT, wm_->ucUsrPos);
    ASSERT_EQ(0u, Mewm_SetTimePosition(wm_, nullptr, 0, EN_MEWM_POS_TOP_CENTRE));
    ASSERT_EQ(0u, Mewm_SetUsrText(wm_, "door", EN_MEWM_POS_NONE));
    EXPECT_EQ(EN_MEWM_POS_TOP_CENTRE, wm_->ucTimePos);  // "none" never clashes
    // A 200-character text is cut to 128 characters.
    ASSERT_EQ(0u, Mewm_SetUsrText(wm_, std::string(200, 'x').c_str(), EN_MEWM_POS_TOP_LEFT));
    EXPECT_EQ(128u, std::string(wm_->pucUsrText).size());
}

TEST_F(Mewm, BadArgumentsAreRefused) {
    // A zero-filled instance that Mewm_Init never returned; every call refuses it with 1, as it
    // does null.
    stru_MEWM_INST foreign{};
    Frame f(64, 64);
    for (stru_MEWM_INST *wm : {static_cast<stru_MEWM_INST *>(nullptr), &foreign}) {
        EXPECT_EQ(1u, Mewm_SetTimePosition(wm, nullptr, 0, 0));
        EXPECT_EQ(1u, Mewm_SetTimePattern(wm, "hh:mm", 0));
        EXPECT_EQ(1u, Mewm_SetUsrText(wm, "a", 0));
        EXPECT_EQ(1u, Mewm_GetUsrPatternString(wm, f.y.data(), f.w, f.h));
        EXPECT_EQ(1u, Mewm_Destroy(wm));
    }
    EXPECT_EQ(1u, Mewm_GetUsrPatternString(wm_, nullptr, 64, 64));
    EXPECT_EQ(1u, Mewm_GetUsrPatternString(wm_, f.y.data(), 0, 64));
    EXPECT_EQ(1u, Mewm_GetUsrPatternString(wm_, f.y.data(), 64, 0));
    // The refused draws leave the frame untouched.
    EXPECT_EQ((std::vector<int64_t>{-1, 64, -1, -1}), f.Changed());
}

TEST_F(Mewm, UnreadableTimeStillDrawsTheUserText) {
    // Local-time conversion fails for this test, so the draw returns 1. The user text "A" still
    // lands at bottom left: one 8-wide cell plus 4 gives the right edge 22.
    CosSlot<uint32_t (*)(int64_t, stru_COS_SYSTIME *)> noTime(Cos_GetTimeFuns().pfunLocalTime, &NoLocalTime);
    ASSERT_EQ(0u, Mewm_SetUsrText(wm_, "A", EN_MEWM_POS_BOTTOM_LEFT));
    Frame f(640, 480);
    EXPECT_EQ(1u, Mewm_GetUsrPatternString(wm_, f.y.data(), f.w, f.h));
    EXPECT_EQ((std::vector<int64_t>{446, 11, 461, 11 + 8 + 4 - 1}), f.Changed());
}

}  // namespace
