// Play caches with a writer thread and reader threads: a real H.264 stream
// through three readers, readers that come and go mid-stream, and rings that
// are replaced and recycled while readers hold frames in them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "playcache_test_util.h"

namespace {

using namespace playcache_test;
using Clock = std::chrono::steady_clock;

// Callers pass the start point to WaitABit; in the rings test that point is reset for each write
// attempt.
constexpr auto kDeadline = std::chrono::seconds(90);  // bound for every wait loop

// A byte range [begin, end) of the elementary stream; key is set when an IDR slice (NAL type 5)
// falls inside it.
struct AccessUnit {
    size_t begin;
    size_t end;
    bool key;
};

// Splits an Annex B stream at its access unit delimiters (NAL type 9).
std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t> &es) {
    // Bytes before the first delimiter belong to no unit, and an IDR seen there is ignored because
    // aus is still empty.
    std::vector<AccessUnit> aus;
    // The bound keeps es[i + 3], the NAL header byte, in range.
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        // A four-byte start code 00 00 00 01 is matched at its last three bytes, so begin moves
        // back one to give the unit its leading zero.
        const size_t start = (i > 0 && es[i - 1] == 0) ? i - 1 : i;
        const uint8_t type = es[i + 3] & 0x1F;
        if (type == 9) {
            // A delimiter closes the previous unit at its own start; the last unit keeps es.size()
            // as its end.
            if (!aus.empty()) aus.back().end = start;
            aus.push_back({start, es.size(), false});
        } else if (type == 5 && !aus.empty()) {
            aus.back().key = true;
        }
        // With the loop's ++i the scan resumes at the NAL header byte, after the 00 00 01 just
        // matched.
        i += 2;
    }
    return aus;
}

// Sleeps a little while waiting for the other side, failing past the deadline.
bool WaitABit(Clock::time_point start) {
    // Returns false once kDeadline has passed since start, and every caller then treats the wait
    // as a failure.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return Clock::now() - start < kDeadline;
}

class PlayCacheMtTest : public PlayCacheTest {};

