// Two threads decoding different files, each with its own decoder record,
// get the single-threaded results.
#include <gtest/gtest.h>

#include <thread>

#include "capture_test_util.h"
#include "cos_test_dir.h"
#include "jpeg_decoder.h"

namespace {

// Copies width * height * 3 bytes out of pic, so a successful decode is compared as three bytes
// per pixel. Any nonzero result gives an empty vector, and an empty vector never equals the
// non-empty expected pictures checked at 458 and 459.
Bytes Decode(stru_JPEG_DEC_RECORD *rec, const Bytes &jpeg) {
    uint8_t *pic = nullptr;
    uint16_t format, height, width;
    if (Jpeg_DecodeImage(rec, jpeg.data(), static_cast<uint32_t>(jpeg.size()), &pic, &format, &height, &width) != 0)
        return {};
    return Bytes(pic, pic + static_cast<size_t>(width) * height * 3);
}

TEST(JpegDecoderMt, OwnRecordsGiveTheSingleThreadedResults) {
    CosTestDir dir;
    const std::string src = dir.Sub("src.ppm");
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 " + src).status);
    ASSERT_EQ(0, CosRunTool("cjpeg -outfile " + dir.Sub("a.jpg") + " -progressive " + src).status);
    ASSERT_EQ(0, CosRunTool("cjpeg -outfile " + dir.Sub("b.jpg") + " -restart 1B -sample 1x1 " + src).status);
    const Bytes files[2] = {CosReadFile<Bytes>(dir.Sub("a.jpg")), CosReadFile<Bytes>(dir.Sub("b.jpg"))};
    Bytes expected[2];
    {
        // A single record decodes both files one after the other, before any thread starts, to
        // give the reference each thread must reproduce.
        stru_JPEG_DEC_RECORD *rec = Jpeg_DecCreate();
        for (int i = 0; i < 2; ++i) expected[i] = Decode(rec, files[i]);
        Jpeg_DecDestroy(rec);
    }
    ASSERT_FALSE(expected[0].empty());
    ASSERT_FALSE(expected[1].empty());
    int mismatches[2] = {0, 0};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            stru_JPEG_DEC_RECORD *rec = Jpeg_DecCreate();
            for (int i = 0; i < 20; ++i) mismatches[t] += Decode(rec, files[t]) != expected[t];
            Jpeg_DecDestroy(rec);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, mismatches[0]);
    EXPECT_EQ(0, mismatches[1]);
}

}  // namespace
