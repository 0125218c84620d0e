// Short-video reader: one frame per call encoded on the spot through the
// libx264 stand-in (synchronous and asynchronous), destroy during the wait
// for asynchronous output, and the key-frame copy of the video stream cache
// when no encoder hook exists. Frames are checked by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cos_join_guard.h"
#include "medt_shv.h"
#include "medt_vraw.h"
#include "medt_vstream.h"
#include "x264_test_hook.h"

namespace {

class ShvReaderTest : public MedtRawFixture {
protected:
    void OpenRaw() {
        raw_ = Medt_VRaw_OpenWriteHandle(0, 0, 640, 480, MEDT_RAW_YUV);
        ASSERT_NE(raw_, nullptr);
        pics_ = X264TestPictures(640, 480, 5);
    }
    void WritePic() {
        const auto &p = pics_[n_ % pics_.size()];
        ASSERT_EQ(Medt_VRaw_WriteData(raw_, p.data(), static_cast<uint32_t>(p.size()), 1000 + 100 * n_), 0u);
        n_++;
    }
    // "key_frame,width,height,pict_type" of each frame of a saved file.
    static std::string ProbeFrames(const std::vector<uint8_t> &data, const std::string &name) {
        const std::string path = MedtTempDir() + "/" + name + ".h264";
        CosWriteFile(path, data);
        return CosRunTool(
                   "ffprobe -v error -show_frames -show_entries frame=key_frame,width,height,pict_type -of csv=p=0 " +
                       path + " | cut -d, -f1-4 | grep .",
                   {.withErr = true})
            .out;
    }