TEST_F(PlayCacheMtTest, FfmpegStreamThroughThreeReaders) {
    CosTestDir dir;
    const std::string in = dir.Sub("in.h264");
    // 150 frames with a GOP of 30 and an access unit delimiter inserted before each frame, so
    // SplitAccessUnits yields 150 units and every 30th one holds an IDR.
    const CosToolResult gen = CosRunTool(
        "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 150 -c:v libx264 "
        "-pix_fmt yuv420p -profile:v baseline -g 30 -bsf:v h264_metadata=aud=insert -f h264 " +
            in,
        {.withErr = true});
    ASSERT_EQ(gen.status, 0) << gen.out;
    const std::vector<uint8_t> es = CosReadFile<std::vector<uint8_t>>(in);
    const std::vector<AccessUnit> aus = SplitAccessUnits(es);
    ASSERT_EQ(aus.size(), 150u);
    ASSERT_TRUE(aus.front().key);

    // All three readers are made on the same owner and id before any frame is written, so each
    // must end up with the whole stream.
    stru_MEDT_PLAY_CACHE *c = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, 1, 0, MEDT_VIDEO_H264, 480, 640);
    ASSERT_NE(c, nullptr);
    constexpr int kReaders = 3;
    stru_MEDT_PLAY_READ_HANDLE *readers[kReaders];
    for (auto &rd : readers) {
        rd = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, 1);
        ASSERT_NE(rd, nullptr);
    }

    std::atomic<uint32_t> refusals{0};
    std::atomic<bool> writerFailed{false}, writerDone{false};
    const auto start = Clock::now();
    std::thread writer([&] {
        for (size_t i = 0; i < aus.size(); ++i) {
            const AccessUnit &au = aus[i];
            const uint32_t len = static_cast<uint32_t>(au.end - au.begin);
            uint32_t err = 0;
            uint8_t *p = nullptr;
            // NOROOM means the ring is full until the slowest reader moves on; any other error, or
            // the deadline passing, ends the writer as failed.
            while ((p = Medt_VPlay_GetFrameBuff(c, len, &err)) == nullptr) {
                if (err != EN_MEDT_PLAY_ERR_NOROOM || !WaitABit(start)) {
                    writerFailed = true;
                    return;
                }
                ++refusals;  // the same frame is tried again
            }
            // Filled in fragments, as the transport does.
            for (uint32_t off = 0; off < len; off += 1400)
                std::memcpy(p + off, es.data() + au.begin + off, std::min<uint32_t>(1400, len - off));
            // Commits the reserved frame with the key flag from SplitAccessUnits; the fourth
            // argument grows by 40 per frame, matching 25 fps.
            if (Medt_Vplay_SetFrameInfo(c, au.key ? 1 : 0, 1700000000u, static_cast<uint32_t>(i) * 40, len) != 0) {
                writerFailed = true;
                return;
            }
        }
        writerDone = true;
    });
    std::vector<uint8_t> outs[kReaders];
    std::atomic<bool> readerFailed{false};
    std::vector<std::thread> readerThreads;
    for (int k = 0; k < kReaders; ++k) {
        readerThreads.emplace_back([&, k] {
            // Readers start once the writer has met a full ring (the stream is
            // larger than the ring), so it must wait for them from then on.
            while (refusals == 0 && !writerDone && !writerFailed && WaitABit(start)) {
            }
            // The loop stops after exactly aus.size() frames, so a dropped or repeated frame
            // leaves outs[k] different from es.
            size_t got = 0;
            while (got < aus.size()) {
                const ReadResult r = ReadV(readers[k]);
                if (r.ret < 0) {
                    readerFailed = true;
                    return;
                }
                // A zero length means nothing new is readable yet.
                if (r.len == 0) {
                    if (!WaitABit(start)) {
                        readerFailed = true;
                        return;
                    }
                    continue;
                }
                outs[k].insert(outs[k].end(), r.data, r.data + r.len);
                ++got;
                // Each reader pauses 1 ms on a different residue of got, so the readers fall
                // behind at different moments and the writer keeps waiting for whichever is
                // slowest.
                if (got % 3 == static_cast<size_t>(k)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    writer.join();
    for (auto &t : readerThreads) t.join();
    ASSERT_FALSE(writerFailed);
    ASSERT_FALSE(readerFailed);
    EXPECT_GT(refusals.load(), 0u);  // the writer waited for room and tried the same frame again

    // ffprobe's frame count of the input is the reference that each reader's output must match.
    const std::string count = CosRunTool(
                                  "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 " +
                                      in,
                                  {.withErr = true})
                                  .out;
    EXPECT_EQ(count, "150");
    for (int k = 0; k < kReaders; ++k) {
        SCOPED_TRACE(k);
        // Byte-for-byte equality shows no frame was dropped, repeated, reordered or torn.
        EXPECT_TRUE(outs[k] == es);
        const std::string out = dir.Sub("out" + std::to_string(k) + ".h264");
        CosWriteFile(out, outs[k]);
        // The output must decode with status 0 and no error text.
        const CosToolResult dec =
            CosRunTool("ffmpeg -v error -nostdin -f h264 -i " + out + " -f null -", {.withErr = true});
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.out, "");
        EXPECT_EQ(CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames -of csv=p=0 " +
                                 out,
                             {.withErr = true})
                      .out,
                  count);
    }
    for (auto *rd : readers) Medt_VPlay_DeleteReadHandle(rd);
    Medt_VPlay_deleteWriteHandle(c);
}

// Deterministic frame sizes between 500 and 20499 bytes.
uint32_t FrameLen(uint32_t id) { return 500 + (id * 2654435761u >> 7) % 20000; }

TEST_F(PlayCacheMtTest, ReadersJoiningMidStreamReadOnlyWholeFrames) {
    // A separate owner and id from the first test, so the caches don't share a stream.
    stru_MEDT_PLAY_CACHE *c = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, 2, 0, MEDT_VIDEO_H264, 480, 640);
    ASSERT_NE(c, nullptr);
    constexpr uint32_t kFrames = 3000;
    constexpr uint32_t kJoinAt = 100;  // the writer waits here until every reader has joined
    std::atomic<bool> done{false}, failed{false};
    std::atomic<int> joined{0};
    const auto start = Clock::now();
    std::thread writer([&] {
        // The writer stops early once any thread has set failed.
        for (uint32_t id = 1; id <= kFrames && !failed; ++id) {
            // On a busy machine the writer could otherwise be through before
            // the readers first run.
            while (id == kJoinAt && joined.load() < 3 && !failed) {
                if (!WaitABit(start)) failed = true;
            }
            uint32_t err = 0;
            // Every 25th frame from id 1 (1, 26, 51, …) is a key frame; FrameLen(1) is 500 +
            // (2654435761 >> 7) % 20000 = 500 + 20737779 % 20000 = 18279 bytes. WriteV returns 0
            // on refusal, and only NOROOM within the deadline is retried.
            while (WriteV(c, id, FrameLen(id), id % 25 == 1, id, &err) == 0) {
                if (err != EN_MEDT_PLAY_ERR_NOROOM || !WaitABit(start)) {
                    failed = true;
                    break;
                }
            }
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<uint32_t> lives{0};
    for (int k = 0; k < 3; ++k) {
        readers.emplace_back([&, k] {
            uint32_t life = 0;
            while (!done && !failed) {
                // Each pass opens a new read handle while the stream is running, so it joins
                // mid-stream.
                stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, 2);
                if (rd == nullptr) {
                    failed = true;
                    return;
                }
                // Only a reader's first handle counts, so joined reaches 3 once each reader has
                // opened one.
                if (++life == 1) ++joined;
                // want ranges from 5 to 54; for life 1 and k 0 it is 5 + 7 % 50 = 12.
                const uint32_t want = 5 + (life * 7 + k) % 50;
                uint32_t read = 0, lastId = 0;
                // Reading also stops when the writer is done, so the last life of a reader may
                // read fewer than want.
                while (read < want && !done) {
                    const ReadResult r = ReadV(rd);
                    // An error marks failure but the loop goes on until want frames are read or
                    // the writer is done.
                    if (r.ret < 0) failed = true;
                    if (r.ret < 0 || r.len == 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    // Whole frames, in order, starting at an I-frame.
                    if (!FrameIntact(r.data, r.len) || r.len != FrameLen(r.id()) || r.id() <= lastId ||
                        (read == 0 && r.type != 1))
                        failed = true;
                    lastId = r.id();
                    ++read;
                }
                Medt_VPlay_DeleteReadHandle(rd);
                ++lives;
            }
        });
    }
    writer.join();
    for (auto &t : readers) t.join();
    EXPECT_FALSE(failed);
    // lives counts deleted handles, so more than three with three readers means at least one
    // reader joined again mid-stream.
    EXPECT_GT(lives.load(), 3u);
    Medt_VPlay_deleteWriteHandle(c);
}

TEST_F(PlayCacheMtTest, RingsReplacedAndRecycledWhileReadersHoldFrames) {
    // Starts at 240x320; the writer later switches between this size and 720x1280.
    stru_MEDT_PLAY_CACHE *c = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, 3, 0, MEDT_VIDEO_H264, 240, 320);
    ASSERT_NE(c, nullptr);
    std::atomic<bool> done{false}, failed{false};
    std::atomic<uint32_t> desChanges{0};
    std::atomic<int> readersIn{0};
    std::thread writer([&] {
        // Both readers exist before the first frame: on a busy machine a
        // reader made late would miss the changes it is to see.
        while (readersIn.load() < 2 && !failed) std::this_thread::yield();
        uint32_t id = 0;
        for (int round = 0; round < 12; ++round) {
            for (int i = 0; i < 150; ++i) {
                ++id;
                uint32_t err = 0;
                // The deadline is counted per frame, not from the test's start.
                const auto start = Clock::now();
                // The retry ends on success or on any error other than NOROOM; only a deadline
                // overrun marks failure.
                while (WriteV(c, id, 3000 + id % 1000, i % 20 == 0, id, &err) == 0 &&
                       err == EN_MEDT_PLAY_ERR_NOROOM) {
                    if (!WaitABit(start)) {
                        failed = true;
                        break;
                    }
                }
            }
            // Grows on every other change: both sides larger, then smaller again.
            const bool big = round % 2 == 0;
            // Even rounds switch to 720x1280 and odd rounds back to 240x320, giving 12 changes in
            // all.
            Medt_VPlay_ResetParameter(c, MEDT_VIDEO_H264, big ? 720 : 240, big ? 1280 : 320);
        }
        done = true;
    });
    // Other caches come and go, taking whatever rings the pool hands out, and
    // scribble over them.
    std::thread churn([&] {
        uint32_t uid = 100;
        while (!done) {
            const bool wide = uid % 2 != 0;  // both ring sizes the writer's cache uses
            stru_MEDT_PLAY_CACHE *o = Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_PLAYER, uid++, 0, MEDT_VIDEO_H264,
                                                                   wide ? 720 : 480, wide ? 1280 : 640);
            if (o == nullptr) continue;
            uint32_t err = 0;
            // 250000 bytes of 0xEE overwrite whatever ring the pool lent, then the frame is
            // cancelled; if a ring still holding a reader's frame were handed out here,
            // FrameIntact would fail in that reader.
            if (uint8_t *p = Medt_VPlay_GetFrameBuff(o, 250000, &err)) {
                std::memset(p, 0xEE, 250000);
                Medt_VPlay_CancelFrameBuff(o);
            }
            Medt_VPlay_deleteWriteHandle(o);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; ++k) {
        readers.emplace_back([&] {
            stru_MEDT_PLAY_READ_HANDLE *rd = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, 3);
            if (rd == nullptr) {
                failed = true;
                return;
            }
            ++readersIn;
            uint32_t lastId = 0;
            for (;;) {
                const ReadResult r = ReadV(rd);
                // After a reset the reader gets DES_CHANGED; it is counted and reading goes on.
                if (r.ret < 0 && r.err == EN_MEDT_PLAY_DES_CHANGED) {
                    ++desChanges;
                    continue;
                }
                if (r.ret < 0) failed = true;
                if (r.len == 0) {
                    // Once the writer is done, an empty read ends the reader.
                    if (done) break;
                    std::this_thread::yield();
                    continue;
                }
                // The held frame must stay whole while other caches recycle rings.
                const bool before = FrameIntact(r.data, r.len);
                // The pause gives the churn thread time to reuse ring memory while the frame is
                // held.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (!before || !FrameIntact(r.data, r.len) || r.id() <= lastId) failed = true;
                lastId = r.id();
            }
            Medt_VPlay_DeleteReadHandle(rd);
        });
    }
    writer.join();
    churn.join();
    for (auto &t : readers) t.join();
    EXPECT_FALSE(failed);
    // Summed over both readers, at least two size changes must have been reported.
    EXPECT_GE(desChanges.load(), 2u);
    Medt_VPlay_deleteWriteHandle(c);
}

TEST_F(PlayCacheMtTest, AudioTwoPhaseWriterAndReaders) {
    // G711A at 8000 Hz, one channel, 16 bits.
    stru_MEDT_PLAY_CACHE *c = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, 4, 0, MEDT_AUDIO_G711A, 8000, 1, 16);
    ASSERT_NE(c, nullptr);
    constexpr uint32_t kFrames = 20000;
    std::atomic<bool> done{false}, failed{false};
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; ++k) {
        readers.emplace_back([&, k] {
            // Reader 0 uses CreatReadHandle and reader 1 the Ex variant; both must see every
            // frame.
            stru_MEDT_PLAY_READ_HANDLE *rd = k == 0 ? Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, 4)
                                                    : Medt_APlay_CreatReadHandleEx(MEDT_PLAY_OWNER_TRANS, 4);
            if (rd == nullptr) {
                failed = true;
                return;
            }
            uint32_t lastId = 0;
            for (;;) {
                const ReadResult r = ReadA(rd);
                if (r.ret < 0) failed = true;
                if (r.len == 0) {
                    if (done) break;
                    std::this_thread::yield();
                    continue;
                }
                if (!FrameIntact(r.data, r.len) || r.id() <= lastId) failed = true;
                // Ids must be consecutive after the first frame read.
                if (lastId != 0 && r.id() != lastId + 1) failed = true;  // a reader that keeps up misses nothing
                lastId = r.id();
            }
            // Both readers must reach the last frame written.
            if (lastId != kFrames) failed = true;
            Medt_APlay_DeleteReadHandle(rd);
        });
    }
    std::thread writer([&] {
        const auto start = Clock::now();
        for (uint32_t id = 1; id <= kFrames && !failed; ++id) {
            // Frame sizes range from 160 to 359 bytes.
            const std::vector<uint8_t> f = MakeFrame(id, 160 + id % 200);
            uint32_t err = 0;
            uint8_t *p = nullptr;
            // Two-phase write: reserve room, copy the frame in, then commit it with SetFrameInfo.
            while ((p = Medt_APlay_GetFrameBuff(c, static_cast<uint32_t>(f.size()), &err)) == nullptr) {
                if (err != EN_MEDT_PLAY_ERR_NOROOM || !WaitABit(start)) {
                    failed = true;
                    break;
                }
            }
            // p is null only when the wait for room failed.
            if (p == nullptr) break;
            std::memcpy(p, f.data(), f.size());
            // The time argument grows by 20 per frame.
            if (Medt_Aplay_SetFrameInfo(c, 0, id * 20, static_cast<uint32_t>(f.size())) != 0) failed = true;
        }
        done = true;
    });
    writer.join();
    for (auto &t : readers) t.join();
    EXPECT_FALSE(failed);
    Medt_APlay_deleteWriteHandle(c);
}

}  // namespace
