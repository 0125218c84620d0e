// The encoder's access units in the SDK's video stream cache: a viewer that
// joins a running stream asks for a key frame, the encoder's forced IDR
// answers it, and the viewer reads a stream that decodes from its first
// frame.
#include <gtest/gtest.h>

#include "cos_mem.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "encoder_test_util.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_vstream.h"
#include "software_encoder.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

SoftwareEncoder *g_encoder = nullptr;
std::atomic<int> g_keyAsks{0};

// The media hook of a reader waiting for a key frame, as the communicator
// wires it.
uint32_t NeedIFrame(void *) {
    ++g_keyAsks;
    if (g_encoder != nullptr) g_encoder->forceEncodeIDRFrame();
    return 0;
}

// Writes each unit into the cache as the communicator does.
class CacheSink : public EncoderFrameSink {
public:
    explicit CacheSink(stru_MEDT_VWRITE_CHANNEL *ch) : ch_(ch) {}
    void sendVideoStream(const uint8_t *buf, uint32_t len, uint32_t ts, bool key, int32_t, int32_t) override {
        // The cache only reads the unit.
        written += Medt_VStream_WriteBitStream(ch_, MEDT_SRC_APP, const_cast<uint8_t *>(buf), len, ts, key ? 1 : 0) == 0;
        keys += key;
    }
    void sendYUVVideoStream(const uint8_t *, uint32_t, uint32_t, int32_t, int32_t) override {}
    int written = 0;
    int keys = 0;

private:
    stru_MEDT_VWRITE_CHANNEL *ch_;
};

class SoftwareEncoderCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, Cos_MemInit());
        ASSERT_EQ(0u, Medt_Init());
        Medt_Hook_Reset();
        Medt_Set_NeedIFrameFun(&NeedIFrame);
        g_keyAsks = 0;
    }
    void TearDown() override {
        g_encoder = nullptr;
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_MemDeInit();
    }
};

// Every whole frame the reader has; their bytes, and how many.
Bytes ReadAll(stru_MEDT_VREAD_HANDLE *h, int *frames) {
    Bytes out;
    for (;;) {
        stru_MEDT_AVFRAME *piece = nullptr;
        uint32_t cnt = 0, day = 0, stamp = 0, type = 0;
        EXPECT_EQ(0u, Medt_VStream_ReadFrame(h, &piece, &cnt, &day, &stamp, &type));
        if (piece == nullptr) break;
        for (; piece != nullptr; piece = piece->pstNext) out.insert(out.end(), piece->pucData, piece->pucData + piece->usLen);
        EXPECT_EQ(0u, Medt_VStream_SetFrameUsed(h));
        ++*frames;
    }
    return out;
}

TEST_F(SoftwareEncoderCache, LateViewerStartsAtTheForcedIdr) {
    CosTestDir dir;
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_NE(nullptr, ch);
    ASSERT_EQ(0u, Medt_VStream_SetParameter(ch, 640, 480, MEDT_VIDEO_H264));
    CacheSink sink(ch);
    StepClock clock;
    auto enc = SoftwareEncoder::initWithWidth({&sink, nullptr, &clock, true}, 640, 480, 90, 512, 15, 30);
    ASSERT_NE(nullptr, enc);
    g_encoder = enc.get();
    enc->start();
    enc->EncodeAndSend();

    TestsrcFrames src(640, 480, "yuyv422", 60);
    Bytes f;
    auto feed = [&](int n) {
        for (int i = 0; i < n && src.next(f); ++i) {
            enc->recvOutputSampleBuffer({f.data(), 640, 480, 1280, EN_YUV_FOURCC_YUY2});
            enc->EncodeAndSend();
        }
    };
    feed(20);  // nobody reads yet
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, g_keyAsks.load());
    feed(40);
    EXPECT_EQ(60, sink.written);
    EXPECT_EQ(2, sink.keys);  // the start and the viewer's request; intra refresh makes no others

    int frames = 0;
    const Bytes got = ReadAll(h, &frames);
    EXPECT_EQ(40, frames);  // the viewer's first frame is the forced IDR
    ASSERT_GT(got.size(), 5u);
    EXPECT_EQ(7, got[4] & 0x1f);
    const std::string path = dir.Sub("viewer.264");
    CosWriteFile(path, got);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true}).out);
    EXPECT_EQ("40", CosRunTool("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                               path).out);
    EXPECT_EQ(0u, Medt_VStream_DeleteReadHandle(h));
    enc.reset();
    EXPECT_EQ(0u, Medt_VStream_CloseWriteChannel(ch));
}

}  // namespace
