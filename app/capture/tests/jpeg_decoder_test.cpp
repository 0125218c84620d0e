// JPEG decoder: a corpus made by cjpeg and ffmpeg (and the encoder's own
// output) decodes with luma within 2 of djpeg's at every sample; crafted
// files give their documented results; a fixed-seed mutation loop over the
// corpus ends every file with a result (the sanitizer flavour checks the
// reads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "capture_test_util.h"
#include "cos_test_dir.h"
#include "fuzz/jpeg_dec_fuzz.h"
#include "jpeg_decoder.h"
#include "jpeg_encoder.h"

namespace {

// ok stays false unless ReadPgm found a binary 8-bit header followed by at least width * height
// bytes.
struct Pgm {
    bool ok = false;
    uint32_t width = 0, height = 0;
    Bytes luma;
};

Pgm ReadPgm(const std::string &path) {
    Pgm p;
    const std::string s = CosReadFile(path);
    int consumed = 0;
    unsigned w = 0, h = 0, maxv = 0;
    // Only "P5" with a maxval of 255 is accepted. %n records how many characters were read through
    // the maxval, and one whitespace byte follows it. For "P5 17 9 255\n", consumed is 11 and the
    // pixels start at 12.
    if (sscanf(s.c_str(), "P5 %u %u %u%n", &w, &h, &maxv, &consumed) != 3 || maxv != 255) return p;
    const size_t start = static_cast<size_t>(consumed) + 1;
    // If the data is short, p is returned with ok still false rather than reading past the string.
    if (s.size() < start + static_cast<size_t>(w) * h) return p;
    p.width = w, p.height = h;
    p.luma.assign(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(start + w * h));
    p.ok = true;
    return p;
}

// The largest difference between our luma and djpeg's, -1 when either
// failed or the sizes differ.
int LumaDiff(const std::string &jpeg, const CosTestDir &dir, uint16_t *format = nullptr) {
    // Both outputs use fixed names in dir, so each call overwrites the previous call's files. The
    // capture tool's stdout supplies the format and size, and the size must match both PGMs.
    const std::string ours = dir.Sub("ours.pgm"), ref = dir.Sub("ref.pgm");
    auto r = CosRunTool(std::string(CAPTURE_TOOL_PATH) + " jpegdec " + jpeg + " " + dir.Sub("ours.ycc") + " " + ours,
                        {.withErr = true});
    if (r.status != 0) {
        ADD_FAILURE() << jpeg << ": " << r.out;
        return -1;
    }
    unsigned f = 0, w = 0, h = 0;
    sscanf(r.out.c_str(), "format %u width %u height %u", &f, &w, &h);
    if (format) *format = static_cast<uint16_t>(f);
    if (CosRunTool("djpeg -grayscale -outfile " + ref + " " + jpeg).status != 0) return -1;
    Pgm a = ReadPgm(ours), b = ReadPgm(ref);
    if (!a.ok || !b.ok || a.width != b.width || a.height != b.height || a.width != w || a.height != h) return -1;
    int worst = 0;
    // Subtracting the uint8_t values promotes them to int, so the difference can be negative and
    // abs gives the true distance.
    for (size_t i = 0; i < a.luma.size(); ++i) worst = std::max(worst, std::abs(a.luma[i] - b.luma[i]));
    return worst;
}

// Removes every DHT segment (motion-JPEG frames carry none).
Bytes StripDht(const Bytes &in) {
    // Keeps the two SOI bytes, then copies each marker segment whole except C4. The length field
    // counts its own two bytes, so a DQT FF DB 00 43 copies 2 + 67 = 69 bytes. After the SOS
    // header the loop stops, and the entropy-coded rest is appended unparsed.
    Bytes out(in.begin(), in.begin() + 2);
    size_t p = 2;
    // Each step needs four bytes for the marker and the length, and the loop stops at any byte
    // that is not 0xFF.
    while (p + 4 <= in.size() && in[p] == 0xFF) {
        const uint8_t m = in[p + 1];
        const size_t len = (in[p + 2] << 8) | in[p + 3];
        if (m != 0xC4) out.insert(out.end(), in.begin() + p, in.begin() + p + 2 + len);
        p += 2 + len;
        if (m == 0xDA) break;
    }
    out.insert(out.end(), in.begin() + p, in.end());
    return out;
}

// Offset of the first marker m after SOI, following segment lengths.
size_t FindSegment(const Bytes &f, uint8_t m) {
    // Starts at 2, just past SOI, so a returned 0 can only mean the marker was not found. Callers
    // test the result as a boolean (592, 671).
    size_t p = 2;
    while (p + 4 <= f.size() && f[p] == 0xFF) {
        if (f[p + 1] == m) return p;
        p += 2 + ((f[p + 2] << 8) | f[p + 3]);
    }
    return 0;
}

class JpegDecoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // dir_ and the corpus are built once for the whole suite and shared by its tests;
        // TearDownTestSuite deletes them. A failing ASSERT here only returns from this function.
        dir_ = new CosTestDir;
        const std::string src = dir_->Sub("src.ppm"), grey = dir_->Sub("small.pgm");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 " + src).status);
        // 17 x 9 is not a multiple of the block size, so this file has partial MCUs at its right
        // and bottom edges. FormatsAndPartialMcus relies on this.
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=32x18 -frames:v 1 -vf scale=17:9 -pix_fmt gray " +
                                grey).status);
        // std::map iterates in name order, so corpus_ is sorted by name. Each entry becomes
        // <name>.jpg, and later tests open it through dir_->Sub.
        const std::map<std::string, std::string> cjpeg = {
            {"baseline", "-quality 85 " + src},
            {"progressive", "-progressive " + src},
            {"restart1", "-restart 1 " + src},
            {"restart1b", "-restart 1B " + src},
            {"grayscale", "-grayscale " + src},
            {"s2x2", "-sample 2x2 " + src},
            {"s2x1", "-sample 2x1 " + src},
            {"s1x2", "-sample 1x2 " + src},
            {"s1x1", "-sample 1x1 " + src},
            {"optimize", "-optimize " + src},
            {"progressive444", "-progressive -sample 1x1 " + src},
            {"small", "-grayscale " + grey},
        };
        for (const auto &[name, args] : cjpeg) {
            const std::string out = dir_->Sub(name + ".jpg");
            ASSERT_EQ(0, CosRunTool("cjpeg -outfile " + out + " " + args).status) << name;
            corpus_.push_back(out);
        }
        const std::string mjpeg = dir_->Sub("mjpeg_dht.jpg");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 -c:v mjpeg "
                                "-huffman default -pix_fmt yuvj420p -q:v 3 -f mjpeg " + mjpeg).status);
        // The stripped frame is kept out of corpus_. CorpusLumaMatchesDjpeg compares it with
        // djpeg's decode of the copy that still has its tables.
        nodht_ = dir_->Sub("mjpeg_nodht.jpg");
        Bytes stripped = StripDht(CosReadFile<Bytes>(mjpeg));
        ASSERT_EQ(0u, FindSegment(stripped, 0xC4));
        CosWriteFile(nodht_, stripped);
        corpus_.push_back(mjpeg);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        corpus_.clear();
    }

    static CosTestDir *dir_;
    static std::vector<std::string> corpus_;
    static std::string nodht_;
    // This is a per-test directory for LumaDiff's outputs, separate from the shared corpus
    // directory.
    CosTestDir scratch_;
};

