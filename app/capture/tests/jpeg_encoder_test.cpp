// The JPEG encoder: tables and headers by their bytes, every input layout
// read back by djpeg against the samples it was given, the bit stream's
// stuffing and end, the output bound, and the refused inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "capture_test_util.h"
#include "cos_test_dir.h"
#include "cos_types.h"
#include "jpeg_encoder_int.h"

namespace {

// Nine-character tag: APP0 carries it right after "JFIF0", shorter tags are refused and longer
// ones are cut to their first nine characters.
constexpr const char *kTag = "823456789";

// Encodes into a scratch buffer of w*h*12+4096 bytes (7168 for 16x16) and trims it to the reported
// length; on failure it returns an empty vector and, if asked, leaves the status in *result, so
// callers test empty().
Bytes Encode(Bytes frame, uint32_t format, uint32_t w, uint32_t h, uint32_t quality, uint32_t *result = nullptr) {
    Bytes out(static_cast<size_t>(w) * h * 12 + 4096);
    uint32_t len = 0;
    const uint32_t r = Jpeg_EncodeImage(frame.data(), out.data(), static_cast<uint32_t>(out.size()), quality, format,
                                        w, h, kTag, &len);
    if (result) *result = r;
    if (r != COS_OK) return {};
    out.resize(len);
    return out;
}

// Segments up to SOS: marker code -> list of payloads (length bytes excluded).
std::multimap<uint8_t, Bytes> Segments(const Bytes &jpeg, size_t *sosEnd = nullptr) {
    // Starts at offset 2 to skip SOI. Each segment is FF, code, then a big-endian length that
    // counts its own two bytes, so a DQT of length 0x43 yields a 65-byte payload.
    std::multimap<uint8_t, Bytes> segs;
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        const uint8_t code = jpeg[p + 1];
        const size_t len = static_cast<size_t>(jpeg[p + 2]) << 8 | jpeg[p + 3];
        // A length below 2 or one running past the end stops the walk rather than slicing outside
        // the buffer.
        if (len < 2 || p + 2 + len > jpeg.size()) break;
        segs.emplace(code, Bytes(jpeg.begin() + static_cast<long>(p + 4), jpeg.begin() + static_cast<long>(p + 2 + len)));
        p += 2 + len;
        // After SOS comes entropy-coded data, not segments; sosEnd then holds the offset of its
        // first byte.
        if (code == 0xDA) {
            if (sosEnd) *sosEnd = p;
            break;
        }
    }
    return segs;
}

// Huffman tables of DHT payloads: class/id -> counts and symbols.
std::map<uint8_t, Bytes> HuffTablesOf(const std::multimap<uint8_t, Bytes> &segs) {
    // One DHT payload can hold several tables back to back, each a class/id byte, 16 counts and as
    // many symbols as the counts add up to. Keying by class/id makes two files compare equal
    // however their tables are split across segments.
    std::map<uint8_t, Bytes> tables;
    auto range = segs.equal_range(0xC4);
    for (auto it = range.first; it != range.second; ++it) {
        const Bytes &s = it->second;
        size_t p = 0;
        // Runs while a whole 17-byte table header is left in the payload.
        while (p + 17 <= s.size()) {
            size_t n = 0;
            for (int i = 1; i <= 16; ++i) n += s[p + i];
            tables[s[p]] = Bytes(s.begin() + static_cast<long>(p + 1), s.begin() + static_cast<long>(p + 17 + n));
            p += 17 + n;
        }
    }
    return tables;
}

