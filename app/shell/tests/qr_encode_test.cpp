// QR encoder: symbols read back by a real QR reader (zbarimg), segment
// merging by bit cost, fill edges, mask choice and refused inputs.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "qr_encode.h"
#include "qr_png.h"

namespace {

// Error correction levels as EncodeData takes them. 4 and -1 lie outside this range and are
// refused.
enum { L = 0, M = 1, Q = 2, H = 3 };

// Wraps s in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Each test gets a fresh temporary directory and encoder, and reads the encoder's public fields
// after encoding.
class QrEncode : public ::testing::Test {
protected:
    // The encoder holds ~60 KiB of arrays: keep it off the stack.
    std::unique_ptr<CQR_Encode> qr_ = std::make_unique<CQR_Encode>();
    CosTestDir dir_;

    // Encodes, writes a PNG and reads it back with zbarimg.
    std::string RoundTrip(int level, const std::string &text, int version = 0, bool shiftJis = false) {
        // A new encoder per round trip keeps no state from the previous one, so the fields read
        // afterwards belong to this encode. The arguments are level, minimum version (0 is
        // accepted), whether a larger version may be taken, mask (-1 chooses automatically), data
        // and length. A return of 1 means success and 0 means refused.
        qr_ = std::make_unique<CQR_Encode>();
        qr_->m_bShiftJis = shiftJis;
        EXPECT_EQ(1, qr_->EncodeData(level, version, 1, -1, text.data(), static_cast<int>(text.size())))
            << text.size() << " bytes at level " << level;
        std::string png = dir_.path() + "/qr.png";
        EXPECT_TRUE(QrWritePng(*qr_, png));
        return Read(png);
    }

    // zbarimg --raw prints each symbol's text and a newline, file by file.
    static std::string Read(const std::string &pngs) {
        // Several paths may go in one call. The tests expect each file's text followed by a
        // newline, in the order the paths were given.
        return CosRunTool("zbarimg -q --nodbus --raw " + pngs, {.raw = true}).out;
    }

    // Runs only the segmentation step and returns each block's mode and length as the encoder
    // counts it.
    std::vector<std::pair<int, int>> Segments(const std::string &text, int group = 0) {
        EXPECT_TRUE(qr_->EncodeSourceData(text.data(), static_cast<int>(text.size()), group));
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < qr_->m_ncDataBlock; ++i) out.emplace_back(qr_->m_byBlockMode[i], qr_->m_nBlockLength[i]);
        return out;
    }
};

// zbarimg --raw ends the text with a newline.
std::string Line(const std::string &s) { return s + "\n"; }

// Most cases sit at version 40's limit for their level and mode, so one byte more, such as 2954
// bytes at L, must be refused instead.
TEST_F(QrEncode, SymbolsReadBackExactly) {
    struct Case {
        int level;
        std::string text;
    } cases[] = {
        {M, "cid=1234567890123456789&username=user123&password=654321&flag=0"},
        {M, "0123456789012345678901234567890"},
        {Q, "HELLO WORLD $%*+-./: 42"},
        {L, "Mixed 123 text, lower case & symbols = 100%"},
        {H, "ABC123def456GHI789"},
        {L, std::string(2953, 'x')},   // 8-bit capacity of version 40-L
        {M, std::string(2331, 'x')},   // ... 40-M
        {Q, std::string(1663, 'x')},   // ... 40-Q
        {H, std::string(1273, 'x')},   // ... 40-H
        {H, std::string(1852, 'Z')},   // alphanumeric capacity of 40-H
    };
    // Only the first 40 characters are printed on failure.
    for (const auto &c : cases) EXPECT_EQ(Line(c.text), RoundTrip(c.level, c.text)) << c.text.substr(0, 40);
}

// Version 3 is a floor. The short text stays at 3 with 29 = 17 + 4*3 modules, and a longer one may
// move up while the side keeps following 17 + 4*version.
TEST_F(QrEncode, PairingTextAtLevelMStartsAtVersionThree) {
    EXPECT_EQ(Line("cid=1&username=a&password=1&flag=0"), RoundTrip(M, "cid=1&username=a&password=1&flag=0", 3));
    EXPECT_EQ(3, qr_->m_nVersion);
    EXPECT_EQ(29, qr_->m_nSymbleSize);
    RoundTrip(M, "cid=1234567890123456789&username=user123&password=654321&flag=0", 3);
    EXPECT_GE(qr_->m_nVersion, 3);
    EXPECT_EQ(17 + 4 * qr_->m_nVersion, qr_->m_nSymbleSize);
}