CosTestDir *JpegDecoder::dir_ = nullptr;
std::vector<std::string> JpegDecoder::corpus_;
std::string JpegDecoder::nodht_;

TEST_F(JpegDecoder, CorpusLumaMatchesDjpeg) {
    for (const auto &f : corpus_) EXPECT_LE(LumaDiff(f, scratch_), 2) << f;
    // A frame without DHT decodes with the preloaded tables; djpeg reads
    // the same frame with its tables.
    const std::string with = dir_->Sub("mjpeg_dht.jpg");
    // Neither tool's status is checked. A failure shows up as a.ok or b.ok being false at 621.
    CosRunTool(std::string(CAPTURE_TOOL_PATH) + " jpegdec " + nodht_ + " " + scratch_.Sub("a.ycc") + " " +
               scratch_.Sub("a.pgm"));
    CosRunTool("djpeg -grayscale -outfile " + scratch_.Sub("b.pgm") + " " + with);
    Pgm a = ReadPgm(scratch_.Sub("a.pgm")), b = ReadPgm(scratch_.Sub("b.pgm"));
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.luma.size(), b.luma.size());
    // The ASSERT stops at the first sample that differs by more than 2 and prints its index.
    for (size_t i = 0; i < a.luma.size(); ++i) ASSERT_LE(std::abs(a.luma[i] - b.luma[i]), 2) << i;
}