TEST(JpegTables, QuantTablesScaleWithQuality) {
    stru_JPEG_ENCODER e;
    Jpeg_InitQuantTables(&e, 80);
    // At quality 80 the stored order is the zigzag order the DQT segment writes.
    EXPECT_EQ((Bytes{6, 4, 4, 5, 4, 4, 6, 5}), Bytes(e.aucLumaTable, e.aucLumaTable + 8));
    EXPECT_EQ((Bytes{6, 7, 7, 9, 8, 9, 18, 10}), Bytes(e.aucChromaTable, e.aucChromaTable + 8));
    // These are the first natural-order rows, the row djpeg lists.
    const uint8_t lumaRow[] = {6, 4, 4, 6, 9, 16, 20, 24}, chromaRow[] = {6, 7, 9, 18, 39, 39, 39, 39};
    for (int i = 0; i < 8; ++i) {
        // g_aucJpegZigzag maps natural position i to its place in the zigzag-ordered table.
        EXPECT_EQ(lumaRow[i], e.aucLumaTable[g_aucJpegZigzag[i]]);
        EXPECT_EQ(chromaRow[i], e.aucChromaTable[g_aucJpegZigzag[i]]);
        // The reciprocals are kept in natural order: 32767/6 = 5461, 32767/4 = 8191.
        EXPECT_EQ(32767 / lumaRow[i], e.ausLumaRecip[i]);
    }
    // Quality 50 gives the base tables unscaled: luma 16 first and 99 last, chroma 17 first.
    Jpeg_InitQuantTables(&e, 50);
    EXPECT_EQ(16, e.aucLumaTable[0]);
    EXPECT_EQ(99, e.aucLumaTable[63]);
    EXPECT_EQ(17, e.aucChromaTable[0]);
    // Quality 100 and anything above it give all ones, never a zero quantiser.
    for (uint32_t q : {100u, 150u}) {
        Jpeg_InitQuantTables(&e, q);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(1, e.aucLumaTable[i]) << q;
        for (int i = 0; i < 64; ++i) ASSERT_EQ(1, e.aucChromaTable[i]) << q;
    }
    // Quality 0 is still accepted and gives twice the base values, 32 and 198, which still fit a
    // byte.
    Jpeg_InitQuantTables(&e, 0);
    EXPECT_EQ(32, e.aucLumaTable[0]);
    EXPECT_EQ(198, e.aucLumaTable[63]);
    // The reciprocal is truncated 15-bit division for every byte-sized quantiser.
    for (uint32_t q = 1; q <= 255; ++q) ASSERT_EQ(32767 / q, Jpeg_Reciprocal15(q)) << q;
}

// Jpeg_EncodeMcu (vector steps where the processor has them) writes exactly
// the bits of the plain steps, Jpeg_EncodeBlock per block, at any quality,
// for blocks of extremes (flat, checkered, striped) and of noise.
TEST(JpegBitstream, McuCoderEqualsThePlainSteps) {
    // Flat blocks at black, white and mid-grey, then patterns with the largest AC terms.
    std::vector<Bytes> blocks = {Bytes(64, 0), Bytes(64, 255), Bytes(64, 128)};
    Bytes checker(64), stripes(64), ramp(64);
    for (int i = 0; i < 64; ++i) {
        // Checker flips every pixel, stripes split each row into a bright and a dark half, and the
        // ramp climbs 0, 4, ..., 252.
        checker[i] = ((i / 8 + i % 8) & 1) ? 255 : 0;
        stripes[i] = (i % 8) < 4 ? 255 : 0;
        ramp[i] = static_cast<uint8_t>(i * 4);
    }
    blocks.insert(blocks.end(), {checker, stripes, ramp});
    // 250 noise blocks, one per seed, so the two coders are compared on varied coefficient runs.
    for (uint32_t seed = 0; seed < 250; ++seed) blocks.push_back(RandomBytes(64, seed));
    // A grey picture one block high, one block per MCU.
    const uint32_t w = static_cast<uint32_t>(8 * blocks.size()), h = 8;
    Bytes frame(static_cast<size_t>(w) * h);
    for (size_t b = 0; b < blocks.size(); ++b)
        for (int i = 0; i < 64; ++i) frame[(i / 8) * w + b * 8 + i % 8] = blocks[b][i];
    for (uint32_t q : {0u, 50u, 80u, 100u}) {
        SCOPED_TRACE(q);
        // w*64 bytes per stream is far beyond any 256 blocks can need, so running out of room is
        // not the case under test.
        Bytes fast(w * 64), plain(w * 64);
        stru_JPEG_ENCODER a, b;
        // Both encoders read the same frame and differ only in their output buffers.
        Jpeg_InitEncoder(&a, frame.data(), EN_JPEG_FMT_GREY, w, h, fast.data(), fast.data() + fast.size());
        Jpeg_InitEncoder(&b, frame.data(), EN_JPEG_FMT_GREY, w, h, plain.data(), plain.data() + plain.size());
        Jpeg_InitQuantTables(&a, q);
        Jpeg_InitQuantTables(&b, q);
        // The picture is one MCU row high, so only the column is stepped.
        for (uint32_t col = 0; col < a.uiMcusAcross; ++col) {
            a.uiMcuCol = b.uiMcuCol = col;
            Jpeg_ReadMcu(&a);
            Jpeg_EncodeMcu(&a);
            Jpeg_ReadMcu(&b);
            // A grey MCU is the single block asY1, so the plain path codes just that block, with 0
            // as its last argument.
            Jpeg_EncodeBlock(&b, b.asY1, 0);
        }
        // After closing, pucOut marks where each stream ends, which the comparison below relies
        // on.
        Jpeg_CloseBitstream(&a);
        Jpeg_CloseBitstream(&b);
        // A full buffer would cut a stream short and make the comparison meaningless.
        ASSERT_FALSE(a.bFull || b.bFull);
        EXPECT_EQ(Bytes(plain.data(), b.pucOut), Bytes(fast.data(), a.pucOut));
    }
}

