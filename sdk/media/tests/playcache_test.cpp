// Play caches driven from one thread: result codes, ring ends, slow readers,
// hostile lengths, description changes and ring reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "medt_hook.h"
#include "playcache_test_util.h"

// Allocation failures on demand: calloc is taken over in this program (the
// sanitizers bring their own allocator, so there it is left alone).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PLAYCACHE_CAN_FAIL_CALLOC 1
namespace {
std::atomic<bool> g_failCalloc{false};
}  // namespace
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *calloc(size_t n, size_t size) {
    return g_failCalloc.load(std::memory_order_relaxed) ? nullptr : __libc_calloc(n, size);
}
#endif

namespace {

using namespace playcache_test;

constexpr uint32_t kKind = MEDT_PLAY_OWNER_TRANS;
constexpr uint32_t kLive = 0;

// The call passes height before width, which matches the argument order the test at
// TypeOneWidthChange relies on: it passes 720, 1280 to ResetParameter and reads back width 1280.
stru_MEDT_PLAY_CACHE *NewVideo(uint32_t uid, uint32_t type = kLive, uint32_t w = 640, uint32_t h = 480) {
    return Medt_VPlay_CreateWriteHandle(kKind, uid, type, MEDT_VIDEO_H264, h, w);
}

stru_MEDT_PLAY_CACHE *NewAudio(uint32_t uid, uint32_t type = kLive) {
    // Every audio cache here is AAC, 16000, 1, 16; AudioReadersAndParameterChange repeats exactly
    // these values to show that a reset with unchanged values sends no change marker.
    return Medt_APlay_CreateWriteHandle(kKind, uid, type, MEDT_AUDIO_AAC, 16000, 1, 16);
}

// ---------------------------------------------------------------- codes

struct WriteStep {
    uint32_t id;      // also the frame's sequence number
    bool key;
    uint32_t err;     // expected code
};

struct CodeCase {
    const char *name;
    std::vector<uint32_t> twoPhaseBefore;  // non-key frames committed before the reader exists
    // When true, the reader is made only after all writes, so the row shows where a late reader
    // starts; when false, the reader exists before the first write.
    bool readerAfterWrites;
    std::vector<WriteStep> writes;
    std::vector<uint32_t> reads;           // ids the reader gets, in order
};

// Trace of GapDropsUntilIFrame: frame 4 follows frame 2, so frame 3 is missing. Frames 4 and 5 get
// 1004 and are never delivered, and key frame 6 gets 1000 again, so the reader sees 1, 2, 6, 7. In
// ReaderAfterWritesStartsAtLastIFrame, a reader made after frames 1–4 starts at 3, the last key
// frame.
const CodeCase kCodeCases[] = {
    {"GapDropsUntilIFrame", {}, false,
     {{1, true, 1000}, {2, false, 1000}, {4, false, 1004}, {5, false, 1004}, {6, true, 1000}, {7, false, 1000}},
     {1, 2, 6, 7}},
    {"NewCacheWaitsForIFrame", {}, false, {{1, false, 1004}, {2, true, 1000}, {3, false, 1000}}, {2, 3}},
    {"KeyFrameAfterGapIsTaken", {}, false,
     {{1, true, 1000}, {2, false, 1000}, {9, true, 1000}, {10, false, 1000}}, {1, 2, 9, 10}},
    {"ReaderBeforeAnyIFrameStartsAtFirstIFrame", {1, 2}, false,
     {{3, false, 1004}, {4, true, 1000}, {5, false, 1000}}, {4, 5}},
    {"ReaderAfterWritesStartsAtLastIFrame", {}, true,
     {{1, true, 1000}, {2, false, 1000}, {3, true, 1000}, {4, false, 1000}}, {3, 4}},
};

class PlayCacheCodes : public PlayCacheTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(PlayCacheCodes, WriteCodesAndWhatTheReaderGets) {
    const CodeCase &cc = GetParam();
    stru_MEDT_PLAY_CACHE *c = NewVideo(7);
    ASSERT_NE(c, nullptr);
    uint32_t err = 0;
    // Frames committed through the two-phase path: reserve 100 bytes, fill them with MakeFrame,
    // then commit with 0 as the second argument. In the one row using this, the reader never gets
    // these frames, and the non-key frame 3 written afterwards is still refused with 1004.
    for (uint32_t id : cc.twoPhaseBefore) {
        uint8_t *p = Medt_VPlay_GetFrameBuff(c, 100, &err);
        ASSERT_NE(p, nullptr);
        const std::vector<uint8_t> f = MakeFrame(id, 100);
        std::memcpy(p, f.data(), f.size());
        ASSERT_EQ(Medt_Vplay_SetFrameInfo(c, 0, 0, id, 100), 0u);
    }
    stru_MEDT_PLAY_READ_HANDLE *rd = cc.readerAfterWrites ? nullptr : Medt_VPlay_CreatReadHandle(kKind, 7);
    for (const WriteStep &w : cc.writes) {
        const int32_t ret = WriteV(c, w.id, 500, w.key, w.id, &err);
        EXPECT_EQ(err, w.err) << "frame " << w.id;
        // A frame taken with 1000 returns its full length of 500; a frame refused here returns 0,
        // not -1.
        EXPECT_EQ(ret, w.err == 1000 ? 500 : 0) << "frame " << w.id;
    }
    // The reader is created at this point only for rows that asked for a late reader; other rows
    // made it before the writes.
    if (rd == nullptr) rd = Medt_VPlay_CreatReadHandle(kKind, 7);
    ASSERT_NE(rd, nullptr);
    // The whole id sequence is compared, so an extra frame or a missing frame both fail the row.
    EXPECT_EQ(DrainV(rd), cc.reads);
    EXPECT_EQ(Medt_VPlay_DeleteReadHandle(rd), 0u);
}

// Each row is reported under its own name, so the names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PlayCacheCodes, ::testing::ValuesIn(kCodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlayCacheTest, SameKeyGivesOneCache) {
    stru_MEDT_PLAY_CACHE *a = NewVideo(1);
    // Same owner kind and uid give back the same cache, even with a different stream type and
    // different dimensions; the owner kind and the media kind both keep caches apart.
    EXPECT_EQ(NewVideo(1, 1, 1280, 720), a);
    EXPECT_NE(Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, 1, kLive, MEDT_VIDEO_H264, 480, 640), a);
    stru_MEDT_PLAY_CACHE *b = NewAudio(1);
    EXPECT_EQ(NewAudio(1), b);
    EXPECT_NE(NewAudio(2), b);
    // With no cache for uid 99, no read handle can be made.
    EXPECT_EQ(Medt_VPlay_CreatReadHandle(kKind, 99), nullptr);
}

