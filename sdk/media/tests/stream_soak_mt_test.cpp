// Soak: a video and an audio producer write a fixed number of frames while
// frame readers, a node walker, a slow reader, a key-frame-copy reader and a
// thread that creates and deletes handles run beside them. Every frame a
// reader gets must be byte for byte the frame written at its stamp, and every
// frame reader's output must start with an IDR and decode cleanly; once as
// is, and repeated for a few seconds with all threads on one CPU.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "medt_test_util.h"

namespace {

class StreamSoakMtTest : public MedtFixture {};

std::vector<std::vector<uint8_t>> AdtsFrames(const std::vector<uint8_t> &buf) {
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    while (pos + 7 <= buf.size()) {
        size_t len = ((buf[pos + 3] & 3u) << 11) | (buf[pos + 4] << 3) | (buf[pos + 5] >> 5);
        if (len < 7 || pos + len > buf.size()) break;
        frames.emplace_back(buf.begin() + static_cast<long>(pos), buf.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return frames;
}

struct ReadOut {
    std::vector<uint8_t> stream;                               // every frame read, back to back
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> frames;  // stamp and bytes of each
};

// Reads whole frames until the producers are done and nothing is left.
ReadOut FrameReader(stru_MEDT_VREAD_HANDLE *h, std::atomic<bool> &done, uint32_t holdYields) {
    ReadOut out;
    int idle = 0;
    // A slow reader stops with the producers; the others read what is left.
    while (!done.load() || (holdYields == 0 && idle < 3)) {
        stru_MEDT_AVFRAME *piece = nullptr;
        uint32_t cnt = 0, day = 0, stamp = 0, type = 0;
        EXPECT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, &day, &stamp, &type), 0u);
        if (piece == nullptr) {
            if (done.load()) idle++;
            std::this_thread::yield();
            continue;
        }
        idle = 0;
        std::vector<uint8_t> frame;
        for (; piece != nullptr; piece = piece->pstNext) frame.insert(frame.end(), piece->pucData, piece->pucData + piece->usLen);
        // A slow reader keeps the frame, then copies it again: the nodes must
        // not have changed under it.
        for (uint32_t i = 0; i < holdYields; i++) std::this_thread::yield();
        if (holdYields != 0) {
            Medt_VStream_ReadFrame(h, &piece, &cnt, &day, &stamp, &type);
            std::vector<uint8_t> again;
            for (; piece != nullptr; piece = piece->pstNext) again.insert(again.end(), piece->pucData, piece->pucData + piece->usLen);
            EXPECT_TRUE(again.empty() || again == frame) << "a held frame changed under its reader";
        }
        Medt_VStream_SetFrameUsed(h);
        out.stream.insert(out.stream.end(), frame.begin(), frame.end());
        out.frames.emplace_back(stamp, std::move(frame));
    }
    return out;
}

constexpr uint32_t kFrameGapMs = 40;  // the producer's stamp step

// Every frame a reader got equals the frame written at its stamp: the cache
// stamps step by the producer's gap, so (stamp / gap - index) modulo the
// frame count is one constant across all readers.
void ExpectFramesAsWritten(const std::vector<MedtFrame> &written, const std::vector<const ReadOut *> &outs) {
    std::map<std::vector<uint8_t>, uint32_t> index;
    for (uint32_t j = 0; j < written.size(); j++) index.emplace(written[j].data, j);
    ASSERT_EQ(index.size(), written.size()) << "the test stream repeats a frame";
    const uint32_t n = static_cast<uint32_t>(written.size());
    int64_t offset = -1;
    size_t checked = 0;
    for (size_t r = 0; r < outs.size(); r++) {
        for (const auto &[stamp, bytes] : outs[r]->frames) {
            auto it = index.find(bytes);
            ASSERT_NE(it, index.end()) << "reader " << r << ": frame at stamp " << stamp << " (" << bytes.size()
                                       << " bytes) is none of the frames written";
            int64_t off = ((static_cast<int64_t>(stamp / kFrameGapMs) - it->second) % n + n) % n;
            if (offset < 0) offset = off;
            ASSERT_EQ(off, offset) << "reader " << r << ": frame at stamp " << stamp << " holds another frame's bytes";
            checked++;
        }
    }
    EXPECT_GT(checked, 0u);
}

// One soak: producers, readers of every kind and handle churn, then every
// frame reader's output checked byte by byte against what was written and,
// from the first IDR on, decoded by ffmpeg.
void Soak() {
    MedtHookLog::Register();
    static std::vector<MedtFrame> vframes = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(640, 480, 50)));
    static std::vector<std::vector<uint8_t>> aframes = [] {
        std::string aac = MedtTempDir() + "/soak.aac";
        EXPECT_EQ(
            CosRunTool("ffmpeg -v error -y -f lavfi -i sine=duration=4 -c:a aac -f adts " + aac, {.withErr = true}).status,
            0);
        return AdtsFrames(CosReadFile<std::vector<uint8_t>>(aac));
    }();
    ASSERT_FALSE(aframes.empty());

    stru_MEDT_VWRITE_CHANNEL *vch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_EQ(Medt_VStream_SetParameter(vch, 640, 480, MEDT_VIDEO_H264), 0u);
    stru_MEDT_AWRITE_CHANNEL *ach = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
    ASSERT_NE(ach, nullptr);

    std::vector<stru_MEDT_VREAD_HANDLE *> readers;
    for (uint32_t i = 0; i < 4; i++) readers.push_back(Medt_VStream_CreateReadHandle(0, 0, i % 2));
    stru_MEDT_VREAD_HANDLE *walker = Medt_VStream_CreateReadHandle(0, 0, 1);
    stru_MEDT_VREAD_HANDLE *slow = Medt_VStream_CreateReadHandle(0, 0, 0);
    stru_MEDT_VREAD_HANDLE *copier = Medt_VStream_CreateReadHandle(0, 0, 2);
    stru_MEDT_AREAD_HANDLE *aread = Medt_AStream_CreateReadHandle(0, 0);
    for (auto *h : readers) ASSERT_NE(h, nullptr);
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(copier, nullptr);
    ASSERT_NE(aread, nullptr);

    std::atomic<bool> vdone{false}, adone{false}, done{false};
    std::vector<ReadOut> outs(5);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 4; i++) threads.emplace_back([&, i] { outs[i] = FrameReader(readers[i], done, 0); });
    threads.emplace_back([&] { outs[4] = FrameReader(slow, done, 5000); });
    threads.emplace_back([&] {
        while (!done.load()) {
            stru_MEDT_VNODE *n = Medt_Vread_GetOneNode(walker);
            if (n == nullptr) {
                std::this_thread::yield();
                continue;
            }
            Medt_NodeHeadRoom(n)[0] = 'H';
            n->stFrame.pucData[n->stFrame.usLen] = MEDT_NODE_TRAILER;
            Medt_Vread_SetNodeUsedFlag(walker);
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            uint8_t *data = nullptr;
            uint32_t len = 0, stamp = 0, flag = 0, changed = 0;
            if (Medt_VStream_GetIFrameCopy(copier, &data, &len, &stamp, &flag, &changed) == 0 && len > 4) {
                EXPECT_EQ(data[0] | data[1] | data[2], 0);
                Medt_VStream_SetIFrameCopyUsed(copier);
            }
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0;
            EXPECT_EQ(Medt_AStream_ReadFrame(aread, &piece, &cnt, nullptr, nullptr), 0u);
            if (piece != nullptr) Medt_AStream_SetFrameUsed(aread);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            if (stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 1)) {
                if (Medt_Vread_GetOneNode(h) != nullptr) Medt_Vread_SetNodeUsedFlag(h);
                EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
            }
            if (stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(0, 1)) {
                if (Medt_Aread_GetNewData(h) != nullptr) Medt_Aread_SetNodeUsedFlag(h);
                EXPECT_EQ(Medt_AStream_DeleteReadHandle(h), 0u);
            }
        }
    });
    std::thread vprod([&] {
        uint32_t stamp = 0;
        for (int round = 0; round < 8; round++) {
            for (auto &f : vframes) {
                EXPECT_EQ(Medt_VStream_WriteBitStream(vch, MEDT_SRC_APP, f.data.data(),
                                                      static_cast<uint32_t>(f.data.size()), stamp += 40, f.idr ? 1 : 0),
                          0u);
            }
        }
        vdone.store(true);
    });
    std::thread aprod([&] {
        uint32_t stamp = 0;
        for (int round = 0; round < 3; round++) {
            for (auto &f : aframes) {
                EXPECT_EQ(Medt_AStream_WriteBitStream(ach, f.data(), static_cast<uint32_t>(f.size()), stamp += 23), 0u);
            }
        }
        adone.store(true);
    });
    vprod.join();
    aprod.join();
    done.store(true);
    for (auto &t : threads) t.join();

    ExpectFramesAsWritten(vframes, {&outs[0], &outs[1], &outs[2], &outs[3], &outs[4]});
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        auto nals = MedtSplitNals(outs[i].stream);
        ASSERT_FALSE(nals.empty());
        size_t firstSlice = 0;
        while (firstSlice < nals.size() && (nals[firstSlice][0] & 0x1F) != 1 && (nals[firstSlice][0] & 0x1F) != 5) firstSlice++;
        ASSERT_LT(firstSlice, nals.size());
        EXPECT_EQ(nals[firstSlice][0] & 0x1F, 5);
        std::string path = MedtTempDir() + "/soak" + std::to_string(i) + ".h264";
        CosWriteFile(path, outs[i].stream);
        CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.out, "");
    }
    for (auto *h : readers) EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(walker), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(slow), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(copier), 0u);
    EXPECT_EQ(Medt_AStream_DeleteReadHandle(aread), 0u);
    std::string vchs = MedtHookLog::Ptr(vch), achs = MedtHookLog::Ptr(ach);
    EXPECT_EQ(MedtHookLog::Count("readstate " + vchs + " 1 1"), 1u);
    EXPECT_EQ(MedtHookLog::Count("readstate " + vchs + " 0 1"), 1u);
    EXPECT_GE(MedtHookLog::Count("readstate " + achs + " 1 2"), 1u);
    EXPECT_GE(MedtHookLog::Count("readstate " + achs + " 0 2"), 1u);
}

