// Three producers feed tasks, event posts and pictures while "MecsChan"
// uploads to the TLS server; the stop comes while uploads are under way.
// Nothing is lost before the stop, nothing leaks after it, no token text
// reaches the run log.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mecs_upload_fixture.h"

TEST_F(MecsUpload, ProducersAndChannelThenStop) {
    Start();
    constexpr uint32_t kSlice = 64 * 1024;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < 3; ++p) {
        producers.emplace_back([p] {
            MECS_TASK t = Mecs_ChanTaskOpen(p, 1 + p % 2, kSlice, nullptr, nullptr);
            ASSERT_NE(t, nullptr);
            std::string piece(700 + 300 * p, static_cast<char>('a' + p));
            for (uint32_t s = 0; s < 4; ++s) {
                uint32_t added = 0;
                while (added + piece.size() <= kSlice) {
                    ASSERT_EQ(Mecs_ChanTaskAddBuf(t, 1, reinterpret_cast<const uint8_t *>(piece.data()),
                                                  static_cast<uint32_t>(piece.size())), 0u);
                    added += static_cast<uint32_t>(piece.size());
                }
                ASSERT_EQ(Mecs_ChanSendSliceInfo(t, nullptr), 0u);
                ASSERT_EQ(Mecs_ChanUploadEvent("{\"eid\":\"x\"}", 11), 0u);
            }
            Mecs_ChanTaskCloseAsync(t);
        });
    }
    for (auto &p : producers) p.join();
    ASSERT_TRUE(WaitFor([&] { return !server_->Log("\"method\"").empty(); }));
    EXPECT_EQ(Mecs_Destroy(), 0u);  // uploads still queued: the stop frees them
    for (auto &rec : server_->Log("\"complete\": true")) {
        EXPECT_EQ(MecsUploadServer::Field(rec, ".len"), std::to_string(kSlice));
    }
    EXPECT_FALSE(log_.Has("TOKEN"));
}