// Our DHT carries the same four tables as the ones cjpeg writes by default
// (the Annex K tables), and quality 50 the same DQT tables as cjpeg -quality 50.
TEST(JpegTables, DhtAndDqtEqualCjpegs) {
    CosTestDir dir;
    // A 16x16 binary PPM, every byte 0x80, as cjpeg's input.
    std::string ppm = "P6\n16 16\n255\n";
    ppm.append(16 * 16 * 3, '\x80');
    CosWriteFile(dir.Sub("in.ppm"), ppm);
    ASSERT_EQ(0, CosRunTool("cjpeg -quality 50 -baseline -outfile " + dir.Sub("ref.jpg") + " " + dir.Sub("in.ppm"))
                     .status);
    const auto ref = Segments(CosReadFile<Bytes>(dir.Sub("ref.jpg")));
    // 384 bytes is a 16x16 I420 frame (256 Y plus 64 Cb plus 64 Cr), all mid-grey.
    const Bytes ours = Encode(Bytes(16 * 16 * 3 / 2, 128), EN_JPEG_FMT_I420, 16, 16, 50);
    const auto mine = Segments(ours);
    EXPECT_EQ(HuffTablesOf(ref), HuffTablesOf(mine));
    ASSERT_EQ(1u, mine.count(0xC4));
    // The DHT payload is the whole segment less its marker and length, four bytes.
    EXPECT_EQ(JPEG_DHT_BYTES - 4, mine.find(0xC4)->second.size());
    std::vector<Bytes> refDqt, ourDqt;
    // cjpeg may put both tables in one DQT segment, so each payload is split into 65-byte entries,
    // one id byte plus 64 values.
    for (auto [it, end] = ref.equal_range(0xDB); it != end; ++it) {
        for (size_t p = 0; p + 65 <= it->second.size(); p += 65) refDqt.emplace_back(it->second.begin() + p, it->second.begin() + p + 65);
    }
    // Ours is taken whole: one table per DQT segment.
    for (auto [it, end] = mine.equal_range(0xDB); it != end; ++it) ourDqt.push_back(it->second);
    EXPECT_EQ(refDqt, ourDqt);
}

TEST(JpegHeaders, App0TagsAndHeaderLengths) {
    for (uint32_t format : {EN_JPEG_FMT_I420, EN_JPEG_FMT_GREY}) {
        // 256 bytes is 16x16 grey; 384 is 16x16 I420.
        const size_t frame = format == EN_JPEG_FMT_GREY ? 256 : 384;
        const Bytes jpeg = Encode(Bytes(frame, 128), format, 16, 16, 80);
        ASSERT_FALSE(jpeg.empty());
        // Bytes 2..19: the APP0 marker, length 16, "JFIF0" and the nine tag characters, 4+5+9
        // bytes.
        const std::string head(jpeg.begin() + 2, jpeg.begin() + 20);
        EXPECT_EQ(std::string("\xFF\xE0\x00\x10JFIF0823456789", 18), head);
        // A second FF E0 segment of length 0x16 follows at bytes 20..43.
        EXPECT_EQ(std::string("\xFF\xE0\x00\x16" "Exif 123456789012345", 24), std::string(jpeg.begin() + 20, jpeg.begin() + 44));
        size_t sosEnd = 0;
        const auto segs = Segments(jpeg, &sosEnd);
        // The headers have a fixed length per colour class, so SOS ends exactly at the named
        // constant.
        EXPECT_EQ(format == EN_JPEG_FMT_GREY ? JPEG_HEADER_BYTES_GREY : JPEG_HEADER_BYTES_COLOUR, sosEnd);
        // Both DQT tables and all four Huffman tables, also for grey.
        EXPECT_EQ(2u, segs.count(0xDB));
        EXPECT_EQ(4u, HuffTablesOf(segs).size());
        // Byte 5 of the SOF0 payload is the component count, after one precision byte and two
        // 16-bit dimensions.
        EXPECT_EQ(format == EN_JPEG_FMT_GREY ? 1 : 3, segs.find(0xC0)->second[5]);
        // The SOS payload opens with its component count.
        EXPECT_EQ(format == EN_JPEG_FMT_GREY ? 1 : 3, segs.find(0xDA)->second[0]);
    }
}