// The play-frame hook wakes a reader: once for each frame taken, never for
// one refused.
TEST_F(PlayCacheTest, EachFrameTakenTellsThePlayFrameHook) {
    // The hook takes a captureless lambda, so the counter must be static rather than captured. It
    // is reset to 0 because a static keeps its value across repeated runs of the test.
    static std::atomic<int> told{0};
    told = 0;
    Medt_Set_PlayFrameNtyFun([] { ++told; });
    stru_MEDT_PLAY_CACHE *c = NewVideo(5);
    uint32_t err = 0;
    ASSERT_GT(WriteV(c, 1, 100, true, 1, &err), 0);
    ASSERT_GT(WriteV(c, 2, 100, false, 2, &err), 0);
    EXPECT_EQ(2, told.load());
    uint8_t byte = 0;
    // A write to a null cache is refused with -1 and must not call the hook; the count stays at 2.
    EXPECT_EQ(-1, Medt_VPlay_WriteFrame(nullptr, &byte, 1, 1, 0, 0, 0, &err));
    EXPECT_EQ(2, told.load());
    // Clears the notifier so later tests' writes do not call this lambda.
    Medt_Hook_Reset();
}

TEST_F(PlayCacheTest, TypeOneWidthChangeGivesEachReader1003AtTheRecord) {
    stru_MEDT_PLAY_CACHE *c = NewVideo(3, MEDT_PLAY_STREAM_TYPE_RECORD);
    stru_MEDT_PLAY_READ_HANDLE *r1 = Medt_VPlay_CreatReadHandle(kKind, 3);
    uint32_t err = 0;
    ASSERT_EQ(WriteV(c, 1, 800, true, 1, &err), 800);
    ASSERT_EQ(WriteV(c, 2, 800, false, 2, &err), 800);
    ASSERT_EQ(Medt_VPlay_ResetParameter(c, MEDT_VIDEO_H264, 720, 1280), 0u);
    ASSERT_EQ(WriteV(c, 3, 900, true, 3, &err), 900);
    ASSERT_EQ(WriteV(c, 4, 900, false, 4, &err), 900);
    // A reader made afterwards starts at the ring's start and meets the record too.
    stru_MEDT_PLAY_READ_HANDLE *r2 = Medt_VPlay_CreatReadHandle(kKind, 3);
    // Both readers see the same sequence: the old frames, then one read of -1 carrying the change
    // marker and no frame, then the new frames.
    for (stru_MEDT_PLAY_READ_HANDLE *rd : {r1, r2}) {
        EXPECT_EQ(ReadV(rd).id(), 1u);
        EXPECT_EQ(ReadV(rd).id(), 2u);
        const ReadResult r = ReadV(rd);
        EXPECT_EQ(r.err, EN_MEDT_PLAY_DES_CHANGED);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(DrainV(rd), (std::vector<uint32_t>{3, 4}));
        struct_MEDT_AV_DES des{};
        // After the marker, the description read through the reader shows the new size.
        ASSERT_EQ(Medt_VPlay_GetVideoDes(rd, &des), 0u);
        EXPECT_EQ(des.stVideoDes.uiWidth, 1280u);
        EXPECT_EQ(des.stVideoDes.uiHeight, 720u);
    }
}

