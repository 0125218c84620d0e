// Four receive threads feed commands while the module is started and
// stopped over and over: no data race, and each peer's answered commands
// come back in the order that peer sent them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cbcd_test_util.h"

namespace {

class CbcdOrder : public CbcdFixture {};

TEST_F(CbcdOrder, EachPeersCommandsAreHandledInArrivalOrder) {
    constexpr int kPeers = 4;
    constexpr int kPerPeer = 300;
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        while (!done.load()) {
            Cbcd_Stop();
            std::this_thread::yield();
            Cbcd_Start();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> feeders;
    for (int p = 0; p < kPeers; ++p) {
        feeders.emplace_back([this, p] {
            const uint64_t cid = 100 + static_cast<uint64_t>(p);
            for (int i = 1; i <= kPerPeer; ++i) {
                // Every third a key frame (a handler, a message and an answer).
                const std::string text = i % 3 == 0 ? "{\"t\":13,\"i\":\"" + std::to_string(i) + "\",\"c\":{}}"
                                                    : "{\"t\":99,\"i\":\"" + std::to_string(i) + "\"}";
                Send(text, cid);
            }
        });
    }
    for (std::thread &t : feeders) t.join();
    done = true;
    toggler.join();
    ASSERT_EQ(0u, Cbcd_Start());
    // A few more from each peer with the module running: on a busy machine
    // every command of the toggling may have met a stopped module (or been
    // dropped by the next stop), but these are all answered, after the rest.
    constexpr int kTail = 5;
    for (int p = 0; p < kPeers; ++p) {
        for (int i = kPerPeer + 1; i <= kPerPeer + kTail; ++i)
            Send("{\"t\":99,\"i\":\"" + std::to_string(i) + "\"}", 100 + static_cast<uint64_t>(p));
    }
    // Drain peer by peer; the lines of every peer are kept in arrival order.
    std::map<uint64_t, std::vector<int>> ids;
    for (int p = 0; p < kPeers; ++p) {
        for (const std::string &l : cap_->Drain(100 + static_cast<uint64_t>(p))) (void)l;
    }
    const std::vector<std::string> all = cap_->Lines();
    for (const std::string &l : all) {
        if (l.rfind("rsp ", 0) != 0) continue;
        const uint64_t cid = std::stoull(l.substr(4));
        const size_t at = l.find("\"i\":\"");
        const int id = std::stoi(l.substr(at + 5));
        if (id != 4242424) ids[cid].push_back(id);
    }
    ASSERT_EQ(static_cast<size_t>(kPeers), ids.size());
    for (auto &[cid, list] : ids) {
        for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]) << cid;
        ASSERT_GE(list.size(), static_cast<size_t>(kTail)) << cid;
        EXPECT_LE(list.size(), static_cast<size_t>(kPerPeer + kTail)) << cid;
        EXPECT_EQ(kPerPeer + kTail, list.back()) << cid;
        EXPECT_EQ(kPerPeer + 1, list[list.size() - kTail]) << cid;
    }
    EXPECT_FALSE(cap_->badLength);
}

}  // namespace