// A uniform mid-grey MCU codes every block as DC difference 0 and EOB:
// Y 00 1010 four times, Cb 00 00, Cr 00 00, then EOI.
TEST(JpegBitstream, MidGreyIsDcZeroAndEob) {
    // 16x16 I420 is one MCU: four Y blocks, Cb, Cr.
    const Bytes jpeg = Encode(Bytes(16 * 16 * 3 / 2, 128), EN_JPEG_FMT_I420, 16, 16, 80);
    // 24 bits of Y plus 4 of Cb plus 4 of Cr are 32 bits, exactly four data bytes with no padding,
    // then the two EOI bytes.
    ASSERT_EQ(JPEG_HEADER_BYTES_COLOUR + 6, jpeg.size());
    // 001010 four times, then 0000 0000, packs into 00101000 10100010 10001010 00000000.
    EXPECT_EQ((Bytes{0x28, 0xA2, 0x8A, 0x00, 0xFF, 0xD9}), Bytes(jpeg.end() - 6, jpeg.end()));
}

// The edge of a 168x90 frame: the bottom MCU row has 10 valid luma rows and
// 5 chroma rows, the rightmost MCU 8 valid luma columns; the rest repeats
// the last valid row and column.
TEST(JpegBitstream, PartialMcusRepeatTheLastRowAndColumn) {
    const uint32_t w = 168, h = 90;
    // 168*90 luma plus two 84x45 chroma planes.
    Bytes f(w * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) f[y * w + x] = static_cast<uint8_t>(y + (x >= 160 ? x - 160 : 0));
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w / 2; ++x) {
            // Cb is 100 plus its chroma row, Cr 50 plus its chroma column; Cb starts at w*h and Cr
            // at w*h*5/4.
            f[w * h + y * (w / 2) + x] = static_cast<uint8_t>(100 + y);
            f[w * h * 5 / 4 + y * (w / 2) + x] = static_cast<uint8_t>(50 + x);
        }
    stru_JPEG_ENCODER e;
    // Only reading is tested, so the output buffer is never filled.
    Bytes out(16);
    Jpeg_InitEncoder(&e, f.data(), EN_JPEG_FMT_I420, w, h, out.data(), out.data() + out.size());
    // 168/16 = 10.5 rounds up to 11 MCUs across; 90/16 = 5.6 rounds up to 6 down.
    EXPECT_EQ(11u, e.uiMcusAcross);
    EXPECT_EQ(6u, e.uiMcusDown);
    // The bottom-right MCU, luma rows 80..95 and columns 160..175.
    e.uiMcuRow = 5, e.uiMcuCol = 10;
    Jpeg_ReadMcu(&e);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            // Y1 rows 80..87 are all inside; Y3 and Y4 cover 88..95, of which only 88 and 89
            // exist, hence the clamp at 89.
            const int row = 80 + r, srcRow = std::min(88 + r, 89);
            EXPECT_EQ(row + c, e.asY1[r * 8 + c]);
            // Y2 covers columns 168..175, all past the width, so every column repeats column 167:
            // row+7.
            EXPECT_EQ(row + 7, e.asY2[r * 8 + c]) << "Y2 repeats Y1's last column";
            EXPECT_EQ(srcRow + 7, e.asY4[r * 8 + c]) << "Y4 repeats the last valid row and column";
            EXPECT_EQ(srcRow + c, e.asY3[r * 8 + c]);
            // Cb rows 40..47 of 45 clamp at 44; Cr columns 80..87 of 84 clamp at 83.
            EXPECT_EQ(100 + std::min(40 + r, 44), e.asCb[r * 8 + c]);
            EXPECT_EQ(50 + std::min(80 + c, 83), e.asCr[r * 8 + c]);
        }
    }
}

