// Package lists and bind counts read on two threads while a third adds
// packages, binds peers, removes peers and frees removed records: every
// walk of a charge list or of the key-id list is made under the store's
// mutex, so readers never follow a freed or half-linked node and every copy
// is one whole package.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mecf_test_util.h"

namespace {

uint32_t Rounds() {
    const char *env = getenv("MECF_MT_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 2000;
}

constexpr uint64_t kFirstPeer = 500;
constexpr uint32_t kPeers = 4;
constexpr uint32_t kPackages = 6;
constexpr auto kReaderWait = std::chrono::seconds(30);  // bound for the writer's wait on the list reader

// A package's texts all name its id, so a torn copy shows.
std::string Text(const char *tag, uint32_t id) { return std::string(tag) + std::to_string(id); }

TEST_F(MecfStoreTest, ChargeListsAndBindsReadWhilePeersComeAndGo) {
    Mecf_RecorderEnable(false);
    for (uint64_t k = kFirstPeer; k < kFirstPeer + kPeers; ++k) {
        ASSERT_EQ(Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_STREAMER), COS_OK);
    }
    const uint32_t rounds = Rounds();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> lists{0};
    std::thread writer([&] {
        for (uint32_t i = 0; i < rounds; ++i) {
            const uint64_t k = kFirstPeer + i % kPeers;
            const uint32_t id = i % kPackages;
            Mecf_SetBCharge(k, id, 1, static_cast<int32_t>(id), Text("d", id).c_str(), Text("m", id).c_str(),
                            Text("p", id).c_str());
            Mecf_ParamSet_BindMid(k, i % 3 == 0 ? "acct-a" : "acct-b");
            if (i % 5 == 4) {
                Mecf_RmvMemKeyId(k);
                // Age the removed records past their limit so they are freed.
                for (uint32_t n = 0; n <= MECF_DIRTY_AGE_MAX + 1; ++n) Mecf_MemDirtyRmvProc(&g_stMecfMgr);
                Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_STREAMER);
            }
            // Halfway the list reader has read packages: on a busy machine
            // the writer could otherwise be through before it starts.
            const auto start = std::chrono::steady_clock::now();
            while (i == rounds / 2 && lists.load() == 0 && std::chrono::steady_clock::now() - start < kReaderWait) {
                std::this_thread::yield();
            }
        }
        done.store(true);
    });
    std::atomic<uint32_t> bad{0};
    auto checkCopy = [&](const stru_MECF_CHARGE_INF &c) {
        const uint32_t id = c.package_id;
        if (id >= kPackages || c.flag != static_cast<int32_t>(id) || Text("d", id) != c.expire_date ||
            Text("m", id) != c.mid || Text("p", id) != c.pay_platform) {
            ++bad;
        }
    };
    std::thread listReader([&] {
        while (!done.load()) {
            for (uint64_t k = kFirstPeer; k < kFirstPeer + kPeers; ++k) {
                stru_COS_LIST *list = Mecf_GetBCharge(k);
                if (list == nullptr) continue;
                ++lists;
                Mecf_ListEach<stru_MECF_CHARGE_INF>(list, [&](stru_MECF_CHARGE_INF *c) { checkCopy(*c); });
                Mecf_FreeBChargeList(list);
                stru_MECF_CHARGE_INF one{};
                if (Mecf_GetChargeById(k, 0, &one) == COS_OK) checkCopy(one);
            }
        }
    });
    std::thread bindReader([&] {
        while (!done.load()) {
            uint64_t bound = 0;
            uint32_t count = 0;
            if (Mecf_CheckBind(&bound, &count) != COS_OK || count > 2 || bound != 0) ++bad;
        }
    });
    writer.join();
    listReader.join();
    bindReader.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(lists.load(), 0u);
}

}  // namespace