TEST_F(JpegDecoder, FormatsAndPartialMcus) {
    uint16_t format = 0;
    const std::map<std::string, uint16_t> expected = {
        {"grayscale", EN_JPEG_DEC_FMT_GREY}, {"s2x2", EN_JPEG_DEC_FMT_H2V2}, {"s1x2", EN_JPEG_DEC_FMT_H1V2},
        {"s2x1", EN_JPEG_DEC_FMT_H2V1},      {"s1x1", EN_JPEG_DEC_FMT_H1V1}, {"small", EN_JPEG_DEC_FMT_GREY}};
    for (const auto &[name, f] : expected) {
        // LumaDiff fills format from the capture tool's reported output.
        EXPECT_LE(LumaDiff(dir_->Sub(name + ".jpg"), scratch_, &format), 2);
        EXPECT_EQ(f, format) << name;
    }
    // 17 x 9: only the picture's own columns and rows are written.
    EXPECT_EQ(17u * 9 * 3, CosReadFile(scratch_.Sub("ours.ycc")).size());
}

// Every input layout of the encoder round-trips within the same bound.
TEST_F(JpegDecoder, EncoderOutputOfEveryLayout) {
    constexpr uint32_t w = 64, h = 48;
    // Each layout number is paired with its frame size. At 64 x 48 = 3072 pixels, layout 1 takes
    // 3072 bytes, 2 takes 4608 and 4 takes 6144.
    const struct {
        uint32_t format;
        size_t bytes;
    } layouts[] = {{1, w * h},         {2, w * h * 3 / 2}, {4, w * h * 2},     {5, w * h * 3},
                   {6, w * h * 3},     {7, w * h * 3},     {8, w * h * 3 / 2}, {9, w * h * 2},
                   {10, w * h * 3},    {11, w * h * 3},    {12, w * h * 3}};
    for (const auto &l : layouts) {
        Bytes frame(l.bytes);
        // The fill value changes both along a row and from one row to the next, so each decoded
        // picture has something to compare.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7 / 5 + (i / w) * 3) & 0xFF);
        Bytes out(200000);
        uint32_t len = 0;
        ASSERT_EQ(0u, Jpeg_EncodeImage(frame.data(), out.data(), static_cast<uint32_t>(out.size()), 80, l.format, w,
                                       h, "823456789", &len))
            << l.format;
        out.resize(len);
        const std::string path = scratch_.Sub("enc" + std::to_string(l.format) + ".jpg");
        CosWriteFile(path, out);
        uint16_t format = 0;
        EXPECT_LE(LumaDiff(path, scratch_, &format), 2) << "layout " << l.format;
        // Only layout 8 also has its decoded sampling checked.
        if (l.format == 8) {
            EXPECT_EQ(EN_JPEG_DEC_FMT_H2V2, format);
        }
    }
}

