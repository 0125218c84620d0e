// Peer commands received on three threads while the command pass runs and
// peers are removed and added again: no race, no use of a freed record or
// job, and the answers stay bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mecf_test_util.h"

namespace {

constexpr uint64_t kOwnCid = 1001;
constexpr uint64_t kFirstPeer = 500;
constexpr uint32_t kPeers = 8;

// Rounds per receiver; MECF_MT_ROUNDS makes a longer run by hand.
uint32_t Rounds() {
    const char *env = getenv("MECF_MT_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 1500;
}

std::atomic<uint32_t> g_sends{0};
uint32_t Send(uint64_t, const unsigned char *, uint32_t *, uint64_t) {
    // Every third send fails, so retries and give-ups run too.
    return g_sends.fetch_add(1) % 3 == 0 ? COS_ERR : COS_OK;
}
uint32_t SetCallback(PFUN_MECF_CFG_CHANNEL) { return COS_OK; }

const stru_MECF_EXT_FUNCS &Table() {
    static stru_MECF_EXT_FUNCS t;
    t.Tras_SendCfgChannelData = &Send;
    t.Tras_SetCfgChannelCallback = &SetCallback;
    return t;
}

std::vector<std::string> Commands(uint64_t peer, uint32_t i) {
    const std::string cid = std::to_string(peer);
    const std::string id = std::to_string(i);
    return {
        R"({"MD":1,"CID":"1001","ID":")" + id + R"(","UT":"5","RT":"1","CT":{"name":"n)" + id + R"(","language":"1"}})",
        R"({"MD":1,"CID":")" + cid + R"(","ID":")" + id + R"(","UT":"1","RT":"1","CT":{"camera_info":{"count":"2",)"
            R"("infos":[{"name":"a"},{"name":"b"}]},"cid":")" + cid + R"("}})",
        R"({"MD":1,"CID":")" + cid + R"(","ID":")" + id + R"(","UT":"7","RT":"1","CT":{"business":{}}})",
        R"({"MD":4,"CID":")" + cid + R"(","ID":")" + id + R"(","UT":")" + std::to_string(i % 7) + R"(","HS":"x"})",
        R"({"MD":2,"CID":")" + cid + R"(","ID":")" + id + R"(","UT":"5","PID":"0","RT":")" + std::to_string(i % 4) +
            R"("})",
        R"({"MD":5,"CID":")" + cid + R"(","ID":")" + id + R"(","UT":"5","RT":"1","CT":{"name":"p"}})",
    };
}

class MecfCmdMt : public MecfStoreTest {
protected:
    void SetUp() override {
        MecfStoreTest::SetUp();
        Mecf_RecorderEnable(false);  // keep memory flat over long runs
        Mecf_SetExtFuncs(&Table());
        ASSERT_EQ(Mecf_ParamSet_Cid(kOwnCid, "cp"), COS_OK);
        for (uint32_t i = 0; i < kPeers; ++i) AddAuthed(kFirstPeer + i);
        ASSERT_EQ(Mecf_Cmd_Init(), COS_OK);
    }
    void TearDown() override {
        Mecf_Cmd_Destroy();
        Mecf_ClearExtFuncs(&Table());
        MecfStoreTest::TearDown();
    }
    static void AddAuthed(uint64_t k) {
        Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_VIEWER);
        Mecf_SetAuthStatus(k, 1, 0);
    }
};

TEST_F(MecfCmdMt, ReceivesPassesAndRemovals) {
    const uint32_t rounds = Rounds();
    std::atomic<bool> done{false};
    auto receiver = [&](uint32_t seed) {
        for (uint32_t i = 0; i < rounds; ++i) {
            const uint64_t peer = kFirstPeer + (i * 3 + seed) % kPeers;
            const std::vector<std::string> cmds = Commands(peer, i);
            const std::string &t = cmds[(i + seed) % cmds.size()];
            Mecf_Cmd_Recv(peer, reinterpret_cast<const unsigned char *>(t.data()), static_cast<int32_t>(t.size()),
                          nullptr);
            if (i % 50 == 0) Mecf_Cmd_HandShake(peer);
        }
    };
    std::thread pass([&] {
        while (!done.load()) {
            Mecf_CmdProc(&g_stMecfMgr);
            MecfFakeClock::Advance(7);  // pushes to one peer time out now and then
        }
    });
    std::thread churn([&] {
        for (uint32_t i = 0; !done.load(); ++i) {
            const uint64_t k = kFirstPeer + 4 + i % 4;  // half the peers come and go
            Mecf_RmvKeyId(k);
            Mecf_MemDirtyRmvProc(&g_stMecfMgr);
            AddAuthed(k);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> receivers;
    for (uint32_t s = 0; s < 3; ++s) receivers.emplace_back(receiver, s);
    for (std::thread &t : receivers) t.join();
    done.store(true);
    pass.join();
    churn.join();
    EXPECT_GT(g_sends.load(), 0u);
    // One job at most per peer, method, kind and content.
    EXPECT_LE(g_stMecfMgr.stCmdList.uiCount, (kPeers + 1) * 4 * 8);
}

}  // namespace