TEST_F(PlayCacheTest, ExactRoomVideoStaysAudioWraps) {
    // Video ring of 307200 bytes: two frames, then one that fills the rest exactly.
    stru_MEDT_PLAY_CACHE *v = NewVideo(4);
    stru_MEDT_PLAY_READ_HANDLE *vr = Medt_VPlay_CreatReadHandle(kKind, 4);
    uint32_t err = 0;
    ASSERT_EQ(WriteV(v, 1, 100000, true, 1, &err), 100000);
    const ReadResult first = ReadV(vr);
    ASSERT_EQ(first.id(), 1u);
    // The first frame of a ring sits one header after the ring's start, so subtracting the header
    // gives the ring's base.
    uint8_t *const vbase = first.data - MEDT_PLAY_HEAD_LEN;
    ASSERT_EQ(WriteV(v, 2, 100000, false, 2, &err), 100000);
    ASSERT_EQ(ReadV(vr).id(), 2u);
    const uint32_t used = 2 * (100000 + MEDT_PLAY_HEAD_LEN);
    // The largest frame is the ring size minus two headers, and HostileLengths treats that as size
    // - 32, so a header is 16 bytes. Here used = 2 × 100016 = 200032 and exact = 307200 - 200032 -
    // 16 = 107152, which ends exactly at the ring's end.
    const uint32_t exact = MEDT_PLAYMEM_SIZE_SMALL - used - MEDT_PLAY_HEAD_LEN;
    ASSERT_EQ(WriteV(v, 3, exact, false, 3, &err), static_cast<int32_t>(exact));
    const ReadResult third = ReadV(vr);
    EXPECT_EQ(third.id(), 3u);
    // The exactly fitting frame stays at the end of the ring rather than moving to the start.
    EXPECT_EQ(third.data, vbase + used + MEDT_PLAY_HEAD_LEN);
    // The next frame starts the ring again.
    ASSERT_EQ(WriteV(v, 4, 1000, false, 4, &err), 1000);
    const ReadResult fourth = ReadV(vr);
    EXPECT_EQ(fourth.id(), 4u);
    // Only the next frame goes back to the start.
    EXPECT_EQ(fourth.data, vbase + MEDT_PLAY_HEAD_LEN);

    // Audio ring of 409600 bytes: a frame of the room left goes to offset 0.
    stru_MEDT_PLAY_CACHE *a = NewAudio(4);
    stru_MEDT_PLAY_READ_HANDLE *ar = Medt_APlay_CreatReadHandle(kKind, 4);
    ASSERT_EQ(WriteA(a, 1, 150000, &err), 150000);
    const ReadResult afirst = ReadA(ar);
    ASSERT_EQ(afirst.id(), 1u);
    uint8_t *const abase = afirst.data - MEDT_PLAY_HEAD_LEN;
    ASSERT_EQ(WriteA(a, 2, 150000, &err), 150000);
    ASSERT_EQ(ReadA(ar).id(), 2u);
    const uint32_t aused = 2 * (150000 + MEDT_PLAY_HEAD_LEN);
    // Worked numbers: aused = 300032, so aexact = 409600 - 300032 - 16 = 109552.
    const uint32_t aexact = MEDT_PLAY_AUDIO_RING - aused - MEDT_PLAY_HEAD_LEN;
    ASSERT_EQ(WriteA(a, 3, aexact, &err), static_cast<int32_t>(aexact));
    const ReadResult athird = ReadA(ar);
    EXPECT_EQ(athird.id(), 3u);
    // Unlike video, an audio frame of exactly the room left is placed at offset 0, after one
    // header. FrameIntact checks that its bytes came through whole.
    EXPECT_EQ(athird.data, abase + MEDT_PLAY_HEAD_LEN);
    EXPECT_TRUE(FrameIntact(athird.data, athird.len));
}

// ---------------------------------------------------------------- slow readers

TEST_F(PlayCacheTest, PausedReaderMakesWriterRefuseThenReadsEverything) {
    // The test runs twice, freeing the stuck reader in one of two ways: deleting it or letting it
    // read on.
    for (const bool deleteInstead : {false, true}) {
        SCOPED_TRACE(deleteInstead ? "reader deleted" : "reader resumed");
        stru_MEDT_PLAY_CACHE *c = NewVideo(5);
        stru_MEDT_PLAY_READ_HANDLE *paused = Medt_VPlay_CreatReadHandle(kKind, 5);
        stru_MEDT_PLAY_READ_HANDLE *active = Medt_VPlay_CreatReadHandle(kKind, 5);
        uint32_t err = 0, id = 1;
        // The active reader is drained after each write, so only the paused reader holds space.
        // Key frames fall on ids 1, 11, 21 and so on.
        for (; id < 1000; ++id) {
            if (WriteV(c, id, 9000, id % 10 == 1, id, &err) == 0) break;
            ASSERT_EQ(err, 1000u);
            ASSERT_FALSE(DrainV(active).empty());  // the other reader keeps up
        }
        ASSERT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);
        const uint32_t written = id - 1;
        // 307200 / 9016 gives about 34 frames; the bound of 25 leaves a margin.
        EXPECT_GT(written, 25u);  // 307200 / (9000 + 16) frames fit
        {
            CosLogCapture log;
            for (int i = 0; i < 70; ++i) {
                EXPECT_EQ(WriteV(c, id, 9000, false, id, &err), 0);
                EXPECT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);
            }
            // Seventy refusals give two log lines, so the warning is rate-limited rather than
            // written once per refusal.
            EXPECT_EQ(log.Count("read data too slow"), 2u);  // one line in 35
        }
        uint32_t space = 0, size = 0;
        ASSERT_EQ(Medt_VPlay_GetBuffSpace(c, &size, &space), 0u);
        EXPECT_EQ(size, MEDT_PLAYMEM_SIZE_SMALL);
        // The free space is below one frame plus two headers, confirming the refusals came from a
        // lack of room.
        EXPECT_LT(space, 9000u + 2 * MEDT_PLAY_HEAD_LEN);
        if (deleteInstead) {
            ASSERT_EQ(Medt_VPlay_DeleteReadHandle(paused), 0u);
            // Deleting the paused reader frees the ring at once, so the very next write is taken.
            EXPECT_EQ(WriteV(c, id, 9000, false, id, &err), 9000);
        } else {
            uint32_t pct = 0;
            ASSERT_EQ(Medt_VPlay_GetDataPCT(paused, &pct), 0u);
            EXPECT_GE(pct, 90u);
            // Nothing was overwritten: every frame from 1 to written is still unread, and the
            // drain returns them in order.
            EXPECT_EQ(Medt_VPlay_GetUnreadCnt(paused), written);
            std::vector<uint32_t> want;
            for (uint32_t i = 1; i <= written; ++i) want.push_back(i);
            EXPECT_EQ(DrainV(paused), want);
            EXPECT_EQ(Medt_VPlay_GetUnreadCnt(paused), 0u);
            EXPECT_EQ(WriteV(c, id, 9000, false, id, &err), 9000);
            // Once caught up, the new frame is taken and is the only unread one.
            EXPECT_EQ(DrainV(paused), std::vector<uint32_t>{id});
            Medt_VPlay_DeleteReadHandle(paused);
        }
        Medt_VPlay_DeleteReadHandle(active);
        // Uid 5 is reused on the second pass, so the cache must be deleted here.
        ASSERT_EQ(Medt_VPlay_deleteWriteHandle(c), 0u);
    }
}

