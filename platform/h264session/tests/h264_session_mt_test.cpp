// The compression session over libx264: properties, the asynchronous
// output (length-prefixed units, the avcC record, the caller's reference),
// forced key frames, and invalidation. The output is rebuilt into Annex B
// and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "h264_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One callback's record, copied inside the callback because the sample's pointers are valid only
// during it; hasSample is false when the session passed null, meaning a failure or a dropped
// frame.
struct Out {
    void *ref;
    int32_t status;
    bool hasSample;
    Bytes data;
    Bytes avcC;
    int64_t pts;
    bool key;
    std::thread::id thread;
};

// Gathers every output under its own lock: the session calls fn() on its own thread while the test
// thread waits and reads.
class Collector {
public:
    H264SessionOutput fn() {
        return [this](void *ref, int32_t status, const H264SessionSample *s) {
            // The thread id is kept so the test can check that output arrives off the caller's
            // thread.
            Out o{ref, status, s != nullptr, {}, {}, 0, false, std::this_thread::get_id()};
            if (s != nullptr) {
                o.data.assign(s->data, s->data + s->dataLen);
                o.avcC.assign(s->avcC, s->avcC + s->avcCLen);
                o.pts = s->pts;
                o.key = s->keyFrame;
            }
            std::lock_guard<std::mutex> g(mu_);
            outs_.push_back(std::move(o));
            cv_.notify_all();
        };
    }
    // Gives up after 60 s, so a stalled session fails the test instead of hanging it.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] { return outs_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can inspect it while callbacks may still
    // append.
    std::vector<Out> outs() {
        std::lock_guard<std::mutex> g(mu_);
        return outs_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Out> outs_;
};

// A tightly packed I420 picture of w*h*3/2 bytes (320x240 gives 115200) with grey chroma and a
// diagonal luma ramp shifted by 4 per frame, so consecutive frames differ; values wrap modulo 256
// through the cast.
Bytes Picture(int w, int h, int frame) {
    Bytes p(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x + y + 4 * frame);
    return p;
}

// NAL types of a length-prefixed sample; false when the lengths do not
// cover it exactly.
bool Walk(const Bytes &d, std::vector<int> *types, Bytes *annexB) {
    size_t i = 0;
    // Stops once fewer than 4 bytes remain; the final i == d.size() check then rejects any
    // trailing bytes.
    while (i + 4 <= d.size()) {
        // Big-endian length, e.g. 00 00 01 2C gives n = 300; a zero length or one running past the
        // end fails.
        const size_t n = (size_t{d[i]} << 24) | (size_t{d[i + 1]} << 16) | (size_t{d[i + 2]} << 8) | d[i + 3];
        if (n == 0 || i + 4 + n > d.size()) return false;
        // The NAL type is the low 5 bits of the unit's first byte.
        types->push_back(d[i + 4] & 0x1F);
        annexB->insert(annexB->end(), {0, 0, 0, 1});
        annexB->insert(annexB->end(), d.begin() + i + 4, d.begin() + i + 4 + n);
        i += 4 + n;
    }
    return i == d.size();
}

TEST(H264Session, OutputsLengthPrefixedUnitsWithAvcCAndTheCallersReference) {
    constexpr int W = 320, H = 240, kFrames = 30;
    Collector c;
    int32_t status = 1;
    auto s = H264Session::create(W, H, c.fn(), &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, kH264SessionOk);
    EXPECT_EQ(s->setProperty(H264SessionProperty::kMaxKeyFrameInterval, 12), kH264SessionOk);
    EXPECT_EQ(s->setProperty(H264SessionProperty::kMaxFrameDelayCount, 0), kH264SessionOk);
    EXPECT_EQ(s->setProperty(H264SessionProperty::kExpectedFrameRate, 15), kH264SessionOk);
    // 300*1024 = 307200 bit/s, which the session rounds up to 308 kbit/s for x264.
    EXPECT_EQ(s->setProperty(H264SessionProperty::kAverageBitRate, 300 * 1024), kH264SessionOk);
    EXPECT_EQ(s->setProperty(H264SessionProperty::kAllowFrameReordering, 0), kH264SessionOk);
    // Opens the encoder before any frame, so a bad property set shows up here rather than in a
    // callback.
    ASSERT_EQ(s->prepareToEncodeFrames(), kH264SessionOk);
    for (int i = 0; i < kFrames; ++i) {
        const Bytes p = Picture(W, H, i);
        // pts is 666*(i+1) in a 10000 timescale, frame 5 forces a key frame, and the reference
        // carries 1000+i so its return can be matched per frame.
        ASSERT_EQ(s->encodeFrame(p.data(), 666 * (i + 1), 10000, i == 5,
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(1000 + i))),
                  kH264SessionOk);
        // Waiting every fourth frame keeps the waiting frames below kH264SessionQueue (8), so
        // encodeFrame never answers busy.
        if (i % 4 == 3) s->completeFrames();  // the queue is bounded
    }
    ASSERT_TRUE(c.waitFor(kFrames));
    const auto outs = c.outs();
    Bytes annexB;
    // Expected layout: version, profile, compatibility, level, 0xFF, 0xE1, a 2-byte SPS length and
    // the SPS, a PPS count, a 2-byte PPS length and the PPS, 11 bytes of framing in all.
    const Bytes &avcC = outs[0].avcC;
    ASSERT_GE(avcC.size(), 11u);
    EXPECT_EQ(avcC[0], 1);
    EXPECT_EQ(avcC[4], 0xFF);  // 4-byte lengths
    EXPECT_EQ(avcC[5], 0xE1);  // one SPS
    const size_t spsLen = (size_t{avcC[6]} << 8) | avcC[7];
    ASSERT_LT(8 + spsLen + 3, avcC.size());
    EXPECT_EQ(avcC[8] & 0x1F, 7);
    EXPECT_EQ(avcC[8 + spsLen], 1);  // one PPS
    const size_t ppsLen = (size_t{avcC[9 + spsLen]} << 8) | avcC[10 + spsLen];
    EXPECT_EQ(avcC.size(), 11 + spsLen + ppsLen);
    // SPS and PPS go first, each behind a start code, so the decoder has the parameter sets before
    // any slice.
    for (const Bytes *ps : {&avcC}) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), ps->begin() + 8, ps->begin() + 8 + spsLen);
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), ps->begin() + 11 + spsLen, ps->end());
    }
    for (int i = 0; i < kFrames; ++i) {
        const Out &o = outs[i];
        EXPECT_EQ(o.ref, reinterpret_cast<void *>(static_cast<uintptr_t>(1000 + i)));
        EXPECT_EQ(o.status, kH264SessionOk);
        ASSERT_TRUE(o.hasSample);
        EXPECT_NE(o.thread, std::this_thread::get_id());
        EXPECT_EQ(o.pts, 666 * (i + 1));
        std::vector<int> types;
        ASSERT_TRUE(Walk(o.data, &types, &annexB)) << i;
        bool idr = false;
        int slices = 0;
        // Types 7 and 8 (SPS, PPS) must stay in avcC; each sample must hold exactly one slice,
        // type 5 (IDR) or type 1.
        for (int t : types) {
            EXPECT_NE(t, 7);
            EXPECT_NE(t, 8);
            EXPECT_TRUE(t == 1 || t == 5) << t;  // one slice, nothing else
            idr = idr || t == 5;
            slices += t == 1 || t == 5;
        }
        EXPECT_EQ(slices, 1) << i;
        EXPECT_EQ(o.key, idr) << i;
        // The first frame, the forced one, then every 12th.
        EXPECT_EQ(idr, i == 0 || i == 5 || i == 17 || i == 29) << i;
    }
    CosTestDir dir;
    const std::string path = dir.Sub("s.h264");
    CosWriteFile(path, annexB);
    // The test expects ffmpeg to exit with 0 and print nothing for the rebuilt stream.
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
}

