// One memory owner used from several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cos_mem.h"

// Four threads allocate and free through one owner at once. They mix sizes from the preferred 1536
// set with smaller requests.
TEST(CosMemThreads, OneOwnerManyThreads) {
    Cos_MemInit();
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, "shared", 1 << 24);
    Cos_MemOwnerSetPriorSea(owner, 1536, 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([owner, t] {
            std::vector<void *> held;
            for (int i = 0; i < 2000; ++i) {
                // Every fourth request is 1530 bytes. The others run from 16 to 915 bytes, which
                // is 16 plus 0 to 899.
                uint32_t len = (i % 4 == 0) ? 1530 : static_cast<uint32_t>(16 + (i * 37 + t) % 900);
                void *p = Cos_MemAlloc(owner, len);
                ASSERT_NE(nullptr, p);
                static_cast<unsigned char *>(p)[0] = 1;
                held.push_back(p);
                // Freeing the oldest block whenever more than 64 are held keeps each thread at 64
                // live blocks.
                if (held.size() > 64) {
                    Cos_MemFree(held.front());
                    held.erase(held.begin());
                }
            }
            // Half are left for the owner's deletion to release.
            for (size_t i = 0; i < held.size(); i += 2) Cos_MemFree(held[i]);
        });
    }
    for (auto &th : threads) th.join();
    // The owner is deleted only after every thread has joined, and it must release the blocks the
    // threads left behind.
    Cos_MemOwnerDel(owner);
    Cos_MemDeInit();
}