    stru_MEDT_VRAW *raw_ = nullptr;
    std::vector<std::vector<uint8_t>> pics_;
    uint32_t n_ = 0;
};

struct Frame {
    uint32_t ret = 99;
    std::vector<uint8_t> data;
    uint32_t stamp = 0;
    uint32_t type = 0;
    uint32_t changed = 0;
};

Frame GetOne(stru_MEDT_SHV_HANDLE *h) {
    Frame f;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    f.ret = Medt_Shv_GetOneFrame(h, &data, &len, &f.stamp, &f.type, &f.changed);
    if (data != nullptr && len != 0) f.data.assign(data, data + len);
    Medt_Shv_SetFrameUsed(h);
    return f;
}

// A raw reader of camera 0 stream 0 reading 16x16 pictures until stopped;
// counts pictures that changed under it (first and last byte differ).
void RawReadLoop(uint32_t mode, const std::atomic<bool> &stop, std::atomic<uint32_t> &torn) {
    stru_MEDT_VRAW_RHANDLE *h = Medt_VRaw_CreatRHandle(0, 0, mode);
    if (h == nullptr) return;  // the cache closed first
    const uint32_t size = Medt_VRaw_PictureSize(16, 16, MEDT_RAW_YUV);  // the smallest picture
    while (!stop.load()) {
        uint8_t *pic = nullptr;
        if (Medt_VRaw_ReadOneData(h, &pic, nullptr, nullptr) == 0 && pic != nullptr) {
            if (pic[0] != pic[size - 1]) torn++;
            Medt_VRaw_SetFrameUsed(h);
        }
    }
    EXPECT_EQ(Medt_VRaw_DeleteReadHandle(h), 0u);
}

TEST_F(ShvReaderTest, SynchronousEncoderGivesOneFramePerCall) {
    X264TestHook::Register(X264TestHook::kSync);
    OpenRaw();
    WritePic();
    stru_MEDT_SHV_HANDLE *h = Medt_Shv_CreateRHandle(0, 0);
    ASSERT_NE(h, nullptr);
    struct_MEDT_VIDEO_DES des{};
    ASSERT_EQ(Medt_Shv_GetFrameInf(h, &des), 0u);
    EXPECT_EQ(des.uiWidth, 640u);
    EXPECT_EQ(des.uiHeight, 480u);
    Frame first = GetOne(h);
    EXPECT_EQ(first.ret, 0u);
    EXPECT_EQ(first.type, 1u);
    EXPECT_EQ(ProbeFrames(first.data, "shv_first"), "1,640,480,I");
    // No new picture: no frame.
    Frame none = GetOne(h);
    EXPECT_EQ(none.ret, 0u);
    EXPECT_TRUE(none.data.empty());
    std::vector<uint8_t> all = first.data;
    for (int i = 0; i < 3; i++) {
        WritePic();
        Frame f = GetOne(h);
        EXPECT_EQ(f.ret, 0u);
        EXPECT_EQ(f.type, 0u);
        EXPECT_FALSE(f.data.empty());
        all.insert(all.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(ProbeFrames(all, "shv_all"), "1,640,480,I\n0,640,480,P\n0,640,480,P\n0,640,480,P");
    EXPECT_EQ(Medt_Shv_DestroyReadHandle(h), 0u);
    EXPECT_EQ(Medt_Shv_DestroyReadHandle(h), 1u);
    // The record is reused for the same camera and stream.
    EXPECT_EQ(Medt_Shv_CreateRHandle(0, 0), h);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(Medt_Shv_GetOneFrame(h, &data, &len, nullptr, nullptr, nullptr), 1u);
}

TEST_F(ShvReaderTest, AsynchronousEncoderFrameArrivesThroughCallback) {
    X264TestHook::Register(X264TestHook::kAsync);
    OpenRaw();
    WritePic();
    stru_MEDT_SHV_HANDLE *h = Medt_Shv_CreateRHandle(0, 0);
    ASSERT_NE(h, nullptr);
    Frame first = GetOne(h);
    EXPECT_EQ(first.ret, 0u);
    EXPECT_EQ(first.type, 1u);
    EXPECT_EQ(first.stamp != 0, true);
    EXPECT_EQ(ProbeFrames(first.data, "shv_async"), "1,640,480,I");
    WritePic();
    Frame second = GetOne(h);
    EXPECT_EQ(second.ret, 0u);
    EXPECT_FALSE(second.data.empty());
    EXPECT_EQ(Medt_Shv_DestroyReadHandle(h), 0u);
}

TEST_F(ShvReaderTest, DestroyDuringWaitReturnsOne) {
    X264TestHook::Register(X264TestHook::kAsync);
    OpenRaw();
    WritePic();
    stru_MEDT_SHV_HANDLE *h = Medt_Shv_CreateRHandle(0, 0);
    ASSERT_NE(h, nullptr);
    X264TestHook::HoldOutput(true);
    std::atomic<uint32_t> result{99};
    std::thread caller([&] {
        uint8_t *data = nullptr;
        uint32_t len = 7;
        uint32_t changed = 0;
        result = Medt_Shv_GetOneFrame(h, &data, &len, nullptr, nullptr, &changed);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(data, nullptr);
    });
    CosJoinGuard joined(nullptr, caller);  // its wait for the output is bounded
    for (int i = 0; i < 400 && MedtHookLog::Count("encode i=1") == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(MedtHookLog::Count("encode i=1"), 1u);
    EXPECT_EQ(Medt_Shv_DestroyReadHandle(h), 0u);
    caller.join();
    EXPECT_EQ(result.load(), 1u);
    EXPECT_EQ(MedtHookLog::Count("close"), 1u);
}

TEST_F(ShvReaderTest, LateOutputLeavesTheHandedOutFrameAlone) {
    X264TestHook::Register(X264TestHook::kAsync);
    OpenRaw();
    WritePic();
    stru_MEDT_SHV_HANDLE *h = Medt_Shv_CreateRHandle(0, 0);
    ASSERT_NE(h, nullptr);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    uint32_t changed = 0;
    ASSERT_EQ(Medt_Shv_GetOneFrame(h, &data, &len, nullptr, nullptr, &changed), 0u);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(len, 0u);
    const std::vector<uint8_t> frame(data, data + len);
    // Output that no call waits for (an encoder's late frame) is dropped.
    std::vector<uint8_t> late(len, 0xAB);
    uint8_t *nal = late.data();
    Medt_Shv_AsycSendBitStream(h, late.data(), len, 5, 0);
    Medt_Shv_AsycSendNalu(h, &nal, &len, 1, 5, 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), frame);
    // The reader waits a bounded time for asynchronous output; on a busy
    // machine the encoder may miss it, so ask again with a new picture.
    Frame next;
    for (int i = 0; i < 20 && next.data.size() < 4; i++) {
        WritePic();
        next = GetOne(h);
    }
    EXPECT_EQ(next.ret, 0u);
    ASSERT_GE(next.data.size(), 4u);
    EXPECT_EQ(next.data[0], 0u);  // a start code, not the dropped bytes
    EXPECT_EQ(Medt_Shv_DestroyReadHandle(h), 0u);
}

// A newest-picture raw reader (as this reader uses) while the writer grows
// the picture again and again: a buffer the reader took just as a change
// completed must not be freed under it.
TEST_F(ShvReaderTest, NewestRawReaderSurvivesGrowingPictureChanges) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, 16, 16, MEDT_RAW_YUV);
    ASSERT_NE(raw, nullptr);
    stru_MEDT_VRAW_RHANDLE *h = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            uint8_t *pic = nullptr;
            if (Medt_VRaw_ReadOneData(h, &pic, nullptr, nullptr) == 0 && pic != nullptr) {
                EXPECT_EQ(pic[0], 9);
                Medt_VRaw_SetFrameUsed(h);
            }
        }
    });
    CosJoinGuard joined([&] { stop = true; }, reader);
    std::vector<uint8_t> pic(Medt_VRaw_PictureSize(16, 16 + 400, MEDT_RAW_YUV), 9);
    uint32_t stamp = 1000;
    for (uint32_t k = 1; k <= 400; k++) {
        ASSERT_EQ(Medt_VRaw_RestSetPictureInf(raw, 16, 16 + k, 0), 0u);
        const uint32_t size = Medt_VRaw_PictureSize(16, 16 + k, MEDT_RAW_YUV);
        for (int i = 0; i < 3; i++) Medt_VRaw_WriteData(raw, pic.data(), size, stamp += 200);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(Medt_VRaw_DeleteReadHandle(h), 0u);
    EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
}