// Y, Cb, Cr of pixel (x, y) of a frame in a coding layout.
void YccAt(const Bytes &f, uint32_t format, uint32_t w, uint32_t h, uint32_t x, uint32_t y, int *ycc) {
    // n is the luma sample count, the start of the chroma planes in planar layouts.
    const size_t n = static_cast<size_t>(w) * h;
    switch (format) {
        // Grey has no chroma; 128 is the neutral value the comparison converts with.
        case EN_JPEG_FMT_GREY: ycc[0] = f[y * w + x], ycc[1] = ycc[2] = 128; return;
        case EN_JPEG_FMT_YUV420_GROUPS: {
            // A 2x2 pixel group takes 6 bytes, four Y then Cb and Cr, so a group row is 3*w bytes;
            // at w=18 pixel (3,1) is in group 6 at Y byte 9.
            const size_t g = (y / 2) * 3 * w + (x / 2) * 6;
            ycc[0] = f[g + (y & 1) * 2 + (x & 1)], ycc[1] = f[g + 4], ycc[2] = f[g + 5];
            return;
        }
        case EN_JPEG_FMT_YUYV: {
            // YUYV packs a pixel pair as Y0 U Y1 V in 4 bytes, 2*w bytes a row.
            const size_t g = y * 2 * w + (x / 2) * 4;
            ycc[0] = f[g + (x & 1) * 2], ycc[1] = f[g + 1], ycc[2] = f[g + 3];
            return;
        }
        case EN_JPEG_FMT_YUV444:
        case EN_JPEG_FMT_RGB24:
        // After the call the packed RGB layouts hold Y, Cb, Cr in the same three bytes.
        case EN_JPEG_FMT_BGR24: {
            const size_t p = (y * w + x) * 3;
            ycc[0] = f[p], ycc[1] = f[p + 1], ycc[2] = f[p + 2];
            return;
        }
        case EN_JPEG_FMT_I420: {
            // I420 chroma planes are w/2 by h/2, Cr starting a quarter plane after Cb.
            const size_t c = (y / 2) * (w / 2) + x / 2;
            ycc[0] = f[y * w + x], ycc[1] = f[n + c], ycc[2] = f[n + n / 4 + c];
            return;
        }
        case EN_JPEG_FMT_I422: {
            // I422 chroma planes are w/2 by h, Cr starting half a plane after Cb.
            const size_t c = y * (w / 2) + x / 2;
            ycc[0] = f[y * w + x], ycc[1] = f[n + c], ycc[2] = f[n + n / 2 + c];
            return;
        }
        default:  // planes
            // Three full planes: I444 and the RGB plane layouts after conversion.
            ycc[0] = f[y * w + x], ycc[1] = f[n + y * w + x], ycc[2] = f[2 * n + y * w + x];
    }
}