// Forty texts of 1 to 600 characters at random levels. Run mode 0 draws each character from three
// neighbouring alphabet entries at a new spot, mode 1 writes digit runs of up to 20, and mode 2
// writes runs of up to 20 from three neighbours. The texts therefore change character class in
// places that exercise segment merging, and all symbols are read in a single zbarimg call.
TEST_F(QrEncode, FixedSeedRandomTextsAcrossLevelsAndLengths) {
    static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:abcdefghijklmnopqrstuvwxyz=&?!#";
    std::mt19937 rng(20261213);
    std::string pngs, expected;
    for (int i = 0; i < 40; ++i) {
        int level = static_cast<int>(rng() % 4);
        int len = 1 + static_cast<int>(rng() % 600);
        int runMode = static_cast<int>(rng() % 3);  // long runs of one class, or none
        std::string text;
        while (static_cast<int>(text.size()) < len) {
            int run = runMode == 0 ? 1 : 1 + static_cast<int>(rng() % 20);
            size_t from = runMode == 1 ? 0 : rng() % (sizeof(kAlphabet) - 1);
            for (int k = 0; k < run && static_cast<int>(text.size()) < len; ++k)
                text += kAlphabet[runMode == 1 ? rng() % 10 : (from + rng() % 3) % (sizeof(kAlphabet) - 1)];
        }
        ASSERT_EQ(1, qr_->EncodeData(level, 0, 1, -1, text.data(), static_cast<int>(text.size()))) << text;
        std::string png = dir_.Sub("r" + std::to_string(i) + ".png");
        ASSERT_TRUE(QrWritePng(*qr_, png));
        pngs += " " + png;
        expected += Line(text);
    }
    EXPECT_EQ(expected, Read(pngs));
}

// The version information is stored twice as a 3x6 block. The first index of m_byModuleData is the
// column, as in the libqrencode copy below, so [i][n-11+k] walks the lower-left copy and
// [n-11+k][i] the upper-right one, with bit 3*i + k.
TEST_F(QrEncode, VersionSevenAndAboveCarryVersionInformation) {
    // Version 7's 18-bit information word is 0x07C94.
    std::string text(150, 'a');
    EXPECT_EQ(Line(text), RoundTrip(L, text, 7));
    ASSERT_EQ(7, qr_->m_nVersion);
    int n = qr_->m_nSymbleSize;
    int lowerLeft = 0, upperRight = 0;
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) {
            lowerLeft |= qr_->m_byModuleData[i][n - 11 + k] << (3 * i + k);
            upperRight |= qr_->m_byModuleData[n - 11 + k][i] << (3 * i + k);
        }
    EXPECT_EQ(0x07C94, lowerLeft);
    EXPECT_EQ(0x07C94, upperRight);
    // For versions from 7 up to 40, the requested version must be hit exactly when the text fits.
    for (int v : {7, 12, 21, 33, 40}) {
        std::string t = "VERSION " + std::to_string(v);
        EXPECT_EQ(Line(t), RoundTrip(Q, t, v));
        EXPECT_EQ(v, qr_->m_nVersion);
    }
}

// With m_bShiftJis left false, none of the UTF-8 bytes may become a Kanji block.
TEST_F(QrEncode, NonAsciiUtf8IsCodedAsBytes) {
    std::string text = "cid=1&username=J\xc3\xbcrgen \xe4\xb8\xad\xe6\x96\x87&password=\xc3\xa9t\xc3\xa9&flag=0";
    EXPECT_EQ(Line(text), RoundTrip(M, text));
    for (int i = 0; i < qr_->m_ncDataBlock; ++i) EXPECT_NE(CQR_Encode::kModeKanji, qr_->m_byBlockMode[i]);
}

