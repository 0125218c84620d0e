// Decoders of several players taken, used and freed at once: the record
// list and its mutex against decoding that takes no lock, each decoder on
// its own thread with its own player's caches and reader.
#include <atomic>
#include <thread>

#include "cbmd_cdown_dec_fixture.h"

namespace {

using namespace cdowndec;

// Registers OsEnv with gtest, so Cos_SysInit runs before any test of this binary and Cos_SysDeInit
// after the last one.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new OsEnv);

class CDownDecMt : public DecTest {};

// Three threads run 40 rounds each. A round takes a decoder, feeds it four video frames, sometimes
// resets it, drains the reader and frees it. Any failed call adds to bad.
TEST_F(CDownDecMt, PlayersTakeDecodeAndFreeAtOnce) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    std::atomic<int> bad{0};
    std::atomic<int> frames{0};
    auto body = [&](int t) {
        // Each thread has its own player id (0x3E000000, +1, +2), so its caches and reader belong
        // to no other thread.
        const uint32_t player = 0x3E000000u + static_cast<uint32_t>(t);
        struct_MEDT_AV_DES d = Des(true, true);
        for (int round = 0; round < kRounds; ++round) {
            stru_CBMD_CDOWN_DECPKT *dec = Cbmd_CDown_DecPktAlloc(player, &d);
            // A failed alloc counts once and skips the round, so no reader or free follows for it.
            if (dec == nullptr) {
                ++bad;
                continue;
            }
            stru_MEDT_PLAY_READ_HANDLE *rv = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, player);
            uint16_t s = 0;
            for (int f = 0; f < 4; ++f) {
                for (const Pkt &p : Frame(CBMD_CDOWN_PKT_VIDEO, f == 0 ? 1 : 0, Pattern(3000 + 500 * f, 1), &s,
                                          static_cast<uint32_t>(f) * 40, 1)) {
                    const Bytes b = Build(p);
                    // Frames of 3000 to 4500 bytes make three or four packets of at most 1400
                    // bytes. Each packet must be consumed: 0 (no room) or -1 counts as bad.
                    if (Cbmd_CDown_DecPkt(dec, b.data(), static_cast<uint32_t>(b.size())) <= 0) ++bad;
                }
            }
            // Every fifth round resets the decoder after all its packets are fed; the reset must
            // answer 0.
            if (round % 5 == 0 && Cbmd_CDown_DecPktReset(dec) != 0) ++bad;
            uint8_t *data = nullptr;
            uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
            while (rv != nullptr && Medt_VPlay_ReadFrame(rv, &data, &len, &t1, &t2, &type, &fill, &err) >= 0 &&
                   len != 0)
                ++frames;
            if (rv != nullptr) Medt_VPlay_DeleteReadHandle(rv);
            if (Cbmd_CDown_DecPktFree(dec) != 0) ++bad;
        }
    };
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t) th.emplace_back(body, t);
    for (std::thread &t : th) t.join();
    EXPECT_EQ(0, bad.load());
    // More than kThreads * kRounds = 120 frames must reach the readers in all, that is more than
    // one per round on average.
    EXPECT_GT(frames.load(), kThreads * kRounds);
}

}  // namespace