TEST(H264Session, RefusesWhatItCannotDo) {
    Collector c;
    int32_t status = 0;
    // 321 is odd and 0 is not positive, so both are refused.
    EXPECT_EQ(H264Session::create(321, 240, c.fn(), &status), nullptr);
    EXPECT_EQ(status, kH264SessionErrParam);
    EXPECT_EQ(H264Session::create(0, 240, c.fn(), &status), nullptr);
    auto s = H264Session::create(160, 120, c.fn(), &status);
    ASSERT_NE(s, nullptr);
    // Delay and reordering accept only 0; 2^40 bit/s is above the session's 200000000 limit.
    const struct {
        H264SessionProperty key;
        int64_t value;
        int32_t want;
    } cases[] = {
        {H264SessionProperty::kMaxFrameDelayCount, 1, kH264SessionErrUnsupported},
        {H264SessionProperty::kAllowFrameReordering, 1, kH264SessionErrUnsupported},
        {H264SessionProperty::kMaxKeyFrameInterval, 0, kH264SessionErrParam},
        {H264SessionProperty::kExpectedFrameRate, -1, kH264SessionErrParam},
        {H264SessionProperty::kAverageBitRate, 0, kH264SessionErrParam},
        {H264SessionProperty::kAverageBitRate, int64_t{1} << 40, kH264SessionErrParam},
    };
    for (const auto &k : cases) EXPECT_EQ(s->setProperty(k.key, k.value), k.want);
    EXPECT_EQ(s->encodeFrame(nullptr, 0, 10000, false, nullptr), kH264SessionErrParam);
    // After this every call answers invalid; no frame was queued, so no callback ever ran.
    s->invalidate();
    const Bytes p = Picture(160, 120, 0);
    EXPECT_EQ(s->encodeFrame(p.data(), 0, 10000, false, nullptr), kH264SessionErrInvalid);
    EXPECT_EQ(s->setProperty(H264SessionProperty::kAverageBitRate, 1000), kH264SessionErrInvalid);
    EXPECT_TRUE(c.outs().empty());
}

