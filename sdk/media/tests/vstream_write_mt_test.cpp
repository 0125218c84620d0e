// The write path with a concurrent thread that holds and walks nodes (hold
// the next node, then let go of the current one) through a read handle.
#include <gtest/gtest.h>

#include <thread>

#include "cos_join_guard.h"
#include "medf_pool.h"
#include "medt_test_util.h"

namespace {

class VStreamWriteMtTest : public MedtFixture {};

TEST_F(VStreamWriteMtTest, WriterAndHoldingWalkerShareNodes) {
    std::vector<MedtFrame> frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(320, 240, 50)));
    ASSERT_FALSE(frames.empty());
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(Medt_VStream_SetParameter(ch, 320, 240, MEDT_VIDEO_H264), 0u);
    // A node walker as the transport runs it: it holds the node it stands on
    // and the next one before letting go.
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> walked{0};
    std::thread walker([&] {
        uint64_t sum = 0;
        while (!done.load()) {
            stru_MEDT_VNODE *node = Medt_Vread_GetOneNode(h);
            if (node == nullptr) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < node->stFrame.usLen; i += 64) sum += node->stFrame.pucData[i];
            Medt_Vread_SetNodeUsedFlag(h);
            walked++;
        }
        EXPECT_GE(sum, 0u);
    });
    CosJoinGuard joined([&] { done.store(true); }, walker);
    uint32_t stamp = 0;
    for (int round = 0; round < 40; round++) {
        for (auto &f : frames) {
            ASSERT_EQ(Medt_VStream_WriteBitStream(ch, MEDT_SRC_APP, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                                  stamp += 40, f.idr ? 1 : 0),
                      0u);
        }
        // Let the walker get going on the first round before racing it.
        while (round == 0 && walked.load() == 0) std::this_thread::yield();
    }
    done.store(true);
    walker.join();
    EXPECT_GT(walked.load(), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
    EXPECT_EQ(Medt_VStream_CloseWriteChannel(ch), 0u);
}

}  // namespace