TEST_F(QrEncode, DeclaredShiftJisIsCodedAsKanji) {
    // 0x889F 0x88A0 are two Kanji in Shift-JIS; the reader hands them back
    // as UTF-8.
    std::string sjis = "\x88\x9f\x88\xa0";
    // m_bShiftJis is set before encoding. The single Kanji block's length of 4 counts bytes, two
    // per character.
    std::string out = RoundTrip(M, sjis, 0, true);
    ASSERT_EQ(1, qr_->m_ncDataBlock);
    EXPECT_EQ(CQR_Encode::kModeKanji, qr_->m_byBlockMode[0]);
    EXPECT_EQ(4, qr_->m_nBlockLength[0]);
    EXPECT_EQ(Line("\xe4\xba\x9c\xe5\x94\x96"), out);
}

// Each mode switch costs a header, so short runs join their neighbours. DEFG inside lower case
// stays 8-bit because, as alphanumeric, it would take 22 bits plus a 4-bit mode and a 9-bit count
// at versions 1 to 9. That is 35 bits against the 32 of four bytes, before the split byte run pays
// a second header.
TEST_F(QrEncode, SegmentsMergeByBitCost) {
    using S = std::vector<std::pair<int, int>>;
    // m_byBlockMode holds these constants, and m_nBlockLength holds the matching lengths.
    const int num = CQR_Encode::kModeNumeral, alnum = CQR_Encode::kModeAlphabet, byte = CQR_Encode::kMode8Bit;
    EXPECT_EQ((S{{alnum, 3}}), Segments("A1B"));                  // a lone digit joins its letters
    EXPECT_EQ((S{{alnum, 4}, {num, 12}}), Segments("ABCD123456789012"));
    EXPECT_EQ((S{{byte, 5}}), Segments("a=1&b"));                  // '=' '&' and lower case are 8-bit
    EXPECT_EQ((S{{byte, 3}, {num, 13}, {byte, 3}}), Segments("abc0123456789012def"));
    EXPECT_EQ((S{{byte, 10}}), Segments("abcDEFGhij"));
}

// 34 digits take 4 mode bits, 10 count bits, 11 groups of three at 10 bits and one last digit at 4
// bits: 128 bits, the 16 data codewords of 1-M. 41 digits take 14 + 130 + 7 = 151 of the 152 bits
// of 1-L, and 42 digits need 154, hence version 2.
TEST_F(QrEncode, FillEdges) {
    // 34 digits fill version 1-M exactly: no terminator, no pad.
    std::string exact(34, '5');
    EXPECT_EQ(Line(exact), RoundTrip(M, exact, 1));
    EXPECT_EQ(1, qr_->m_nVersion);
    // m_ncDataCodeWordBit holds the bits the data itself uses, before any terminator or padding.
    EXPECT_EQ(128, qr_->m_ncDataCodeWordBit);
    // 41 digits leave version 1-L one bit short: a one-bit terminator.
    std::string shortByOne(41, '5');
    EXPECT_EQ(Line(shortByOne), RoundTrip(L, shortByOne, 1));
    EXPECT_EQ(1, qr_->m_nVersion);
    EXPECT_EQ(151, qr_->m_ncDataCodeWordBit);
    // One digit more needs version 2.
    EXPECT_EQ(Line(shortByOne + "5"), RoundTrip(L, shortByOne + "5", 1));
    EXPECT_EQ(2, qr_->m_nVersion);
}

// Each of the eight masks is forced in turn and scored by CountPenalty. The strict < keeps the
// lowest index among equal penalties, and the automatic choice must match it.
TEST_F(QrEncode, AutomaticMaskIsTheFirstLowestPenalty) {
    std::mt19937 rng(7);
    for (int i = 0; i < 30; ++i) {
        std::string text = "t" + std::to_string(rng()) + std::string(static_cast<size_t>(rng() % 40), 'q');
        int level = static_cast<int>(rng() % 4);
        int penalty[8];
        for (int mask = 0; mask < 8; ++mask) {
            ASSERT_EQ(1, qr_->EncodeData(level, 0, 1, mask, text.c_str()));
            penalty[mask] = qr_->CountPenalty();
        }
        int expected = 0;
        for (int mask = 1; mask < 8; ++mask)
            if (penalty[mask] < penalty[expected]) expected = mask;
        ASSERT_EQ(1, qr_->EncodeData(level, 0, 1, -1, text.c_str()));
        EXPECT_EQ(expected, qr_->m_nMaskingNo) << text;
    }
}