// Both refusals of a two-phase write answer 1002; the largest frame length
// tells a writer whether to wait for its readers or give the frame up.
TEST_F(PlayCacheTest, FullForNowIsToldFromNeverFits) {
    stru_MEDT_PLAY_CACHE *v = NewVideo(7);
    stru_MEDT_PLAY_CACHE *a = NewAudio(7);
    uint32_t maxV = 0, maxA = 0;
    ASSERT_EQ(Medt_VPlay_GetMaxFrameLen(v, &maxV), 0u);
    ASSERT_EQ(Medt_APlay_GetMaxFrameLen(a, &maxA), 0u);  // before the ring is made
    // The largest frame is the ring size minus two headers. The audio value is known even before
    // its ring is allocated.
    EXPECT_EQ(maxV, MEDT_PLAYMEM_SIZE_SMALL - 2 * MEDT_PLAY_HEAD_LEN);
    EXPECT_EQ(maxA, MEDT_PLAY_AUDIO_RING - 2 * MEDT_PLAY_HEAD_LEN);

    // Never fits: refused even with the ring empty.
    uint32_t err = 0;
    // One byte over the largest frame is refused with NOROOM even though the ring is empty.
    EXPECT_EQ(Medt_VPlay_GetFrameBuff(v, maxV + 1, &err), nullptr);
    EXPECT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);
    EXPECT_EQ(Medt_APlay_GetFrameBuff(a, maxA + 1, &err), nullptr);
    EXPECT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);

    // Full for now: a paused reader holds the ring; the frame is not longer
    // than the largest, and is taken once the reader is gone.
    stru_MEDT_PLAY_READ_HANDLE *paused = Medt_VPlay_CreatReadHandle(kKind, 7);
    uint32_t id = 1;
    // Only id 1 is a key frame; the writer fills the ring until a write returns 0.
    for (; id < 1000; ++id)
        if (WriteV(v, id, 50000, id == 1, id, &err) == 0) break;
    ASSERT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);
    EXPECT_EQ(Medt_VPlay_GetFrameBuff(v, 50000, &err), nullptr);
    EXPECT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);
    ASSERT_EQ(Medt_VPlay_GetMaxFrameLen(v, &maxV), 0u);
    // The refused 50000 bytes is no more than maxV, so this NOROOM means waiting for readers
    // rather than giving the frame up.
    EXPECT_LE(50000u, maxV);
    ASSERT_EQ(Medt_VPlay_DeleteReadHandle(paused), 0u);
    uint8_t *p = Medt_VPlay_GetFrameBuff(v, 50000, &err);
    ASSERT_NE(p, nullptr);
    // Cancel gives the open reservation back without committing a frame.
    EXPECT_EQ(Medt_VPlay_CancelFrameBuff(v), 0u);

    // Bad handles.
    EXPECT_EQ(Medt_VPlay_GetMaxFrameLen(nullptr, &maxV), 2u);
    EXPECT_EQ(Medt_VPlay_GetMaxFrameLen(v, nullptr), 2u);
    EXPECT_EQ(Medt_VPlay_GetMaxFrameLen(a, &maxV), 1u);  // an audio cache is not a video cache
    ASSERT_EQ(Medt_VPlay_deleteWriteHandle(v), 0u);
    EXPECT_EQ(Medt_VPlay_GetMaxFrameLen(v, &maxV), 1u);
}

TEST_F(PlayCacheTest, TypeOneRingWithoutReaderDoesNotOverrun) {
    stru_MEDT_PLAY_CACHE *c = NewVideo(6, MEDT_PLAY_STREAM_TYPE_RECORD);
    uint32_t err = 0, id = 1;
    CosLogCapture log;
    // With no reader at all, a record-type ring refuses writes instead of overwriting old frames.
    // The log check matches the text exactly as it stands.
    for (; id < 1000; ++id)
        if (WriteV(c, id, 100000, id == 1, id, &err) == 0) break;
    EXPECT_EQ(err, EN_MEDT_PLAY_ERR_NOROOM);
    EXPECT_TRUE(log.Has("write video too quck."));
    // Everything written is still there for a reader that comes late.
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(kKind, 6);
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i < id; ++i) want.push_back(i);
    EXPECT_EQ(DrainV(rd), want);
}

