// A live reader thread following a writer thread: it gets every frame, it
// waits (0) only while it is within 10,240 bytes of what the writer has
// published, and it ends (-2) after the writer's block end. Also the path
// queries from a third thread while files open and close. A reader opened
// before the writer put its descriptions down reads them from the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "merd_test_util.h"

namespace {

struct Planned {
    uint32_t kind;
    uint32_t type;
    uint32_t low;
    uint32_t len;
};

std::vector<Planned> Plan(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Planned> plan;
    uint32_t astamp = 0;
    for (uint32_t i = 0; i < 300; i++) {
        const uint32_t vstamp = 1000 + i * 40;
        plan.push_back({1, i % 25 == 0 ? 1u : 0u, vstamp, 500 + static_cast<uint32_t>(rng() % 12000)});
        for (; astamp <= vstamp; astamp += 23) plan.push_back({2, 1, 1000 + astamp, 100 + static_cast<uint32_t>(rng() % 300)});
    }
    return plan;
}

class DataLiveTest : public MerdDataFixture {};

TEST_F(DataLiveTest, LiveReaderFollowsWriterToTheBlockEnd) {
    for (uint32_t round = 1; round <= 3; round++) {
        const std::vector<Planned> plan = Plan(round);
        const std::string path = Path("live" + std::to_string(round) + ".data");
        const uint32_t day = 1700000000;
        std::atomic<bool> stopQueries{false};
        std::atomic<bool> writerDone{false};
        std::thread writer([&] {
            struct_MEDT_AV_DES des = MerdDes();
            uint32_t w = Merd_Data_OpenWriter(&des);
            for (const Planned &p : plan) EXPECT_GT(MerdWriteSynth(w, path, p.kind, p.len, p.type, p.low, day), 0);
            EXPECT_GT(Merd_Data_SetBlock(w, 1), 0);
            EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
            writerDone = true;
        });
        std::thread queries([&] {
            while (!stopQueries.load()) {
                uint32_t len = 0, end = 0;
                Merd_Data_GetWriteInfo(path.c_str(), &len, &end);
                Merd_IsReading(path.c_str());
            }
        });
        // A busy machine can let the writer finish before this thread looks.
        while (!writerDone.load() && !Merd_Data_IsWriting(path.c_str())) std::this_thread::yield();
        std::vector<MerdReadFrame> frames;
        std::vector<std::pair<uint64_t, uint32_t>> waits;  // (bytes consumed, published before the call)
        int32_t end = 0;
        int desInStream = 0;  // descriptions the reader met behind its open
        std::thread reader([&] {
            uint32_t r = Merd_OpenDataReader(path.c_str(), 1);
            ASSERT_NE(r, 0u);
            std::vector<uint8_t> buf(2048);
            MerdReadFrame cur[3];
            uint64_t consumed = 0;
            for (;;) {
                uint32_t published = 0, blockEnd = 0;
                Merd_Data_GetWriteInfo(path.c_str(), &published, &blockEnd);
                struct_MEDT_AV_DES desBefore{}, desAfter{};
                Merd_GetReaderDes(r, &desBefore);
                uint32_t kind = 0, headLen = 0, pos = 0, nal = 0;
                int32_t n = Merd_ReadOnePackect(r, buf.data(), 2048, &kind, &headLen, &pos, &nal);
                if (n < 0) {
                    end = n;
                    break;
                }
                Merd_GetReaderDes(r, &desAfter);
                if (n == 0 && memcmp(&desBefore, &desAfter, sizeof(desAfter)) != 0) {
                    // A reader opened before the writer put the descriptions
                    // down reads them now: a step without a packet, not a wait.
                    desInStream++;
                    continue;
                }
                if (n == 0) {
                    waits.emplace_back(consumed, published);
                    std::this_thread::yield();
                    continue;
                }
                consumed += static_cast<uint64_t>(n);
                MerdReadFrame &f = cur[kind];
                if (pos == 0 || pos == 1) {
                    f = MerdReadFrame{};
                    uint32_t fl, ch;
                    Merd_GetPacketInfo(r, &fl, &f.high, &f.low, &f.type, &ch);
                    f.kind = kind;
                }
                f.bytes.insert(f.bytes.end(), buf.begin() + headLen, buf.begin() + n);
                if (pos == 0 || pos == 3) frames.push_back(f);
            }
            EXPECT_EQ(Merd_CloseDataReader(r), 0u);
        });
        writer.join();
        reader.join();
        stopQueries = true;
        queries.join();
        EXPECT_EQ(end, MERD_READ_END);
        ASSERT_EQ(frames.size(), plan.size());
        for (size_t i = 0; i < plan.size(); i++) {
            EXPECT_EQ(frames[i].kind, plan[i].kind) << i;
            EXPECT_EQ(frames[i].low, plan[i].low) << i;
            EXPECT_EQ(frames[i].bytes.size(), plan[i].len) << i;
        }
        EXPECT_LE(desInStream, 2);
        // The leading descriptions are behind the reader, at open or after.
        std::vector<uint8_t> file = CosReadFile<std::vector<uint8_t>>(path);
        const uint32_t des1 = 4u + (file[2] << 8 | file[3]);
        const uint32_t des2 = 4u + (file[des1 + 2] << 8 | file[des1 + 3]);
        for (auto &[consumed, published] : waits) EXPECT_GE(consumed + des1 + des2 + MERD_DATA_LIVE_MARGIN, published);
        EXPECT_EQ(MerdCheckFile(path).status, 0);
    }
}

// The writer's file is visible before its descriptions are on it: a reader
// opened in that gap reads them from the stream (a zero step each), then
// follows the writer like any other.
TEST_F(DataLiveTest, ReaderOpenedBeforeTheDescriptionsReadsThemInStream) {
    const std::string path = Path("early.data");
    static std::string earlyPath;
    static uint32_t early = 0;
    static uint32_t (*realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;
    earlyPath = path;
    early = 0;
    realWrite = Cos_GetFileFuns().pfunFileWrite.load();
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    {
        CosSlot slot(Cos_GetFileFuns().pfunFileWrite, +[](COS_FILE h, const void *b, uint32_t *len) -> uint32_t {
            if (early == 0) early = Merd_OpenDataReader(earlyPath.c_str(), 1);
            return realWrite(h, b, len);
        });
        EXPECT_GT(MerdWriteSynth(w, path, 1, 5000, 1, 1000, 1), 0);
    }
    ASSERT_NE(early, 0u);
    for (uint32_t i = 1; i < 4; i++) EXPECT_GT(MerdWriteSynth(w, path, 1, 5000, 0, 1000 + 40 * i, 1), 0);
    uint32_t published = 0, blockEnd = 0;
    ASSERT_NE(Merd_Data_GetWriteInfo(path.c_str(), &published, &blockEnd), 0u);
    ASSERT_GT(published, MERD_DATA_LIVE_MARGIN + 4000);

    // Two description steps, then packets up to the margin, then a wait.
    std::vector<uint8_t> buf(2048);
    uint64_t at = 0;         // file bytes behind the reader
    uint64_t payload = 0;    // frame bytes handed out
    uint32_t framesEnded = 0;
    auto step = [&] {
        uint32_t kind = 0, headLen = 0, pos = 0, nal = 0;
        const int32_t n = Merd_ReadOnePackect(early, buf.data(), 2048, &kind, &headLen, &pos, &nal);
        if (n > 1) {
            at += static_cast<uint32_t>(n);
            payload += static_cast<uint32_t>(n) - headLen;
            if (pos == 0 || pos == 3) framesEnded++;
        }
        return n;
    };
    struct_MEDT_AV_DES seen{};
    Merd_GetReaderDes(early, &seen);
    EXPECT_EQ(seen.stVideoDes.uiVideoType, 0u);  // nothing to read at its open
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(step(), 0);
    Merd_GetReaderDes(early, &seen);
    EXPECT_EQ(memcmp(&seen, &des, sizeof(des)), 0);
    std::vector<uint8_t> file = CosReadFile<std::vector<uint8_t>>(path);
    const uint32_t des1 = 4u + (file[2] << 8 | file[3]);
    const uint32_t des2 = 4u + (file[des1 + 2] << 8 | file[des1 + 3]);
    at += des1 + des2;
    int32_t n = 0;
    while ((n = step()) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_GE(at + MERD_DATA_LIVE_MARGIN, published);
    EXPECT_LT(at, published);

    // Once the block ends the same reader gets the rest, every frame whole.
    EXPECT_GT(Merd_Data_SetBlock(w, 1), 0);
    while ((n = step()) >= 0) {
    }
    EXPECT_EQ(n, MERD_READ_END);
    EXPECT_EQ(framesEnded, 4u);
    EXPECT_EQ(payload, 4u * 5000u);
    EXPECT_EQ(Merd_CloseDataReader(early), 0u);
    EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
}

}  // namespace