TEST_F(StreamSoakMtTest, ProducersAndReadersRunTogether) { Soak(); }

// The soak again and again for a bounded time with all its threads on one
// CPU, so that they preempt one another anywhere (an idle machine hides the
// races this finds). MEDT_SOAK_SECONDS sets the time for longer runs by hand.
TEST_F(StreamSoakMtTest, RepeatedOnOneCpu) {
    constexpr int kDefaultSeconds = 6;
    const char *env = std::getenv("MEDT_SOAK_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : kDefaultSeconds;
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);  // threads made from here on inherit it
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int runs = 0;
    do {
        if (runs > 0) {
            Medt_Destroy();
            Medt_Hook_Reset();
            MedtHookLog::Clear();
            ASSERT_EQ(Medt_Init(), 0u);
        }
        SCOPED_TRACE("run " + std::to_string(runs));
        Soak();
        runs++;
    } while (!HasFailure() && std::chrono::steady_clock::now() < end);
    sched_setaffinity(0, sizeof(before), &before);
    std::printf("%d soak runs on CPU %d\n", runs, cpu);
}

// Readers inside their calls while the channel closes; they get 1 until
// they delete their handles, and the reopened channel is read normally.
TEST_F(StreamSoakMtTest, CloseUnderReaders) {
    std::vector<MedtFrame> vframes = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(640, 480, 50)));
    stru_MEDT_VWRITE_CHANNEL *vch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_EQ(Medt_VStream_SetParameter(vch, 640, 480, MEDT_VIDEO_H264), 0u);
    stru_MEDT_AWRITE_CHANNEL *ach = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
    std::vector<stru_MEDT_VREAD_HANDLE *> vh;
    for (int i = 0; i < 3; i++) vh.push_back(Medt_VStream_CreateReadHandle(0, 0, i % 2));
    stru_MEDT_AREAD_HANDLE *ah = Medt_AStream_CreateReadHandle(0, 0);
    std::atomic<int> closedSeen{0};
    std::vector<std::thread> threads;
    for (auto *h : vh) {
        threads.emplace_back([&, h] {
            for (;;) {
                stru_MEDT_AVFRAME *piece = nullptr;
                uint32_t cnt = 0;
                if (Medt_VStream_ReadFrame(h, &piece, &cnt, nullptr, nullptr, nullptr) == 1) break;
                uint64_t sum = 0;
                for (; piece != nullptr; piece = piece->pstNext) sum += piece->pucData[piece->usLen - 1];
                EXPECT_GE(sum, 0u);
                Medt_VStream_SetFrameUsed(h);
            }
            closedSeen++;
            EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
        });
    }
    threads.emplace_back([&] {
        for (;;) {
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0;
            if (Medt_AStream_ReadFrame(ah, &piece, &cnt, nullptr, nullptr) == 1) break;
            if (piece != nullptr) Medt_AStream_SetFrameUsed(ah);
        }
        closedSeen++;
        EXPECT_EQ(Medt_AStream_DeleteReadHandle(ah), 0u);
    });
    uint32_t stamp = 0;
    uint8_t abuf[400] = {0xFF, 0xF1};
    for (int round = 0; round < 3; round++) {
        for (auto &f : vframes) {
            ASSERT_EQ(Medt_VStream_WriteBitStream(vch, MEDT_SRC_APP, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                                  stamp += 40, f.idr ? 1 : 0),
                      0u);
            ASSERT_EQ(Medt_AStream_WriteBitStream(ach, abuf, sizeof(abuf), stamp), 0u);
        }
    }
    EXPECT_EQ(Medt_VStream_CloseWriteChannel(vch), 0u);
    EXPECT_EQ(Medt_AStream_CloseWriteChannel(ach), 0u);
    for (auto &t : threads) t.join();
    EXPECT_EQ(closedSeen.load(), 4);
    // Reopened and read normally.
    vch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_EQ(Medt_VStream_SetParameter(vch, 640, 480, MEDT_VIDEO_H264), 0u);
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 1);
    ASSERT_NE(h, nullptr);
    for (auto &f : vframes) {
        ASSERT_EQ(Medt_VStream_WriteBitStream(vch, MEDT_SRC_APP, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                              stamp += 40, f.idr ? 1 : 0),
                  0u);
    }
    uint32_t frames = 0;
    for (;;) {
        stru_MEDT_AVFRAME *piece = nullptr;
        uint32_t cnt = 0;
        ASSERT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, nullptr, nullptr, nullptr), 0u);
        if (piece == nullptr) break;
        frames++;
        Medt_VStream_SetFrameUsed(h);
    }
    EXPECT_EQ(frames, 50u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
}

}  // namespace