// ---------------------------------------------------------------- hostile lengths

TEST_F(PlayCacheTest, HostileLengthsAreRefusedBeforeTouchingTheRing) {
    stru_MEDT_PLAY_CACHE *v = NewVideo(8);
    stru_MEDT_PLAY_CACHE *a = NewAudio(8);
    struct Ring {
        stru_MEDT_PLAY_CACHE *c;
        uint32_t size;
        bool video;
    };
    const uint8_t small[64] = {};
    for (const Ring &ring : {Ring{v, MEDT_PLAYMEM_SIZE_SMALL, true}, Ring{a, MEDT_PLAY_AUDIO_RING, false}}) {
        SCOPED_TRACE(ring.video ? "video" : "audio");
        // Worked values: 0 is a parameter error. Size, size - 16 and size - 31 are 32, 16 and 1
        // bytes over the largest frame of size - 32. Adding 32 bytes of headers to 0xFFFFFFF0 or
        // 0xFFFFFFFF in 32 bits wraps to 16 or 31, so those must be refused as well.
        const uint32_t lens[] = {0, ring.size, ring.size - 16, ring.size - 31, 0xFFFFFFF0u, 0xFFFFFFFFu};
        for (uint32_t len : lens) {
            SCOPED_TRACE(len);
            const uint32_t want = len == 0 ? EN_MEDT_PLAY_ERR_PARAM : EN_MEDT_PLAY_ERR_NOROOM;
            uint32_t err = 0;
            uint8_t *p = ring.video ? Medt_VPlay_GetFrameBuff(ring.c, len, &err)
                                    : Medt_APlay_GetFrameBuff(ring.c, len, &err);
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(err, want);
            // Only a 64-byte buffer is passed with these lengths, so the refusal must come before
            // any copy.
            const int32_t ret = ring.video ? Medt_VPlay_WriteFrame(ring.c, small, len, 1, 0, 0, 1, &err)
                                           : Medt_APlay_WriteFrame(ring.c, small, len, 0, 0, 0, &err);
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(err, want);
            // Without an open reservation, a commit fails for every one of these lengths.
            EXPECT_NE(ring.video ? Medt_Vplay_SetFrameInfo(ring.c, 1, 0, 0, len)
                                 : Medt_Aplay_SetFrameInfo(ring.c, 0, 0, len),
                      0u);
        }
        // The largest frame that fits is taken, whole.
        const uint32_t biggest = ring.size - 32;
        // Filling the whole reservation shows that size - 32 bytes really fit.
        uint32_t err = 0;
        uint8_t *p = ring.video ? Medt_VPlay_GetFrameBuff(ring.c, biggest, &err)
                                : Medt_APlay_GetFrameBuff(ring.c, biggest, &err);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, biggest);
        // A second reservation while one is open is refused.
        EXPECT_EQ(ring.video ? Medt_VPlay_GetFrameBuff(ring.c, 10, &err) : Medt_APlay_GetFrameBuff(ring.c, 10, &err),
                  nullptr);
        // A second reservation is a parameter error, not NOROOM.
        EXPECT_EQ(err, EN_MEDT_PLAY_ERR_PARAM);
        // A commit longer than the reservation is refused and leaves it open, so the exact commit
        // after it still succeeds.
        EXPECT_NE(ring.video ? Medt_Vplay_SetFrameInfo(ring.c, 1, 0, 0, biggest + 1)
                             : Medt_Aplay_SetFrameInfo(ring.c, 0, 0, biggest + 1),
                  0u);
        EXPECT_EQ(ring.video ? Medt_Vplay_SetFrameInfo(ring.c, 1, 0, 0, biggest)
                             : Medt_Aplay_SetFrameInfo(ring.c, 0, 0, biggest),
                  0u);
    }
    stru_MEDT_PLAY_READ_HANDLE *vr = Medt_VPlay_CreatReadHandle(kKind, 8);
    // The reader made after the commit gets the frame with its full length and the type 1 given at
    // commit.
    const ReadResult r = ReadV(vr);
    EXPECT_EQ(r.len, MEDT_PLAYMEM_SIZE_SMALL - 32);
    EXPECT_EQ(r.type, 1u);
}

TEST_F(PlayCacheTest, BadHandlesAndNullArguments) {
    uint32_t err = 0;
    uint8_t byte = 0;
    EXPECT_EQ(Medt_VPlay_WriteFrame(nullptr, &byte, 1, 1, 0, 0, 0, &err), -1);
    EXPECT_EQ(err, EN_MEDT_PLAY_ERR_PARAM);
    EXPECT_EQ(Medt_VPlay_GetFrameBuff(nullptr, 1, &err), nullptr);
    // A null cache gives 2, an audio cache gives 1.
    EXPECT_EQ(Medt_VPlay_ResetParameter(nullptr, 0, 0, 0), 2u);
    stru_MEDT_PLAY_CACHE *a = NewAudio(9);
    // An audio cache is not a video cache.
    EXPECT_EQ(Medt_VPlay_WriteFrame(a, &byte, 1, 1, 0, 0, 0, &err), -1);
    EXPECT_EQ(Medt_VPlay_ResetParameter(a, 0, 10, 10), 1u);
    // A read through a null reader gives -1 with a parameter error.
    ReadResult r = ReadV(nullptr);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EN_MEDT_PLAY_ERR_PARAM);
    uint32_t t1 = 0, t2 = 0;
    EXPECT_EQ(Medt_VPlay_GetLastIFrameTS(nullptr, &t1, &t2), 2u);
}

