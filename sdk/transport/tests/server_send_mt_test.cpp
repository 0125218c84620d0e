// Connect requests and relayed data appended from four threads while the
// flow thread sends heartbeats and flushes: every message reaches the other
// end of the link whole (the send buffer has one lock for appends and the
// flush).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tras_test_base.h"

namespace {

class ServerSendMt : public TrasManualBase {};

TEST_F(ServerSendMt, AppendsFromFourThreadsArriveWhole) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    base_->iSrvSock.store(sv[0]);
    base_->ucSrvConnected.store(1);
    base_->llidCid.store(55);
    base_->enServerState.store(EN_TRAS_SERVER_STATE_ALLOCTED);
    base_->tSrvStateTime.store(Tras_GetMonoSec());

    std::atomic<bool> stop{false};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[8192];
        while (true) {
            const ssize_t n = read(sv[1], buf, sizeof(buf));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    // The flow side: heartbeats and flushes while the writers run. It has
    // sent its first heartbeats before the writers start, so a loaded
    // machine that runs the writers to the end first still sees both kinds.
    std::atomic<int> passes{0};
    std::thread flow([&] {
        while (!stop.load()) {
            base_->ucHbDue.store(1);
            base_->ucHbOutstanding.store(0);
            TrasServer_ProcState(base_, Tras_GetMonoSec());
            passes.fetch_add(1);
        }
    });
    while (passes.load() < 3) std::this_thread::yield();
    constexpr int kPerThread = 300;
    std::atomic<int> sent{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, static_cast<uint8_t>(t)};
            for (int i = 0; i < kPerThread;) {
                uint32_t len = sizeof(data);
                if (i % 2 == 0) {
                    if (TrasServer_SendConnRequest(base_, 1000 + t, 0) == 0) ++i, sent.fetch_add(1);
                } else if (TrasServer_SendTurnMsg(base_, 3, 1000 + t, data, &len) == 0 && len == sizeof(data)) {
                    ++i;
                    sent.fetch_add(1);
                }
            }
        });
    }
    for (auto &w : writers) w.join();
    stop.store(true);
    flow.join();
    TrasServer_SendBuffer(base_);
    shutdown(sv[0], SHUT_WR);
    reader.join();
    close(sv[1]);
    base_->iSrvSock.store(-1);
    close(sv[0]);

    // Walk the frames: every one has the check value and a known length.
    size_t at = 0;
    int conn = 0, turn = 0, hb = 0;
    while (at + 6 <= got.size()) {
        const uint16_t type = static_cast<uint16_t>(got[at] << 8 | got[at + 1]);
        const uint16_t check = static_cast<uint16_t>(got[at + 2] << 8 | got[at + 3]);
        const uint16_t len = static_cast<uint16_t>(got[at + 4] << 8 | got[at + 5]);
        ASSERT_EQ(0xA423, check) << at;
        if (type == 5) {
            ASSERT_EQ(56, len);
            ++conn;
        } else if (type == 0x1000) {
            ASSERT_EQ(34, len);
            ASSERT_EQ(9, got[at + 24 + 8]);
            ++turn;
        } else {
            ASSERT_EQ(0x1100, type);
            ASSERT_EQ(6, len);
            ++hb;
        }
        at += len;
    }
    EXPECT_EQ(got.size(), at);
    EXPECT_EQ(4 * kPerThread / 2, conn);
    EXPECT_EQ(4 * kPerThread / 2, turn);
    EXPECT_GT(hb, 0);
}

}  // namespace