// Frames still queued at invalidation are dropped; none comes out after.
TEST(H264Session, InvalidateDropsTheQueueAndEndsCallbacks) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    int calls = 0;
    int32_t status = 0;
    // The callback blocks until release, holding the session thread inside the first frame's
    // output.
    auto s = H264Session::create(
        160, 120,
        [&](void *, int32_t, const H264SessionSample *) {
            std::unique_lock<std::mutex> g(mu);
            ++calls;
            entered = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
        },
        &status);
    ASSERT_NE(s, nullptr);
    const Bytes p = Picture(160, 120, 0);
    ASSERT_EQ(s->encodeFrame(p.data(), 0, 10000, false, nullptr), kH264SessionOk);
    {
        std::unique_lock<std::mutex> g(mu);
        // Once the callback is entered, the first frame has left the queue, so the whole queue is
        // free for the next frames.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return entered; }));
    }
    uint32_t queued = 0;
    while (s->encodeFrame(p.data(), 0, 10000, false, nullptr) == kH264SessionOk) ++queued;
    // Exactly eight fit; the ninth gets busy and ends the loop.
    EXPECT_EQ(queued, kH264SessionQueue);
    // invalidate joins the session thread, which stays blocked in the callback until release, so
    // it must run on another thread.
    std::thread invalidator([&] { s->invalidate(); });
    // Invalidated (the queue dropped under the same lock) once frames are refused.
    while (s->encodeFrame(p.data(), 0, 10000, false, nullptr) != kH264SessionErrInvalid) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
        cv.notify_all();
    }
    invalidator.join();
    std::lock_guard<std::mutex> g(mu);
    // Only the first frame reached the callback; the eight queued were cleared by invalidate.
    EXPECT_EQ(calls, 1);
}

}  // namespace