TEST_F(JpegDecoder, CraftedFilesGiveTheirResults) {
    const Bytes base = CosReadFile<Bytes>(dir_->Sub("baseline.jpg"));
    const Bytes restarts = CosReadFile<Bytes>(dir_->Sub("restart1b.jpg"));
    // SOF offsets follow the JPEG layout: +1 is the marker, +5..6 the height, +7..8 the width. At
    // DQT, +4 is the precision/id byte and +5 the first entry.
    const size_t sof = FindSegment(base, 0xC0), dqt = FindSegment(base, 0xDB), sos = FindSegment(base, 0xDA);
    ASSERT_TRUE(sof && dqt && sos);

    struct Case {
        const char *name;
        Bytes data;
        uint16_t result;
    };
    std::vector<Case> cases;
    {
        // The scan runs from SOS looking for FF D0 to FF D7. Restart markers count D0, D1, D2, …,
        // so the third one found must be D2, which the assert checks before it becomes D3.
        Bytes f = restarts;  // the third restart marker made RST3 where RST2 is due
        int seen = 0;
        for (size_t i = FindSegment(f, 0xDA); i + 1 < f.size(); ++i)
            if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7 && ++seen == 3) {
                ASSERT_EQ(0xD2, f[i + 1]);
                f[i + 1] = 0xD3;
                break;
            }
        cases.push_back({"RST3 for RST2", f, EN_JPEG_DEC_RESTART_ORDER});
    }
    {
        Bytes f = base;
        f[sof + 1] = 0xC3;
        cases.push_back({"SOF3", f, EN_JPEG_DEC_SOF3});
    }
    {
        Bytes f = base;
        f[sof + 5] = f[sof + 6] = 0;
        cases.push_back({"height 0", f, EN_JPEG_DEC_HEIGHT_ZERO});
    }
    {
        Bytes f = base;
        // 0x1000 is 4096 and 0x270F is 9999, so the height alone is allowed but the product is
        // refused.
        f[sof + 5] = 0x10, f[sof + 6] = 0x00;  // 4096 high
        f[sof + 7] = 0x27, f[sof + 8] = 0x0F;  // 9999 wide
        cases.push_back({"9999 x 4096", f, EN_JPEG_DEC_TOO_LARGE});
    }
    {
        Bytes f = base;
        // 0x1001 is 4097, one row over the height that the 9999 x 4096 case accepts on its own.
        f[sof + 5] = 0x10, f[sof + 6] = 0x01;
        cases.push_back({"height 4097", f, EN_JPEG_DEC_HEIGHT_LARGE});
    }
    {
        Bytes f = base;
        f[dqt + 4] = 0x05;  // table id 5
        cases.push_back({"DQT id", f, EN_JPEG_DEC_DQT_ID});
    }
    {
        Bytes f = base;
        f[dqt + 5] = 0;  // a zero quantiser
        cases.push_back({"DQT zero", f, EN_JPEG_DEC_DQT_ZERO});
    }
    {
        Bytes f = base;
        // 0x10 sets the precision nibble to 1 and keeps table id 0.
        f[dqt + 4] = 0x10;  // 16-bit entries
        cases.push_back({"DQT 16-bit", f, EN_JPEG_DEC_DQT_16BIT});
    }
    // The file is cut halfway between the SOS offset and the end, so the cut falls inside the
    // entropy-coded data.
    cases.push_back({"cut in the scan", Bytes(base.begin(), base.begin() + (sos + base.size()) / 2),
                     EN_JPEG_DEC_TRUNCATED});
    cases.push_back({"no SOI", Bytes(base.begin() + 2, base.end()), EN_JPEG_DEC_NO_SOI});
    cases.push_back({"SOS first", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0}, 
                     EN_JPEG_DEC_SOS_BEFORE_FRAME});
    cases.push_back({"SOI inside", Bytes{0xFF, 0xD8, 0xFF, 0xD8}, EN_JPEG_DEC_SOI_INSIDE});
    // The expected code is the base value plus the restart number, so FF D5 gives base + 5.
    cases.push_back({"RST outside", Bytes{0xFF, 0xD8, 0xFF, 0xD5}, EN_JPEG_DEC_RST_OUTSIDE + 5});
    cases.push_back({"DAC", Bytes{0xFF, 0xD8, 0xFF, 0xCC}, EN_JPEG_DEC_DAC});
    cases.push_back({"no marker", Bytes{0xFF, 0xD8, 0x00}, EN_JPEG_DEC_NO_MARKER});
    {
        Bytes f = base;  // an APP1 and a COM before SOS are skipped
        const Bytes extra = {0xFF, 0xE1, 0x00, 0x05, 'a', 'b', 'c', 0xFF, 0xFE, 0x00, 0x04, 'h', 'i'};
        f.insert(f.begin() + static_cast<long>(sos), extra.begin(), extra.end());
        cases.push_back({"APP1 and COM", f, EN_JPEG_DEC_OK});
    }

    stru_JPEG_DEC_RECORD *rec = Jpeg_DecCreate();
    ASSERT_NE(nullptr, rec);
    for (const auto &c : cases) {
        // pic starts as a non-null sentinel and format as 77. This shows that a failing decode
        // sets pic to null and leaves format untouched.
        uint8_t *pic = reinterpret_cast<uint8_t *>(1);
        uint16_t format = 77, height = 77, width = 77;
        const uint16_t r = Jpeg_DecodeImage(rec, c.data.data(), static_cast<uint32_t>(c.data.size()), &pic, &format,
                                            &height, &width);
        EXPECT_EQ(c.result, r) << c.name;
        if (r != EN_JPEG_DEC_OK) {
            EXPECT_EQ(nullptr, pic) << c.name;
            EXPECT_EQ(77, format) << c.name;
        } else {
            EXPECT_EQ(320, width);
            EXPECT_EQ(240, height);
        }
    }
    Jpeg_DecDestroy(rec);
}