// A frame of a layout filled from a smooth scene (the RGB layouts hold
// colours; the encoder turns them into Y, Cb, Cr in place).
Bytes LayoutFrame(uint32_t format, uint32_t w, uint32_t h) {
    auto val = [](uint32_t x, uint32_t y, int k) {
        // Channel k is a slanted gradient held within 60..199.
        return static_cast<uint8_t>(60 + (k * 37 + x * (5 + k) + y * (7 - k)) % 140);
    };
    const size_t n = static_cast<size_t>(w) * h;
    Bytes f;
    switch (format) {
        case EN_JPEG_FMT_GREY:
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) f.push_back(val(x, y, 0));
            return f;
        case EN_JPEG_FMT_YUV420_GROUPS:
            // Groups are written in the order YccAt reads them: the 2x2 lumas row by row, then the
            // group's chroma.
            for (uint32_t y = 0; y < h; y += 2)
                for (uint32_t x = 0; x < w; x += 2)
                    f.insert(f.end(), {val(x, y, 0), val(x + 1, y, 0), val(x, y + 1, 0), val(x + 1, y + 1, 0),
                                       val(x, y, 1), val(x, y, 2)});
            return f;
        case EN_JPEG_FMT_YUYV:
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; x += 2) f.insert(f.end(), {val(x, y, 0), val(x, y, 1), val(x + 1, y, 0), val(x, y, 2)});
            return f;
        case EN_JPEG_FMT_YUV444:
        case EN_JPEG_FMT_RGB24:
        case EN_JPEG_FMT_BGR24:
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) f.insert(f.end(), {val(x, y, 0), val(x, y, 1), val(x, y, 2)});
            return f;
        default: {
            // Chroma planes are w/2 wide for I420 and I422 and h/2 high only for I420; the rest
            // here keep full planes.
            const uint32_t cw = format == EN_JPEG_FMT_I420 || format == EN_JPEG_FMT_I422 ? w / 2 : w;
            const uint32_t ch = format == EN_JPEG_FMT_I420 ? h / 2 : h;
            f.resize(n + 2 * static_cast<size_t>(cw) * ch);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) f[y * w + x] = val(x, y, 0);
            for (int k = 1; k <= 2; ++k)
                for (uint32_t y = 0; y < ch; ++y)
                    for (uint32_t x = 0; x < cw; ++x) f[n + (k - 1) * cw * ch + y * cw + x] = val(x * (w / cw), y * (h / ch), k);
            return f;
        }
    }
}

