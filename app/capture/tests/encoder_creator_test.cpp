// On-demand encoders by handle: handle numbering, unknown handles, the
// software encoder's IDR every 30th call over all instances, the session
// encoder's asynchronous output with the caller's timestamp and handle, and
// retunes from the live encoder's rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "on_demand_test_util.h"

using namespace odtest;

namespace {

constexpr int W = 640, H = 480;

std::vector<int> Types(const uint8_t *p, uint64_t n) {
    std::vector<int> t;
    for (uint64_t i = 0; i + 4 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) t.push_back(p[i + 4] & 0x1F);
    }
    return t;
}

TEST(EncoderCreator, HandlesCountUpAndAreNeverReused) {
    for (OnDemandKind kind : {OnDemandKind::kSoftware, OnDemandKind::kSession}) {
        FakeOwner owner;
        CollectSink sink;
        EncoderCreator c(kind, &owner, &sink);
        EXPECT_EQ(c.createEncoderWithWidth(W, H), 1u);
        EXPECT_EQ(c.createEncoderWithWidth(W, H), 2u);
        EXPECT_EQ(c.createEncoderWithWidth(320, 240), 3u);
        EXPECT_EQ(c.closeEncoderWithHandle(2), 0);
        EXPECT_EQ(c.createEncoderWithWidth(W, H), 4u);
        EXPECT_EQ(c.openCount(), 3u);
        // Unknown handles: encode -1, close 0 with nothing removed, retune nothing.
        const Bytes pic(static_cast<size_t>(W) * H * 3 / 2, 16);
        uint8_t flag = 0;
        uint8_t *out = nullptr;
        uint64_t len = 0;
        for (uint64_t h : {uint64_t{99}, uint64_t{2}, uint64_t{0}}) {
            EXPECT_EQ(c.encodeOneFrameWithHandle(h, &flag, pic.data(), 1, &out, &len), -1);
            EXPECT_EQ(c.closeEncoderWithHandle(h), 0);
        }
        c.adjustEncoderParamWithHandle(99);
        EXPECT_EQ(c.openCount(), 3u);
        // Sizes no encoder takes.
        EXPECT_EQ(c.createEncoderWithWidth(641, 480), 0u);
        EXPECT_EQ(c.createEncoderWithWidth(0, 480), 0u);
        EXPECT_EQ(c.createEncoderWithWidth(uint64_t{1} << 33, 480), 0u);
        EXPECT_EQ(c.createEncoderWithWidth(W, H), 5u);
    }
}

// Calls of all software instances count together: the 30th is an IDR
// picture with the flag back set, even with the flag clear.
TEST(EncoderCreator, ThirtiethSoftwareCallOverAllInstancesIsAnIdr) {
    FakeOwner owner;
    EncoderCreator c(OnDemandKind::kSoftware, &owner, nullptr);
    const uint64_t a = c.createEncoderWithWidth(W, H);
    const uint64_t b = c.createEncoderWithWidth(W, H);
    const auto pics = Pictures(W, H, 8);
    for (int call = 1; call <= 31; ++call) {
        SCOPED_TRACE(call);
        uint8_t flag = call <= 2 ? 1 : 0;  // each instance's first frame is asked for as a key frame
        uint8_t *out = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(c.encodeOneFrameWithHandle(call % 2 ? a : b, &flag, pics[call % 8].data(), call, &out, &len), 1);
        ASSERT_NE(out, nullptr);
        const auto types = Types(out, len);
        const bool idr = std::count(types.begin(), types.end(), 5) > 0;
        const bool want = call <= 2 || call == 30;
        EXPECT_EQ(flag, want ? 1 : 0);
        EXPECT_EQ(idr, want);
        if (idr) {
            EXPECT_EQ(types, (std::vector<int>{7, 8, 5}));
        }
    }
}