// The raw cache under a newest-picture and a walking reader while the
// writer changes the picture size again and again, now and then back down:
// no reader ever sees a picture change under it.
TEST_F(ShvReaderTest, RawReadersSurvivePictureChanges) {
    stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, 16, 16, MEDT_RAW_YUV);
    ASSERT_NE(raw, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> torn{0};
    std::thread newest(RawReadLoop, MEDT_VRAW_READ_NEWEST, std::cref(stop), std::ref(torn));
    std::thread walk(RawReadLoop, MEDT_VRAW_READ_WALK, std::cref(stop), std::ref(torn));
    CosJoinGuard joined([&] { stop = true; }, newest, walk);
    std::vector<uint8_t> pic(Medt_VRaw_PictureSize(16, 16 + 400, MEDT_RAW_YUV));
    uint32_t stamp = 1000;
    for (uint32_t k = 1; k <= 400; k++) {
        const uint32_t h = k % 50 == 0 ? 16 : 16 + k;  // mostly growing, now and then back
        ASSERT_EQ(Medt_VRaw_RestSetPictureInf(raw, 16, h, 0), 0u);
        const uint32_t size = Medt_VRaw_PictureSize(16, h, MEDT_RAW_YUV);
        for (int i = 0; i < 3; i++) {
            std::fill(pic.begin(), pic.begin() + size, static_cast<uint8_t>(k * 3 + i));
            Medt_VRaw_WriteData(raw, pic.data(), size, stamp += 200);
        }
    }
    stop = true;
    newest.join();
    walk.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
}

// Readers keep using their pictures while the writer closes the cache;
// each lets go of its buffer when it is deleted.
TEST_F(ShvReaderTest, CloseWhileRawReadersUsePictures) {
    for (int round = 0; round < 20; round++) {
        stru_MEDT_VRAW *raw = Medt_VRaw_OpenWriteHandle(0, 0, 16, 16, MEDT_RAW_YUV);
        ASSERT_NE(raw, nullptr);
        const uint32_t size = Medt_VRaw_PictureSize(16, 16, MEDT_RAW_YUV);
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> torn{0};
        std::thread newest(RawReadLoop, MEDT_VRAW_READ_NEWEST, std::cref(stop), std::ref(torn));
        std::thread walk(RawReadLoop, MEDT_VRAW_READ_WALK, std::cref(stop), std::ref(torn));
        std::vector<uint8_t> pic(size);
        uint32_t stamp = 1000;
        for (uint32_t k = 1; k <= 100; k++) {
            std::fill(pic.begin(), pic.end(), static_cast<uint8_t>(k));
            Medt_VRaw_WriteData(raw, pic.data(), size, stamp += 200);
        }
        EXPECT_EQ(Medt_VRaw_CloseWriteHandle(raw), 0u);
        stop = true;
        newest.join();
        walk.join();
        EXPECT_EQ(torn.load(), 0u);
        EXPECT_EQ(Medt_VRaw_GetBufCount(raw), 0u);
    }
}

TEST_F(ShvReaderTest, WithoutEncoderTheKeyFrameCopyIsHandedOut) {
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(Medt_VStream_SetParameter(ch, 640, 480, MEDT_VIDEO_H264), 0u);
    auto frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(640, 480, 100)));
    ASSERT_GE(frames.size(), 100u);
    uint32_t stamp = 1000;
    size_t i = 0;
    auto write = [&](size_t count) {
        for (size_t k = 0; k < count; k++, i++) {
            auto &f = frames[i % frames.size()];
            Medt_VStream_WriteBitStream(ch, MEDT_SRC_APP, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                        stamp += 40, f.idr ? 1 : 0);
        }
    };
    write(45);  // offered while nobody reads
    raw_ = Medt_VRaw_OpenWriteHandle(0, 0, 640, 480, MEDT_RAW_YUV);
    stru_MEDT_SHV_HANDLE *h = Medt_Shv_CreateRHandle(0, 0);
    ASSERT_NE(h, nullptr);
    write(30);  // holds an I-frame
    Frame f = GetOne(h);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(f.type, 1u);
    EXPECT_EQ(ProbeFrames(f.data, "shv_copy"), "1,640,480,I");
    EXPECT_EQ(Medt_Shv_DestroyReadHandle(h), 0u);
}

}  // namespace
