// Blocks that change threads: allocated on one thread, freed on another,
// with the allocating threads gone by then (their cached units must come
// back), and owners deleted while their blocks came from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_thread.h"

namespace {

constexpr uint32_t kSizes[] = {24, 100, 200, 300, 500, 1536};
constexpr uint32_t kSea128 = 2, kSea256 = 3, kSea512 = 4;  // global sets kept at one pool

class CosMemCache : public ::testing::Test {
protected:
    void SetUp() override {
        Cos_MemInit();
        owner_ = Cos_MemOwnerCreate(nullptr, "VIDEOPOOL", 1u << 30);
        Cos_MemOwnerSetPriorSea(owner_, 1536, 2);
    }
    void TearDown() override {
        Cos_MemOwnerDel(owner_);
        Cos_MemDeInit();
    }
    // Every set that keeps one pool at rest is back to it.
    static void ExpectSetsAtRest() {
        for (uint32_t sea : {kSea128, kSea256, kSea512}) EXPECT_EQ(1u, Cos_MemGetSeaPoolCount(sea)) << sea;
    }
    COS_MEM_OWNER owner_ = nullptr;
};

// Each round one thread allocates and ends; the next thread checks and frees
// what it left, then allocates from the same sets and must get cleared units.
TEST_F(CosMemCache, FreedOnAnotherThreadAfterTheAllocatorEnded) {
    std::vector<unsigned char *> blocks;
    for (int round = 0; round < 20; ++round) {
        std::thread([&] {
            for (const auto &p : blocks)
                for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(0xC0 + (i % 7), p[i]) << round;
            for (unsigned char *p : blocks) Cos_MemFree(p);
            blocks.clear();
            for (int i = 0; i < 150; ++i) {
                const uint32_t len = kSizes[i % std::size(kSizes)];
                auto *p = static_cast<unsigned char *>(Cos_MemAlloc(owner_, len));
                ASSERT_NE(nullptr, p);
                for (uint32_t b = 0; b < len; ++b) ASSERT_EQ(0, p[b]) << len;
                for (uint32_t b = 0; b < len; ++b) p[b] = static_cast<unsigned char>(0xC0 + (b % 7));
                blocks.push_back(p);
            }
        }).join();
        EXPECT_GT(Cos_MemOwnerGetUsed(owner_), 0u);
    }
    for (unsigned char *p : blocks) Cos_MemFree(p);
    EXPECT_EQ(0u, Cos_MemOwnerGetUsed(owner_));
    ExpectSetsAtRest();
}

// Producers allocate and hand blocks through a queue to a consumer that
// frees them, while all run; then everyone ends and nothing stays charged.
TEST_F(CosMemCache, ProducersAndConsumerAtOnce) {
    constexpr int kProducers = 4;
    constexpr int kEach = 3000;
    COS_QUEUE q = Cos_QueueCreate(1);
    std::atomic<int> left{kProducers};
    std::atomic<int> freed{0};
    std::thread consumer([&] {
        while (void *p = Cos_QueuePop(q)) {
            EXPECT_EQ(0x5A, static_cast<unsigned char *>(p)[0]);
            Cos_MemFree(p);
            ++freed;
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto *p = static_cast<unsigned char *>(Cos_MemAlloc(owner_, kSizes[(i + t) % std::size(kSizes)]));
                ASSERT_NE(nullptr, p);
                p[0] = 0x5A;
                Cos_QueuePush(q, p);
            }
            if (left.fetch_sub(1) == 1) Cos_QueueWake(q, 1);
        });
    for (auto &th : producers) th.join();
    consumer.join();
    Cos_QueueDelete(q);
    EXPECT_EQ(kProducers * kEach, freed.load());
    EXPECT_EQ(0u, Cos_MemOwnerGetUsed(owner_));
    ExpectSetsAtRest();
}

// Blocks of an owner allocated by threads that have ended are released by
// the owner's deletion; a block freed twice from two threads is refused once.
TEST_F(CosMemCache, OwnerDeletionFindsBlocksOfEndedThreads) {
    CosLogCapture log;
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, "CloudTask", 1u << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([owner] {
            for (int i = 0; i < 200; ++i) ASSERT_NE(nullptr, Cos_MemAlloc(owner, kSizes[i % std::size(kSizes)]));
        });
    for (auto &th : threads) th.join();
    EXPECT_GT(Cos_MemOwnerGetUsed(owner), 0u);
    Cos_MemOwnerDel(owner);  // LeakSanitizer sees any block left behind
    ExpectSetsAtRest();

    void *p = Cos_MemAlloc(owner_, 200);
    std::thread([p] { Cos_MemFree(p); }).join();
    std::thread([p] { Cos_MemFree(p); }).join();
    EXPECT_EQ(1u, log.Count("invalid magic num"));
    EXPECT_EQ(0u, Cos_MemOwnerGetUsed(owner_));
}

}  // namespace