// Flipped and cut files: every decode ends with a result. The sanitizer
// flavour checks that nothing is read or written outside the buffers.
TEST_F(JpegDecoder, MutatedCorpusEndsWithAResult) {
    // JPEG_FUZZ_ITERS overrides the default number of iterations.
    int iters = 3000;
    if (const char *env = std::getenv("JPEG_FUZZ_ITERS")) iters = std::atoi(env);
    // The fixed seed makes every run apply the same sequence of mutations.
    std::mt19937 rng(1213);
    std::vector<Bytes> files;
    for (const auto &f : corpus_) files.push_back(CosReadFile<Bytes>(f));
    files.push_back(CosReadFile<Bytes>(nodht_));
    int ok = 0;
    for (int i = 0; i < iters; ++i) {
        Bytes f = files[rng() % files.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // f never becomes empty, because case 3 keeps at least one byte. Later edits in the
            // same iteration pick positions within the shortened file.
            const size_t at = rng() % f.size();
            switch (rng() % 5) {
            case 0: f[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: f[at] = 0xFF; break;
            case 2: f[at] = static_cast<uint8_t>(rng()); break;
            // Truncates at the chosen offset, keeping at least one byte.
            case 3: f.resize(std::max<size_t>(at, 1)); break;
            default:  // a header byte (the first 700 hold the tables and frame)
                // The byte index is limited to the first 700 bytes, or fewer when the file is
                // already shorter.
                f[rng() % std::min<size_t>(700, f.size())] = static_cast<uint8_t>(rng());
                break;
            }
        }
        ok += Jpeg_FuzzOne(f.data(), f.size()) == EN_JPEG_DEC_OK;
    }
    // Passes only if at least one mutated file gave a result other than EN_JPEG_DEC_OK.
    EXPECT_LT(ok, iters);  // the loop did reach the error paths
}

}  // namespace

// The fuzz program's seed corpus (fuzz/jpeg_seeds): every sampling the
// decoder takes, grey, progressive and restart markers decode; ffmpeg's
// 4:2:2 (luma 2x2, chroma 1x2) is refused.
TEST(JpegDecoderSeeds, TheFuzzSeedsDecodeExceptTheRefusedSampling) {
    const std::vector<std::string> seeds = {"grey",   "progressive420", "restart422", "yuv420",
                                            "yuv422", "yuv440",         "yuv444"};
    // The seeds are read from the source tree, relative to the test source directory.
    const std::string dir = CosTestSourceDir() + "/../fuzz/jpeg_seeds/";
    for (const std::string &name : seeds) {
        const Bytes f = CosReadFile<Bytes>(dir + name + ".jpg");
        ASSERT_FALSE(f.empty()) << name;
        EXPECT_EQ(EN_JPEG_DEC_OK, Jpeg_FuzzOne(f.data(), f.size())) << name;
    }
    const Bytes refused = CosReadFile<Bytes>(dir + "ffmpeg_422_refused.jpg");
    ASSERT_FALSE(refused.empty());
    // Only this file is expected to fail, with any error result.
    EXPECT_NE(EN_JPEG_DEC_OK, Jpeg_FuzzOne(refused.data(), refused.size()));
}