// The session encoder answers 2 at once; its NAL units come later, on
// another thread, with the caller's timestamp and the encoder's handle,
// well inside the short-video reader's 500 ms.
TEST(EncoderCreator, SessionEncoderAnswersAtOnceAndDeliversWithTimestampAndHandle) {
    FakeOwner owner;
    CollectSink sink;
    EncoderCreator c(OnDemandKind::kSession, &owner, &sink);
    const uint64_t h1 = c.createEncoderWithWidth(W, H);
    const uint64_t h2 = c.createEncoderWithWidth(320, 240);
    const auto pics = Pictures(W, H, 10);
    const Bytes small(320 * 240 * 3 / 2, 100);
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (int i = 0; i < 10; ++i) {
        uint8_t flag = i == 0 || i == 6 ? 1 : 0;
        uint8_t *out = nullptr;
        uint64_t len = 0;
        sent.push_back(std::chrono::steady_clock::now());
        ASSERT_EQ(c.encodeOneFrameWithHandle(h1, &flag, pics[i].data(), 5000000000ull + i, &out, &len), 2);
        EXPECT_EQ(out, nullptr);  // outputs untouched
        EXPECT_EQ(flag, i == 0 || i == 6 ? 1 : 0);
        ASSERT_TRUE(sink.waitFor(static_cast<size_t>(i) + 1));
    }
    uint8_t flag = 1;
    ASSERT_EQ(c.encodeOneFrameWithHandle(h2, &flag, small.data(), 77, nullptr, nullptr), 2);
    ASSERT_TRUE(sink.waitFor(11));
    const auto lists = sink.lists();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lists[i].handle, h1);
        EXPECT_EQ(lists[i].ts, 5000000000ull + i);
        EXPECT_EQ(lists[i].key, i == 0 || i == 6);
        EXPECT_EQ(lists[i].types, (lists[i].key ? std::vector<int>{7, 8, 5} : std::vector<int>{1}));
        EXPECT_LT(lists[i].at - sent[i], std::chrono::milliseconds(500));
    }
    EXPECT_EQ(lists[10].handle, h2);
    EXPECT_EQ(lists[10].ts, 77u);
    CosTestDir dir;
    Bytes stream;
    for (int i = 0; i < 10; ++i) stream.insert(stream.end(), lists[i].joined.begin(), lists[i].joined.end());
    const std::string path = dir.Sub("session.h264");
    CosWriteFile(path, stream);
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.out, "");
    // Closing ends the session: nothing arrives for it after.
    EXPECT_EQ(c.closeEncoderWithHandle(h1), 0);
    sink.clear();
    EXPECT_EQ(c.encodeOneFrameWithHandle(h1, &flag, pics[0].data(), 1, nullptr, nullptr), -1);
}

// Quality level 0 to 2 at 480p (64 to 1024 kbit/s) and a retune request:
// every open encoder at least quadruples its output.
TEST(EncoderCreator, RetuneRaisesTheOutputOfEveryOpenEncoder) {
    const auto pics = Pictures(W, H, 30);
    for (OnDemandKind kind : {OnDemandKind::kSoftware, OnDemandKind::kSession}) {
        SCOPED_TRACE(kind == OnDemandKind::kSoftware ? "software" : "session");
        FakeOwner owner;
        owner.live.bitrate = 64;
        CollectSink sink;
        EncoderCreator c(kind, &owner, &sink);
        const uint64_t handles[] = {c.createEncoderWithWidth(W, H), c.createEncoderWithWidth(W, H)};
        // Bytes per encoder over the last 30 of 60 frames.
        auto run = [&](uint64_t firstTs) {
            std::map<uint64_t, uint64_t> bytes;
            sink.clear();
            for (int i = 0; i < 60; ++i) {
                for (uint64_t h : handles) {
                    uint8_t flag = 0;
                    uint8_t *out = nullptr;
                    uint64_t len = 0;
                    const int64_t r = c.encodeOneFrameWithHandle(h, &flag, pics[i % 30].data(), firstTs + i, &out, &len);
                    EXPECT_GT(r, 0);
                    if (r == 1 && i >= 30) bytes[h] += len;
                }
                if (kind == OnDemandKind::kSession) {
                    EXPECT_TRUE(sink.waitFor(2 * (static_cast<size_t>(i) + 1)));
                }
            }
            for (const auto &l : sink.lists()) {
                if (l.ts >= firstTs + 30) bytes[l.handle] += l.joined.size();
            }
            return bytes;
        };
        auto low = run(0);
        owner.live.bitrate = 1024;
        c.adjustEncoderParamWithHandle(handles[0]);
        auto high = run(1000);
        for (uint64_t h : handles) {
            SCOPED_TRACE(h);
            EXPECT_GT(low[h], 0u);
            EXPECT_GE(high[h], 4 * low[h]) << low[h] << " -> " << high[h];
        }
    }
}

}  // namespace