// ---------------------------------------------------------------- resets and queries

TEST_F(PlayCacheTest, ResetsMoveReadersToTheWritePosition) {
    stru_MEDT_PLAY_CACHE *c = NewVideo(10);
    stru_MEDT_PLAY_READ_HANDLE *r1 = Medt_VPlay_CreatReadHandle(kKind, 10);
    stru_MEDT_PLAY_READ_HANDLE *r2 = Medt_VPlay_CreatReadHandle(kKind, 10);
    uint32_t err = 0;
    for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(WriteV(c, id, 300, id == 1, id, &err), 300);
    // Reader r1 has read frame 1 while frames 2 and 3 are still unread.
    ASSERT_EQ(ReadV(r1).id(), 1u);  // holds frame 1
    // A write-handle reset moves every reader to the write position: r1 never gets 2 and 3, and r2
    // never gets 1 to 3.
    ASSERT_EQ(Medt_VPlay_ResetWriteHandle(c), 0u);
    ASSERT_EQ(WriteV(c, 4, 300, true, 4, &err), 300);
    EXPECT_EQ(DrainV(r1), std::vector<uint32_t>{4});
    EXPECT_EQ(DrainV(r2), std::vector<uint32_t>{4});
    // A reader reset waits for the next I-frame.
    ASSERT_EQ(WriteV(c, 5, 300, false, 5, &err), 300);
    // A reader reset skips the unread frame 5 and also the non-key frame 6, resuming at key frame
    // 7; r2 is not affected.
    ASSERT_EQ(Medt_VPlay_ResetReadHandle(r1), 0u);
    ASSERT_EQ(WriteV(c, 6, 300, false, 6, &err), 300);
    ASSERT_EQ(WriteV(c, 7, 300, true, 7, &err), 300);
    EXPECT_EQ(DrainV(r1), std::vector<uint32_t>{7});
    EXPECT_EQ(DrainV(r2), (std::vector<uint32_t>{5, 6, 7}));
    uint32_t t1 = 0, t2 = 0;
    ASSERT_EQ(Medt_VPlay_GetLastIFrameTS(r2, &t1, &t2), 0u);
    // The test expects the times of frame 7, the last I-frame: 1700000000, and 7 × 40 = 280.
    EXPECT_EQ(t1, 1700000000u);
    EXPECT_EQ(t2, 7u * 40u);
}

TEST_F(PlayCacheTest, LastIFrameTimeIsOneWhenThereIsNone) {
    NewVideo(11);
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(kKind, 11);
    uint32_t t1 = 0, t2 = 0;
    // With no frame written, the query returns 1.
    EXPECT_EQ(Medt_VPlay_GetLastIFrameTS(rd, &t1, &t2), 1u);
    stru_MEDT_PLAY_CACHE *a = NewAudio(11);
    stru_MEDT_PLAY_READ_HANDLE *ar = Medt_APlay_CreatReadHandle(kKind, 11);
    EXPECT_EQ(Medt_APlay_GetLastIFrameTS(ar, &t1, &t2), 1u);
    uint32_t err = 0;
    ASSERT_EQ(WriteA(a, 3, 100, &err), 100);
    // Audio answers 0 once any frame is written, needing no key frame, and here gives 0 and 60 for
    // frame 3.
    ASSERT_EQ(Medt_APlay_GetLastIFrameTS(ar, &t1, &t2), 0u);
    EXPECT_EQ(t1, 0u);
    EXPECT_EQ(t2, 60u);
}

