// Snapshots asked for at once by several SDK threads through the media
// layer's JPEG hook: each thread's pictures are byte-equal to the same
// pictures made on one thread, and stay intact until that thread asks again.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>

#include "capture_test_util.h"
#include "cos_md5.h"
#include "cos_types.h"
#include "jpeg_snap.h"
#include "medt.h"
#include "medt_hook.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 2;
// Stream 0 is the 1280x720 capture, stream 1 the 640x480 one; the camera
// number picks the frame, so every thread asks for pictures of its own frame.
constexpr uint32_t kSizes[2][2] = {{1280, 720}, {640, 480}};

stru_JPEG_SNAP_CTX *g_ctx = nullptr;
std::vector<Bytes> g_frames[2];

// The provider the shell will register: flag 0 full, 1 half, 2 thumbnail.
int32_t Provider(int32_t iCamera, int32_t iStream, uint32_t uiFlag, uint8_t **ppucJpeg, uint32_t *puiLen) {
    if (iStream < 0 || iStream > 1 || iCamera < 0 || iCamera >= kThreads || uiFlag > 2) return -1;
    auto *fn = uiFlag == 0 ? Jpeg_SnapEncodeFull : uiFlag == 1 ? Jpeg_SnapEncodeHalf : Jpeg_SnapEncodeThumb;
    const uint32_t w = kSizes[iStream][0], h = kSizes[iStream][1];
    return fn(g_ctx, g_frames[iStream][static_cast<size_t>(iCamera)].data(), puiLen, ppucJpeg, w, h) == COS_OK ? 0 : -1;
}

using Digest = std::array<unsigned char, COS_MD5_DIGEST_LEN>;
Digest Md5(const uint8_t *p, uint32_t n) {
    Digest d{};
    Cos_Md5Digest(p, static_cast<int32_t>(n), d.data());
    return d;
}

class JpegSnapHookMt : public ::testing::Test {
protected:
    void SetUp() override {
        g_ctx = Jpeg_SnapCtxCreate();
        ASSERT_NE(nullptr, g_ctx);
        for (int s = 0; s < 2; ++s) {
            g_frames[s].clear();
            for (int t = 0; t < kThreads; ++t) g_frames[s].push_back(SceneI420(kSizes[s][0], kSizes[s][1], t * 3));
        }
        Medt_Set_JpegFun(Provider);
    }
    void TearDown() override {
        Medt_Hook_Reset();
        Jpeg_SnapCtxDestroy(g_ctx);
        g_ctx = nullptr;
    }
};

TEST_F(JpegSnapHookMt, FourThreadsGetTheirOwnPictures) {
    // Reference digests, one thread: [camera][stream][flag].
    Digest want[kThreads][2][3];
    for (int t = 0; t < kThreads; ++t)
        for (int s = 0; s < 2; ++s)
            for (uint32_t f = 0; f < 3; ++f) {
                uint8_t *jpeg = nullptr;
                uint32_t len = 0;
                ASSERT_EQ(COS_OK, Medt_GetOneJpg(t, s, f, &jpeg, &len));
                want[t][s][f] = Md5(jpeg, len);
            }

    std::latch start(kThreads);
    int mismatches[kThreads] = {}, changed[kThreads] = {}, failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            uint8_t *prev = nullptr;
            uint32_t prevLen = 0;
            Digest prevMd5{};
            for (int r = 0; r < kRounds; ++r)
                for (int s = 0; s < 2; ++s)
                    for (uint32_t f = 0; f < 3; ++f) {
                        // The last picture is still intact: no other thread wrote it.
                        if (prev != nullptr && Md5(prev, prevLen) != prevMd5) ++changed[t];
                        uint8_t *jpeg = nullptr;
                        uint32_t len = 0;
                        if (Medt_GetOneJpg(t, s, f, &jpeg, &len) != COS_OK) {
                            ++failures[t];
                            continue;
                        }
                        prevMd5 = Md5(jpeg, len);
                        if (prevMd5 != want[t][s][f]) ++mismatches[t];
                        // Only pictures of another size leave this one in place.
                        prev = nullptr;
                        if (f == 2) prev = jpeg, prevLen = len;
                    }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, failures[t]) << "thread " << t;
        EXPECT_EQ(0, mismatches[t]) << "thread " << t;
        EXPECT_EQ(0, changed[t]) << "thread " << t;
    }
}

}  // namespace