// Each refusal returns 0 and leaves no symbol size behind. With autoExtent 0, version 1 cannot
// grow to fit 100 bytes.
TEST_F(QrEncode, RefusedInputs) {
    std::string alternating;
    for (int i = 0; i < 5000; ++i) alternating += (i % 2) ? '1' : 'a';
    struct Case {
        int level, version, mask;
        std::string text;
        char autoExtent;
    } cases[] = {
        {L, 0, -1, std::string(2954, 'x'), 1},   // more than any version holds
        {L, 0, -1, alternating, 1},             // would overrun the segment arrays
        {L, 0, -1, std::string(2954, '1') + "a", 1},
        {M, 1, -1, std::string(100, 'x'), 0},   // needs a larger version, no extension
        {4, 0, -1, "x", 1},
        {-1, 0, -1, "x", 1},
        {M, 41, -1, "x", 1},
        {M, -1, -1, "x", 1},
        {M, 0, 8, "x", 1},
        {M, 0, -2, "x", 1},
        {M, 0, -1, "", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, qr_->EncodeData(c.level, c.version, c.autoExtent, c.mask, c.text.c_str(),
                                     static_cast<int>(c.text.size())))
            << c.level << " " << c.version << " " << c.mask << " " << c.text.size();
        EXPECT_EQ(0, qr_->m_nSymbleSize);
    }
    // Sources are capped at the 8-bit capacity, numeric ones too.
    EXPECT_EQ(0, qr_->EncodeData(L, 0, 1, -1, std::string(7089, '7').c_str(), 7089));
}

// The benchmark's symbols, ours and libqrencode's, all read back.
TEST_F(QrEncode, BenchmarkSymbolsOfBothEncodersDecode) {
    const std::string texts[] = {"cid=1234567890123456789&username=user123&password=654321&flag=0",
                                 std::string(1000, 'q')};
    std::string pngs, expected;
    int i = 0;
    for (const auto &text : texts) {
        ASSERT_EQ(1, qr_->EncodeData(M, 3, 1, -1, text.data(), static_cast<int>(text.size())));
        pngs += " " + dir_.Sub("ours" + std::to_string(i) + ".png");
        ASSERT_TRUE(QrWritePng(*qr_, dir_.Sub("ours" + std::to_string(i) + ".png")));
        QRcode *code = QRcode_encodeString8bit(text.c_str(), 3, QR_ECLEVEL_M);
        ASSERT_NE(nullptr, code);
        auto lib = std::make_unique<CQR_Encode>();  // its grid and size carry the other symbol
        lib->m_nSymbleSize = code->width;
        for (int y = 0; y < code->width; ++y)
            for (int x = 0; x < code->width; ++x) lib->m_byModuleData[x][y] = code->data[y * code->width + x] & 1;
        QRcode_free(code);
        pngs += " " + dir_.Sub("lib" + std::to_string(i) + ".png");
        ASSERT_TRUE(QrWritePng(*lib, dir_.Sub("lib" + std::to_string(i) + ".png")));
        // Each text is expected twice, once per encoder, in the order the paths were added.
        expected += Line(text) + Line(text);
        ++i;
    }
    EXPECT_EQ(expected, Read(pngs));
}

// The tool takes a level letter, the text and an output path, and Quote keeps the & in the text
// from the shell. An unknown level fails, and 1274 bytes, one more than 40-H holds, exit with
// status 1.
TEST_F(QrEncode, ShellToolWritesAReadablePng) {
    std::string png = dir_.path() + "/tool.png";
    std::string text = "cid=42&username=user007&password=123456&flag=0";
    auto r = CosRunTool(std::string(SHELL_TOOL_PATH) + " qr M " + Quote(text) + " " + png);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(Line(text), Read(png));
    EXPECT_NE(0, CosRunTool(std::string(SHELL_TOOL_PATH) + " qr X text " + png).status);
    EXPECT_EQ(1, CosRunTool(std::string(SHELL_TOOL_PATH) + " qr H " + std::string(1274, 'x') + " " + dir_.path() +
                            "/no.png")
                     .status);
}

}  // namespace