TEST_F(PlayCacheTest, AudioReadersAndParameterChange) {
    stru_MEDT_PLAY_CACHE *a = NewAudio(12);
    // This reader is made before any frame, so before the ring exists.
    stru_MEDT_PLAY_READ_HANDLE *early = Medt_APlay_CreatReadHandle(kKind, 12);  // before the ring exists
    uint32_t err = 0;
    for (uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(WriteA(a, id, 320, &err), 320);
    stru_MEDT_PLAY_READ_HANDLE *last = Medt_APlay_CreatReadHandle(kKind, 12);
    // A plain reader made now gets only the newest frame 5, while the Ex reader gets all frames
    // from 1 to 5.
    stru_MEDT_PLAY_READ_HANDLE *ex = Medt_APlay_CreatReadHandleEx(kKind, 12);
    auto drain = [](stru_MEDT_PLAY_READ_HANDLE *rd) {
        std::vector<uint32_t> ids;
        // A drain stops at the first read of length 0, and checks each frame's bytes along the
        // way.
        for (ReadResult r = ReadA(rd); r.len != 0; r = ReadA(rd)) {
            EXPECT_TRUE(FrameIntact(r.data, r.len));
            ids.push_back(r.id());
        }
        return ids;
    };
    EXPECT_EQ(drain(early), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drain(last), std::vector<uint32_t>{5});
    EXPECT_EQ(drain(ex), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // Same parameters change nothing; new ones give 1003 and the reader goes on from the writer.
    ASSERT_EQ(Medt_APlay_ResetReadParMeter(a, MEDT_AUDIO_AAC, 16000, 1, 16), 0u);
    ASSERT_EQ(WriteA(a, 6, 320, &err), 320);
    EXPECT_EQ(drain(early), std::vector<uint32_t>{6});
    ASSERT_EQ(WriteA(a, 7, 320, &err), 320);
    // The change comes after frame 7. The next read gives the marker, and the drain after frame 9
    // returns only 9, so frames 7 and 8 are never delivered.
    ASSERT_EQ(Medt_APlay_ResetReadParMeter(a, MEDT_AUDIO_G711A, 8000, 1, 16), 0u);
    ASSERT_EQ(WriteA(a, 8, 320, &err), 320);
    ReadResult r = ReadA(early);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EN_MEDT_PLAY_DES_CHANGED);
    ASSERT_EQ(WriteA(a, 9, 320, &err), 320);
    EXPECT_EQ(drain(early), std::vector<uint32_t>{9});
    struct_MEDT_AV_DES des{};
    ASSERT_EQ(Medt_APlay_GetAudioDes(early, &des), 0u);
    EXPECT_EQ(des.stAudioDes.uiAudioType, MEDT_AUDIO_G711A);
    EXPECT_EQ(des.stAudioDes.uiSampleRate, 8000u);
}

// ---------------------------------------------------------------- ring reuse

TEST_F(PlayCacheTest, GrownRingIsReusedOnlyAfterItsReaderReadOn) {
    stru_MEDT_PLAY_CACHE *c = NewVideo(20);
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(kKind, 20);
    uint32_t err = 0;
    ASSERT_EQ(WriteV(c, 1, 5000, true, 1, &err), 5000);
    const ReadResult held = ReadV(rd);
    ASSERT_EQ(held.id(), 1u);
    // The reader still holds frame 1, which keeps this ring in use.
    uint8_t *const oldRing = held.data - MEDT_PLAY_HEAD_LEN;

    // Both sides grow: a larger ring; the old one goes back to the pool.
    ASSERT_EQ(Medt_VPlay_ResetParameter(c, MEDT_VIDEO_H264, 720, 1280), 0u);
    uint32_t size = 0, space = 0;
    ASSERT_EQ(Medt_VPlay_GetBuffSpace(c, &size, &space), 0u);
    // Growing from 640x480 to 1280x720 gives the cache the larger ring.
    EXPECT_EQ(size, MEDT_PLAYMEM_SIZE_MID);

    // A cache made while the reader still holds its frame gets another ring.
    stru_MEDT_PLAY_CACHE *other = NewVideo(21);
    // Another cache made now must not get the old ring while a reader still holds a frame in it.
    uint8_t *p = Medt_VPlay_GetFrameBuff(other, 200000, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p - MEDT_PLAY_HEAD_LEN, oldRing);
    std::memset(p, 0xEE, 200000);
    ASSERT_EQ(Medt_Vplay_SetFrameInfo(other, 1, 0, 0, 200000), 0u);
    // Writing 200000 bytes of 0xEE into the other ring leaves the held frame untouched.
    EXPECT_TRUE(FrameIntact(held.data, held.len));

    // The reader reads on: 1003, then the new ring from its first I-frame.
    ASSERT_EQ(WriteV(c, 2, 700, false, 2, &err), 0);  // the new ring waits for an I-frame
    ASSERT_EQ(WriteV(c, 3, 700, true, 3, &err), 700);
    const ReadResult changed = ReadV(rd);
    EXPECT_EQ(changed.ret, -1);
    EXPECT_EQ(changed.err, EN_MEDT_PLAY_DES_CHANGED);
    // Frame 2 was refused, so after the marker only frame 3 arrives.
    EXPECT_EQ(DrainV(rd), std::vector<uint32_t>{3});

    // Now nobody stands in the old ring: the next small cache gets it.
    stru_MEDT_PLAY_CACHE *third = NewVideo(22);
    uint8_t *q = Medt_VPlay_GetFrameBuff(third, 10, &err);
    ASSERT_NE(q, nullptr);
    // Once the reader has moved on, the old ring goes back into use, and the next cache gets its
    // exact address.
    EXPECT_EQ(q - MEDT_PLAY_HEAD_LEN, oldRing);
}

// A wide picture's ring stays when the picture shrinks and then grows
// again below the wide size: no smaller ring, no frames lost.
TEST_F(PlayCacheTest, GrowthNeverShrinksTheRing) {
    // Starting at 1280x720 gives the larger ring.
    stru_MEDT_PLAY_CACHE *c = NewVideo(23, kLive, 1280, 720);
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(kKind, 23);
    uint32_t err = 0, size = 0, space = 0;
    ASSERT_EQ(Medt_VPlay_GetBuffSpace(c, &size, &space), 0u);
    ASSERT_EQ(size, MEDT_PLAYMEM_SIZE_MID);
    ASSERT_EQ(Medt_VPlay_ResetParameter(c, MEDT_VIDEO_H264, 240, 320), 0u);
    // 500000 bytes exceeds 307200, so this frame is taken only because the ring kept its larger
    // size after the shrink.
    ASSERT_EQ(WriteV(c, 1, 500000, true, 1, &err), 500000);
    ASSERT_EQ(Medt_VPlay_ResetParameter(c, MEDT_VIDEO_H264, 480, 640), 0u);  // both grow, still narrow
    ASSERT_EQ(Medt_VPlay_GetBuffSpace(c, &size, &space), 0u);
    EXPECT_EQ(size, MEDT_PLAYMEM_SIZE_MID);
    // A second 500000-byte frame after regrowing to 640x480 proves the ring is still the larger
    // one.
    ASSERT_EQ(WriteV(c, 2, 500000, false, 2, &err), 500000);
    EXPECT_EQ(DrainV(rd), (std::vector<uint32_t>{1, 2}));
}

// Each failed allocation of an audio ring makes the next try smaller, but a
// long run of failures must not end in a ring of nothing (every later frame
// refused, and the fill level dividing by its size).
TEST_F(PlayCacheTest, AudioRingAfterManyFailedAllocationsStillHoldsFrames) {
#ifndef PLAYCACHE_CAN_FAIL_CALLOC
    GTEST_SKIP() << "allocation failures are not injected under a sanitizer";
#else
    stru_MEDT_PLAY_CACHE *a = NewAudio(30);
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_APlay_CreatReadHandle(kKind, 30);
    uint32_t err = 0;
    g_failCalloc = true;
    // With every allocation failing, each of the 60 writes finds no ring and must return 0.
    for (uint32_t i = 0; i < 60; ++i) {
        const int32_t ret = WriteA(a, 1, 320, &err);
        if (ret != 0) {
            // The flag is cleared before FAIL(), which returns at once, so later tests never run
            // with calloc failing.
            g_failCalloc = false;
            FAIL() << "write " << i << " without memory gave " << ret;
        }
    }
    g_failCalloc = false;
    uint32_t maxLen = 0, pct = 0;
    ASSERT_EQ(Medt_APlay_GetMaxFrameLen(a, &maxLen), 0u);
    // After 60 failures, the largest frame must still be at least 4096 bytes.
    EXPECT_GE(maxLen, 4096u);
    ASSERT_EQ(WriteA(a, 1, 320, &err), 320);
    // The fill-level query must succeed once the ring exists.
    EXPECT_EQ(Medt_APlay_GetDataPCT(rd, &pct), 0u);
    ReadResult r = ReadA(rd);
    EXPECT_EQ(r.id(), 1u);
#endif
}

TEST_F(PlayCacheTest, DeletedCachesRingWaitsForItsReaders) {
    // Video: the ring of a deleted cache stays out of use while a closed reader holds a frame in it.
    stru_MEDT_PLAY_CACHE *c = NewVideo(30);
    stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(kKind, 30);
    uint32_t err = 0;
    ASSERT_EQ(WriteV(c, 1, 4000, true, 1, &err), 4000);
    const ReadResult held = ReadV(rd);
    ASSERT_EQ(held.id(), 1u);
    {
        CosLogCapture log;
        // Deleting the write handle closes its read handles, and the log line shows it.
        ASSERT_EQ(Medt_VPlay_deleteWriteHandle(c), 0u);
        EXPECT_TRUE(log.Has("close video read handle"));
    }
    stru_MEDT_PLAY_CACHE *next = NewVideo(31);
    uint8_t *p = Medt_VPlay_GetFrameBuff(next, 8000, &err);
    ASSERT_NE(p, nullptr);
    // The deleted cache's ring is still held by the reader, so the new cache gets a different one.
    EXPECT_NE(p - MEDT_PLAY_HEAD_LEN, held.data - MEDT_PLAY_HEAD_LEN);
    std::memset(p, 0, 8000);
    EXPECT_TRUE(FrameIntact(held.data, held.len));
    // A read on the closed reader gives -1 with a parameter error, and deleting it afterwards
    // still returns 0.
    ReadResult closed = ReadV(rd);
    EXPECT_EQ(closed.ret, -1);
    EXPECT_EQ(closed.err, EN_MEDT_PLAY_ERR_PARAM);
    EXPECT_EQ(Medt_VPlay_DeleteReadHandle(rd), 0u);

    // Audio: the deleted record keeps its ring; it is reused once its reader let go.
    stru_MEDT_PLAY_CACHE *a = NewAudio(30);
    stru_MEDT_PLAY_READ_HANDLE *ar = Medt_APlay_CreatReadHandle(kKind, 30);
    ASSERT_EQ(WriteA(a, 1, 600, &err), 600);
    const ReadResult aheld = ReadA(ar);
    ASSERT_EQ(aheld.id(), 1u);
    ASSERT_EQ(Medt_APlay_deleteWriteHandle(a), 0u);
    stru_MEDT_PLAY_CACHE *a2 = NewAudio(32);
    // The deleted audio record is not reused while its reader still holds a frame.
    EXPECT_NE(a2, a);
    ASSERT_EQ(WriteA(a2, 2, 600, &err), 600);
    EXPECT_TRUE(FrameIntact(aheld.data, aheld.len));
    EXPECT_EQ(ReadA(ar).err, EN_MEDT_PLAY_ERR_PARAM);  // closed: lets go of the ring
    // After the closed reader's failed read has let go, the next audio cache reuses the same
    // record.
    EXPECT_EQ(NewAudio(33), a);
}

}  // namespace