// Every input layout, at sizes with partial MCUs, decodes at its size to
// the samples it was given.
TEST(JpegLayouts, EveryLayoutDecodesAtItsSize) {
    CosTestDir dir;
    struct Case {
        uint32_t format, w, h;
    };
    // Widths and heights that are not MCU multiples; subsampled layouts keep the even dimensions
    // they need.
    const Case cases[] = {{EN_JPEG_FMT_GREY, 17, 9},       {EN_JPEG_FMT_YUV420_GROUPS, 18, 10},
                          {EN_JPEG_FMT_YUYV, 18, 9},       {EN_JPEG_FMT_YUV444, 17, 9},
                          {EN_JPEG_FMT_RGB24, 17, 9},      {EN_JPEG_FMT_BGR24, 17, 9},
                          {EN_JPEG_FMT_I420, 40, 22},      {EN_JPEG_FMT_I420, 160, 90},
                          {EN_JPEG_FMT_I422, 18, 9},       {EN_JPEG_FMT_I444, 17, 9},
                          {EN_JPEG_FMT_RGB_PLANES, 17, 9}, {EN_JPEG_FMT_BGR_PLANES, 17, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        Bytes frame = LayoutFrame(c.format, c.w, c.h);
        Bytes out(static_cast<size_t>(c.w) * c.h * 12 + 4096);
        uint32_t len = 0;
        ASSERT_EQ(COS_OK, Jpeg_EncodeImage(frame.data(), out.data(), static_cast<uint32_t>(out.size()), 90, c.format,
                                           c.w, c.h, kTag, &len));
        out.resize(len);
        CosWriteFile(dir.Sub("t.jpg"), out);
        const Decoded d = DjpegDecode(dir.Sub("t.jpg"), dir.Sub("t.pnm"));
        ASSERT_TRUE(d.ok) << d.messages;
        EXPECT_EQ(c.w, d.width);
        EXPECT_EQ(c.h, d.height);
        // What the decoder should show: the frame's samples after the call
        // (the RGB layouts now hold Y, Cb, Cr).
        Bytes want;
        for (uint32_t y = 0; y < c.h; ++y) {
            for (uint32_t x = 0; x < c.w; ++x) {
                int ycc[3];
                YccAt(frame, c.format, c.w, c.h, x, y, ycc);
                // Grey decodes to one channel; colour is compared after the JFIF conversion to
                // RGB.
                if (d.channels == 1) {
                    want.push_back(static_cast<uint8_t>(ycc[0]));
                } else {
                    uint8_t rgb[3];
                    JfifRgb(ycc[0], ycc[1], ycc[2], rgb);
                    want.insert(want.end(), rgb, rgb + 3);
                }
            }
        }
        ASSERT_EQ(want.size(), d.pixels.size());
        // 30 dB allows for quantisation at quality 90 while still catching misplaced samples.
        EXPECT_GE(Psnr(want.data(), d.pixels.data(), want.size()), 30.0);
    }
}

// The RGB layouts are converted in place: the frame holds Y, Cb, Cr after.
TEST(JpegLayouts, RgbInputsHoldYccAfterTheCall) {
    for (uint32_t format : {EN_JPEG_FMT_RGB24, EN_JPEG_FMT_BGR24}) {
        // One red pixel; BGR stores it with red last.
        Bytes red = format == EN_JPEG_FMT_RGB24 ? Bytes{255, 0, 0} : Bytes{0, 0, 255};
        Bytes out(2048);
        uint32_t len = 0;
        ASSERT_EQ(COS_OK, Jpeg_EncodeImage(red.data(), out.data(), 2048, 80, format, 1, 1, kTag, &len));
        // The bytes are replaced in place by its Y, Cb, Cr: 82, 90, 240.
        EXPECT_EQ((Bytes{82, 90, 240}), red) << format;
    }
    // A 1x1 frame's three planes are one byte each.
    Bytes planes = {255, 0, 0};  // R, G, B planes of one red pixel
    Bytes out(2048);
    uint32_t len = 0;
    ASSERT_EQ(COS_OK, Jpeg_EncodeImage(planes.data(), out.data(), 2048, 80, EN_JPEG_FMT_RGB_PLANES, 1, 1, kTag, &len));
    EXPECT_EQ((Bytes{82, 90, 240}), planes);
}

// Full-range noise: the stream stuffs every 0xFF, ends in EOI, and at
// quality 100 (all quantisers 1) a grey picture comes back nearly exact.
TEST(JpegBitstream, NoiseStuffsEveryFfAndSurvivesQuality100) {
    CosTestDir dir;
    const uint32_t w = 64, h = 48;
    for (uint32_t format : {EN_JPEG_FMT_GREY, EN_JPEG_FMT_I444}) {
        SCOPED_TRACE(format);
        // Three planes for I444; the format doubles as the seed.
        const Bytes frame = RandomBytes(format == EN_JPEG_FMT_GREY ? w * h : 3 * w * h, format);
        const Bytes jpeg = Encode(frame, format, w, h, 100);
        ASSERT_FALSE(jpeg.empty());
        size_t sosEnd = 0;
        // Only the offset where entropy data begins is wanted here.
        Segments(jpeg, &sosEnd);
        ASSERT_GT(sosEnd, 0u);
        EXPECT_EQ(0xFF, jpeg[jpeg.size() - 2]);
        EXPECT_EQ(0xD9, jpeg[jpeg.size() - 1]);
        size_t ffs = 0;
        // Stops before the final EOI; after a 0xFF the stuffed byte is skipped so it is not
        // scanned again.
        for (size_t i = sosEnd; i + 2 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF) {
                ++ffs;
                ASSERT_EQ(0x00, jpeg[i + 1]) << "unstuffed 0xFF at " << i;
                ++i;
            }
        }
        // Ensures the stuffing check above actually met a 0xFF.
        EXPECT_GT(ffs, 0u);
        CosWriteFile(dir.Sub("n.jpg"), jpeg);
        const Decoded d = DjpegDecode(dir.Sub("n.jpg"), dir.Sub("n.pnm"));
        ASSERT_TRUE(d.ok) << d.messages;
        if (format == EN_JPEG_FMT_GREY) {
            // Only grey is compared against the source; I444 must just decode.
            EXPECT_GE(Psnr(frame.data(), d.pixels.data(), frame.size()), 40.0);
        }
    }
}

