// Slots opening, carrying data and closing while all four transport threads
// run, with other threads framing tunnel data onto the peers' best slots.
// Each client is the far end of a socket pair and speaks the slot test,
// heartbeats and tunnel data. Rounds come from TRAS_MT_ROUNDS (default 3).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "cos_log_capture.h"
#include "tras_test_base.h"

namespace {

constexpr uint64_t kOwn = 1001;
constexpr int kClients = 4;
constexpr int kWaitMs = 5000;  // any one step of a client

int Rounds() {
    const char *v = std::getenv("TRAS_MT_ROUNDS");
    return v ? std::max(1, std::atoi(v)) : 3;
}

void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until a message of the type arrives (others are skipped).
bool ReadUntil(int fd, uint16_t type, std::vector<uint8_t> &pending) {
    for (int spins = 0; spins < 1000; ++spins) {
        while (pending.size() >= 4) {
            const uint16_t t = static_cast<uint16_t>(pending[0] << 8 | pending[1]);
            const uint16_t n = static_cast<uint16_t>(pending[2] << 8 | pending[3]);
            if (n < 4 || pending.size() < n) break;
            pending.erase(pending.begin(), pending.begin() + n);
            if (t == type) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) return false;
        uint8_t buf[8192];
        const ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) return false;
        pending.insert(pending.end(), buf, buf + r);
    }
    return false;
}

class TunnelMt : public TrasStoreTest {
protected:
    void SetUp() override {
        TrasTestStore_Reset();
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        base_ = TrasBase_Get();
        base_->llidCid.store(kOwn);
        base_->ucAutherState.store(EN_TRAS_AUTHER_STATE_AUTHERD);
        ASSERT_EQ(0u, Tras_Start());
    }
    stru_TRAS_BASE *base_ = nullptr;
};

TEST_F(TunnelMt, SlotsOpenCarryAndCloseUnderAllThreads) {
    CosLogCapture log;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Framers: tunnel data onto whatever best slots the peers have.
    std::vector<std::thread> framers;
    for (int f = 0; f < 2; ++f) {
        framers.emplace_back([&, f] {
            const uint8_t data[64] = {};
            while (!done.load()) {
                for (int c = 0; c < kClients; ++c) {
                    if (stru_TRAS_PEER *p = TrasPeerInfo_Find(5000 + c)) {
                        TrasTunnel_SendMsg(base_, p, data, sizeof(data) - f, static_cast<uint8_t>(f));
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < Rounds(); ++round) {
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                    ++failures;
                    return;
                }
                stru_TRAS_SLOT *slot = nullptr;
                if (Tras_SlotCreateServer(sv[0], 0, 0, &slot) != COS_OK) {
                    close(sv[0]);
                    close(sv[1]);
                    ++failures;
                    return;
                }
                Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
                uint8_t test[24] = {};
                Put16(test, 0x0001);
                Put16(test + 2, 24);
                Put16(test + 4, 0x5868);
                test[6] = 1;
                test[7] = 1;
                Put64(test + 8, 5000 + c);
                Put64(test + 16, kOwn);
                std::vector<uint8_t> pending;
                const uint8_t hb[] = {0x00, 0x0f, 0x00, 0x04};
                const uint8_t data[] = {0x10, 0x00, 0x00, 0x0e, 0, 1, 0, 2, 0, 3, 9, 9, 9, '#'};
                bool ok = WriteAll(sv[1], test, sizeof(test)) && ReadUntil(sv[1], 0x0101, pending);
                for (int i = 0; ok && i < 5; ++i) {
                    ok = WriteAll(sv[1], data, sizeof(data)) && WriteAll(sv[1], hb, sizeof(hb)) &&
                         ReadUntil(sv[1], 0x010F, pending);
                }
                if (!ok) ++failures;
                // The event pass makes the slot the peer's best one; on a busy
                // machine that can come after the last heartbeat answer.
                for (int i = 0; ok && round == 0 && i < 500; ++i) {
                    stru_TRAS_PEER *peer = TrasPeerInfo_Find(5000 + c);
                    if (peer != nullptr && peer->pstBestSlot.load() != nullptr) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                close(sv[1]);  // the slot sees the close and is freed
            }
        });
    }
    for (auto &t : clients) t.join();
    done.store(true);
    for (auto &t : framers) t.join();
    EXPECT_EQ(0, failures.load());
    for (int i = 0; i < 200 && base_->uiSlotCount.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(0u, base_->uiSlotCount.load());
    EXPECT_GE(log.Count("Peer Set the BestSlot"), static_cast<size_t>(kClients));  // the slots carried tunnels
}

using VisitEndMt = TrasManualBase;

// A viewer's visit ends (its peer let go) while the same viewer starts a new
// one: the store keeps the record of the new visit. The end is held after
// it let the peer go, the new visit starts in that gap, and the end then
// finds the new peer and leaves the record; with no new visit it removes it.
TEST_F(VisitEndMt, AVisitEndingAsTheViewerComesBackKeepsTheNewVisitsRecord) {
    constexpr uint64_t kViewer = 7001;
    base_->llidCid.store(1001);
    auto startVisit = [&] {
        stru_TRAS_PEER *p = nullptr;
        uint32_t created = 0;
        ASSERT_EQ(TrasPeerInfo_FindAndCreate(kViewer, &p, &created), COS_OK);
        ASSERT_EQ(Mecf_AddVisitorKeyId(kViewer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    };
    int64_t now = 1000;
    // Vacant from now on; over once kept so for longer than a minute.
    auto endPasses = [&] {
        TrasTunnel_ProcessState(base_, now);
        now += 61;
        TrasTunnel_ProcessState(base_, now);
        now += 1;
    };

    startVisit();
    endPasses();
    ASSERT_EQ(TrasPeerInfo_Find(kViewer), nullptr);
    ASSERT_EQ(Mecf_MemKeyIdIsExist(kViewer), 0u) << "a visit over leaves no record";

    startVisit();
    TrasTunnel_ProcessState(base_, now);
    std::unique_lock<std::mutex> visits(TrasPeer_VisitMutex());
    std::thread end([&] { TrasTunnel_ProcessState(base_, now + 61); });
    // The end lets the peer go, then waits for the visit lock.
    bool gone = false;
    for (int i = 0; i < 6000 && !(gone = TrasPeerInfo_Find(kViewer) == nullptr); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (gone) {
        stru_TRAS_PEER *p = nullptr;
        uint32_t created = 0;
        EXPECT_EQ(TrasPeerInfo_FindAndCreate(kViewer, &p, &created), COS_OK);
        EXPECT_EQ(Mecf_AddVisitorKeyId(kViewer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    }
    visits.unlock();
    end.join();
    ASSERT_TRUE(gone) << "the visit never ended";
    EXPECT_NE(TrasPeerInfo_Find(kViewer), nullptr);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(kViewer), 1u);
}

}  // namespace
