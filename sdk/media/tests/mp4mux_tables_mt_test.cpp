// MP4 writer and reader tables used from several threads at once: each
// thread writes and reads back its own files while another one calls with
// handles that are stale or were never given out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

class Mp4TablesMt : public Mp4Test {
protected:
    CosTestDir dir_;
};

// Writes a small file and reads it back: the frames read.
size_t WriteAndRead(const std::string &path, uint32_t n) {
    uint32_t h = Mefc_Mp4Muxer_OpenFile(path.c_str(), 64, 64);
    if (h == 0) return 0;
    Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3, 4};
    for (uint32_t i = 0; i < n; i++) {
        std::vector<Bytes> nals;
        if (i == 0) nals = {kSps, kPps};
        nals.push_back(Slice(i == 0, i));
        Bytes f = JoinAnnexB(nals);
        Mefc_Mp4Muxer_VideoWrite(h, f.data(), static_cast<uint32_t>(f.size()), i * 40);
        Mefc_Mp4Muxer_AudioWrite(h, adts.data(), static_cast<uint32_t>(adts.size()), i * 40);
    }
    if (Mefc_Mp4Muxer_CloseFile(h, 0) <= 0) return 0;
    int broken = 0;
    return ReadFrames(path, &broken).size();
}

TEST_F(Mp4TablesMt, ThreadsWriteAndReadTheirOwnFiles) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::atomic<bool> stop{false};
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                std::string path = dir_.Sub("t" + std::to_string(t) + "_" + std::to_string(r) + ".mp4");
                if (WriteAndRead(path, 8) == 16) good++;
            }
        });
    }
    std::thread stale([&] {
        Bytes f = JoinAnnexB({Slice(false, 1)});
        uint32_t num, lens[MEFC_MP4DMX_MAX_PIECES], ts, off;
        uint8_t kind, key;
        Bytes buf(512);
        // Ids of slots in use are mostly older opens of that slot: refused.
        for (uint32_t id = 1; !stop.load(); id = id * 7 + 3) {
            uint32_t bogus = (id % 32) + 32 * (1u << 20);
            EXPECT_EQ(-1, Mefc_Mp4Muxer_VideoWrite(bogus, f.data(), static_cast<uint32_t>(f.size()), 0));
            EXPECT_EQ(-1, Mefc_Mp4DeMuxer_ReadFrame(bogus, buf.data(), &num, lens, &kind, &ts, &off, &key));
        }
    });
    for (std::thread &w : workers) w.join();
    stop = true;
    stale.join();
    EXPECT_EQ(kThreads * kRounds, good.load());
}

}  // namespace