// A noisy 1280x720 frame at quality 80 into an uncompressed-frame-sized
// buffer fits or is refused as full; smaller buffers are refused as full.
TEST(JpegBounds, OutputBufferIsNeverPassed) {
    const uint32_t w = 1280, h = 720;
    const Bytes frame = RandomBytes(static_cast<size_t>(w) * h * 3 / 2, 99);
    // From the uncompressed size, 1382400 bytes, down to less than the headers.
    for (size_t cap : {static_cast<size_t>(w) * h * 3 / 2, static_cast<size_t>(100000), static_cast<size_t>(1000),
                       static_cast<size_t>(JPEG_HEADER_BYTES_COLOUR), static_cast<size_t>(10)}) {
        SCOPED_TRACE(cap);
        Bytes in = frame;
        std::vector<uint8_t> out(cap);  // exact size: AddressSanitizer sees any byte past it
        // A sentinel to show whether a failing call wrote the length.
        uint32_t len = 12345;
        const uint32_t r = Jpeg_EncodeImage(in.data(), out.data(), static_cast<uint32_t>(cap), 80, EN_JPEG_FMT_I420,
                                            w, h, kTag, &len);
        if (r == COS_OK) {
            EXPECT_LE(len, cap);
            // The last byte written is the second EOI byte.
            EXPECT_EQ(0xD9, out[len - 1]);
        } else {
            EXPECT_EQ(JPEG_ERR_FULL, r);
            EXPECT_EQ(12345u, len) << "length set on failure";
        }
        // Noise this large cannot fit 100000 bytes at quality 80, so every capacity from there
        // down is refused.
        if (cap <= 100000) {
            EXPECT_EQ(JPEG_ERR_FULL, r);
        }
    }
}

TEST(JpegBounds, RefusedInputs) {
    // The output starts zeroed and clean keeps a copy, so any write by a refused call shows.
    Bytes frame(64 * 64 * 3, 128), out(64 * 1024, 0);
    const Bytes clean = out;
    uint32_t len = 0;
    auto enc = [&](uint32_t format, uint32_t w, uint32_t h, const char *tag) {
        return Jpeg_EncodeImage(frame.data(), out.data(), static_cast<uint32_t>(out.size()), 80, format, w, h, tag, &len);
    };
    struct Case {
        const char *what;
        uint32_t got;
    };
    // Odd dimensions are refused only for layouts that halve that dimension; format codes 0, 3 and
    // 13 are refused.
    const Case cases[] = {
        {"odd width, 4:2:0", enc(EN_JPEG_FMT_I420, 15, 16, kTag)},
        {"odd height, 4:2:0", enc(EN_JPEG_FMT_I420, 16, 15, kTag)},
        {"odd height, groups", enc(EN_JPEG_FMT_YUV420_GROUPS, 16, 15, kTag)},
        {"odd width, 4:2:2", enc(EN_JPEG_FMT_YUYV, 15, 16, kTag)},
        {"odd width, planar 4:2:2", enc(EN_JPEG_FMT_I422, 15, 16, kTag)},
        {"format 3", enc(3, 16, 16, kTag)},
        {"format 0", enc(0, 16, 16, kTag)},
        {"format 13", enc(13, 16, 16, kTag)},
        {"zero width", enc(EN_JPEG_FMT_GREY, 0, 16, kTag)},
        {"zero height", enc(EN_JPEG_FMT_GREY, 16, 0, kTag)},
        {"width past 65535", enc(EN_JPEG_FMT_GREY, 65536, 1, kTag)},
        {"short tag", enc(EN_JPEG_FMT_I420, 16, 16, "82345678")},
        {"empty tag", enc(EN_JPEG_FMT_I420, 16, 16, "")},
        {"null tag", enc(EN_JPEG_FMT_I420, 16, 16, nullptr)},
        {"null frame", Jpeg_EncodeImage(nullptr, out.data(), 1024, 80, EN_JPEG_FMT_GREY, 8, 8, kTag, &len)},
        {"null output", Jpeg_EncodeImage(frame.data(), nullptr, 1024, 80, EN_JPEG_FMT_GREY, 8, 8, kTag, &len)},
        {"null length", Jpeg_EncodeImage(frame.data(), out.data(), 1024, 80, EN_JPEG_FMT_GREY, 8, 8, kTag, nullptr)},
    };
    // Every case fails as a parameter error, not as a full buffer.
    for (const auto &c : cases) EXPECT_EQ(COS_ERR_PARAM, c.got) << c.what;
    EXPECT_EQ(clean, out) << "a refused call wrote output";
    // A longer tag is accepted; its first nine characters are written.
    ASSERT_EQ(COS_OK, enc(EN_JPEG_FMT_GREY, 8, 8, "8234567890ABC"));
    // Offset 6 skips SOI and the APP0 marker and length; the next 14 bytes are "JFIF0" and the
    // first nine tag characters.
    EXPECT_EQ("JFIF0823456789", std::string(out.begin() + 6, out.begin() + 20));
}

}  // namespace
