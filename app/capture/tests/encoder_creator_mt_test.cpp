// On-demand encoders under the SDK's own encode tasks and under races: a
// 640x480 raw cache with pre-record read by a pre-record reader, served by
// the "Encode" thread through the hook table and an EncoderCreator (both
// kinds), the output read back by ffprobe and ffmpeg; and handles closed
// while another thread encodes with them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_vraw.h"
#include "medt_vstream.h"
#include "on_demand_test_util.h"

using namespace odtest;

namespace {

constexpr int W = 640, H = 480;
constexpr uint32_t kSpacing = 40;  // ms between raw pictures

class OnDemandPipeline : public ::testing::TestWithParam<OnDemandKind> {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        WorkModuleInit();
        Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
    }
    void TearDown() override {
        Medt_Destroy();  // ends the encode task, which closes its encoder through the hooks
        if (adapter_ != nullptr) {
            EXPECT_EQ(adapter_->creator.openCount(), 0u);
        }
        Medt_Hook_Reset();
        adapter_.reset();
        Cos_WorkModuleDeInit();
        Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
        Cos_MemDeInit();
    }
    size_t Drain(stru_MEDT_VREAD_HANDLE *rd, Bytes *out) {
        size_t frames = 0;
        for (;;) {
            stru_MEDT_AVFRAME *f = nullptr;
            uint32_t cnt = 0, day = 0, ts = 0, type = 0;
            if (Medt_VStream_ReadFrame(rd, &f, &cnt, &day, &ts, &type) != 0 || f == nullptr) return frames;
            if (frames == 0 && firstType_ == UINT32_MAX) firstType_ = type;
            for (; f != nullptr; f = f->pstNext) out->insert(out->end(), f->pucData, f->pucData + f->usLen);
            Medt_VStream_SetFrameUsed(rd);
            ++frames;
        }
    }

    std::unique_ptr<HookAdapter> adapter_;
    FakeOwner owner_;
    uint32_t firstType_ = UINT32_MAX;
};

TEST_P(OnDemandPipeline, PreRecordReaderGetsDecodable640x480) {
    adapter_ = std::make_unique<HookAdapter>(GetParam(), &owner_);
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 5), 0u);
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, W, H, MEDT_RAW_YUV);
    ASSERT_NE(raw, nullptr);
    Medt_VRaw_SetPreRecord(raw, 1);
    Medt_VWrite_AddRawCache(0, 0, raw);
    const auto pics = Pictures(W, H, 40);
    uint32_t stamp = 100000;
    for (const auto &p : pics) {
        ASSERT_EQ(Medt_VRaw_WriteData(raw, p.data(), static_cast<uint32_t>(p.size()), stamp), 0u);
        stamp += kSpacing;
    }
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_PRERECORD);
    ASSERT_NE(rd, nullptr);
    Bytes out;
    size_t frames = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the buffered past is through: 20 frames at least, then quiet.
    int quiet = 0;
    while (std::chrono::steady_clock::now() < limit && (frames < 20 || quiet < 60)) {
        const size_t n = Drain(rd, &out);
        frames += n;
        quiet = n == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(frames, 20u);
    EXPECT_EQ(firstType_, 1u);
    EXPECT_EQ(adapter_->creates.load(), 1);
    if (GetParam() == OnDemandKind::kSession) {
        EXPECT_GE(adapter_->asyncFrames.load(), 20);
    }
    CosTestDir dir;
    const std::string path = dir.Sub("prerecord.h264");
    CosWriteFile(path, out);
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    CosToolResult probe = CosRunTool(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path,
        {.withErr = true});
    EXPECT_EQ(probe.out, "h264,640,480," + std::to_string(frames));
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(rd), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnDemandPipeline, ::testing::Values(OnDemandKind::kSoftware, OnDemandKind::kSession),
                         [](const auto &info) { return info.param == OnDemandKind::kSoftware ? "Software" : "Session"; });

// A handle closed while another thread encodes with it: the running encode
// finishes on an encoder that stays alive, later ones get -1 (ASan and
// TSan watch the hand-over).
TEST(EncoderCreatorRace, CloseWhileAnotherThreadEncodes) {
    const Bytes pic = Pictures(320, 240, 1)[0];
    for (OnDemandKind kind : {OnDemandKind::kSoftware, OnDemandKind::kSession}) {
        FakeOwner owner;
        CollectSink sink;
        EncoderCreator c(kind, &owner, &sink);
        for (int round = 0; round < 4; ++round) {
            const uint64_t h = c.createEncoderWithWidth(320, 240);
            ASSERT_NE(h, 0u);
            std::atomic<int> done{0};
            std::atomic<bool> refused{false};
            std::thread encoder([&] {
                for (int i = 0; i < 100000; ++i) {
                    uint8_t flag = 0;
                    uint8_t *out = nullptr;
                    uint64_t len = 0;
                    const int64_t r = c.encodeOneFrameWithHandle(h, &flag, pic.data(), i, &out, &len);
                    if (r < 0) {
                        refused = true;
                        return;
                    }
                    if (r == 1 && len > 0) (void)out[len - 1];  // the unit is readable
                    done.fetch_add(1);
                }
            });
            // A retune races the encodes too.
            while (done.load() < 3) std::this_thread::yield();
            c.adjustEncoderParamWithHandle(h);
            while (done.load() < 5) std::this_thread::yield();
            EXPECT_EQ(c.closeEncoderWithHandle(h), 0);
            encoder.join();
            EXPECT_TRUE(refused.load());
        }
        EXPECT_EQ(c.openCount(), 0u);
    }
}

}  // namespace
