// G.711 conversions against Python's audioop over every code and every
// sample, and the code conversion tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "g711.h"

namespace {

// audioop's four conversions over all 256 codes and all 65,536 samples,
// as raw little-endian bytes.
struct Reference {
    // Both decode tables are indexed by the code, 0 to 255. Both encode tables are indexed by
    // sample + 32768, so -32768 is index 0 and sample 0 is index 32768.
    std::vector<int16_t> ulaw2lin, alaw2lin;
    std::vector<uint8_t> lin2ulaw, lin2alaw;
};

// The Python script is written into the test directory and run with the base path as its argument.
// It leaves four files beside that path, one per conversion, which are then read back by
// extension.
Reference LoadReference(const CosTestDir &dir) {
    const std::string script = dir.Sub("ref.py");
    CosWriteFile(script, std::string(
                 "import audioop, struct, sys, warnings\n"
                 "warnings.simplefilter('ignore')\n"
                 "codes = bytes(range(256))\n"
                 "samples = struct.pack('<65536h', *range(-32768, 32768))\n"
                 "out = sys.argv[1]\n"
                 "open(out + '.u2l', 'wb').write(audioop.ulaw2lin(codes, 2))\n"
                 "open(out + '.a2l', 'wb').write(audioop.alaw2lin(codes, 2))\n"
                 "open(out + '.l2u', 'wb').write(audioop.lin2ulaw(samples, 2))\n"
                 "open(out + '.l2a', 'wb').write(audioop.lin2alaw(samples, 2))\n"));
    const std::string base = dir.Sub("ref");
    // A failed run is only recorded here and loading goes on. Missing files then give empty
    // vectors, which the size checks in the test stop before any comparison.
    EXPECT_EQ(0, CosRunTool(CosPython() + " " + script + " " + base).status);
    Reference r;
    auto load16 = [&](const std::string &ext) {
        std::string bytes = CosReadFile(base + ext);
        // The bytes are copied as they lie, in host byte order, two per sample; an odd trailing
        // byte is dropped by the division.
        std::vector<int16_t> v(bytes.size() / 2);
        memcpy(v.data(), bytes.data(), v.size() * 2);
        return v;
    };
    auto load8 = [&](const std::string &ext) {
        std::string bytes = CosReadFile(base + ext);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    r.ulaw2lin = load16(".u2l");
    r.alaw2lin = load16(".a2l");
    r.lin2ulaw = load8(".l2u");
    r.lin2alaw = load8(".l2a");
    return r;
}

TEST(G711, EqualsAudioopOverEveryCodeAndSample) {
    CosTestDir dir;
    Reference ref = LoadReference(dir);
    ASSERT_EQ(256u, ref.ulaw2lin.size());
    ASSERT_EQ(256u, ref.alaw2lin.size());
    ASSERT_EQ(65536u, ref.lin2ulaw.size());
    ASSERT_EQ(65536u, ref.lin2alaw.size());
    for (int c = 0; c < 256; ++c) {
        ASSERT_EQ(ref.ulaw2lin[c], G711_ULawToLinear(static_cast<uint8_t>(c))) << c;
        ASSERT_EQ(ref.alaw2lin[c], G711_ALawToLinear(static_cast<uint8_t>(c))) << c;
    }
    // The offset turns a sample into its table index: -32768 reads entry 0, -1 entry 32767, 32767
    // entry 65535.
    for (int s = -32768; s < 32768; ++s) {
        ASSERT_EQ(ref.lin2ulaw[s + 32768], G711_LinearToULaw(s)) << s;
        ASSERT_EQ(ref.lin2alaw[s + 32768], G711_LinearToALaw(s)) << s;
    }
}

// μ-law has two zero codes, 0xFF and 0x7F; 0x00 and 0x80 are the extremes at ±32124. A-law has no
// zero: 0xD5 and 0x55 stand for +8 and -8, so 0 encodes to 0xD5 and -1 to 0x55.
TEST(G711, EdgeValues) {
    EXPECT_EQ(0, G711_ULawToLinear(0xFF));
    EXPECT_EQ(0, G711_ULawToLinear(0x7F));
    EXPECT_EQ(-32124, G711_ULawToLinear(0x00));
    EXPECT_EQ(32124, G711_ULawToLinear(0x80));
    EXPECT_EQ(8, G711_ALawToLinear(0xD5));
    EXPECT_EQ(-8, G711_ALawToLinear(0x55));
    EXPECT_EQ(0xFF, G711_LinearToULaw(0));
    EXPECT_EQ(0x80, G711_LinearToULaw(32767));
    EXPECT_EQ(0xD5, G711_LinearToALaw(0));
    EXPECT_EQ(0x55, G711_LinearToALaw(-1));
}

TEST(G711, CodeConversionTables) {
    // At the low end of the μ-to-A table, pairs of μ-law codes fall on one A-law code. The A-to-μ
    // table starts by odd steps, since each of its codes covers two μ-law codes.
    const uint8_t u2aHead[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 10};
    const uint8_t a2uHead[] = {1, 3, 5, 7, 9, 11, 13, 15, 16, 17};
    EXPECT_EQ(0, memcmp(u2aHead, g_aucG711ULawToALaw, sizeof(u2aHead)));
    EXPECT_EQ(0, memcmp(a2uHead, g_aucG711ALawToULaw, sizeof(a2uHead)));
    EXPECT_EQ(126, g_aucG711ULawToALaw[125]);
    EXPECT_EQ(128, g_aucG711ULawToALaw[127]);
    EXPECT_EQ(80, g_aucG711ULawToALaw[80]);
    EXPECT_EQ(125, g_aucG711ALawToULaw[125]);
    EXPECT_EQ(127, g_aucG711ALawToULaw[127]);
    EXPECT_EQ(80, g_aucG711ALawToULaw[79]);
    EXPECT_EQ(80, g_aucG711ALawToULaw[80]);
    // Translating a code keeps its value to within the coarser law's step.
    for (int c = 0; c < 256; ++c) {
        const int a = G711_ALawToLinear(static_cast<uint8_t>(c));
        const int viaU = G711_ULawToLinear(G711_ALawToULaw(static_cast<uint8_t>(c)));
        EXPECT_LE(std::abs(a - viaU), std::max(64, std::abs(a) / 8)) << c;
        const int u = G711_ULawToLinear(static_cast<uint8_t>(c));
        const int viaA = G711_ALawToLinear(G711_ULawToALaw(static_cast<uint8_t>(c)));
        EXPECT_LE(std::abs(u - viaA), std::max(64, std::abs(u) / 8)) << c;
    }
}

}  // namespace
