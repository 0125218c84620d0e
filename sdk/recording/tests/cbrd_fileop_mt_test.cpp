// Viewers' requests arriving from another thread while the manager runs its
// passes and the store reports done deletions: every request is answered
// exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cbrd_test_util.h"

namespace {

// g_mu guards g_ids, because Capture runs on whichever thread sends a reply while the test body
// reads the set between passes.
std::mutex g_mu;
std::multiset<std::string> g_ids;

// Takes the reply as NUL-terminated text and keeps the characters between the opening quote after
// "i": and the next quote. A multiset keeps duplicates, so an id answered twice counts 2 instead
// of vanishing.
uint32_t Capture(uint64_t, const uint8_t *data, uint32_t *, uint64_t) {
    const std::string text(reinterpret_cast<const char *>(data));
    const size_t at = text.find("\"i\":\"") + 5;
    std::lock_guard<std::mutex> lock(g_mu);
    g_ids.insert(text.substr(at, text.find('"', at) - at));
    return 0;
}

TEST_F(CbrdTest, RequestsFromAnotherThreadAreAnsweredOnce) {
    // g_ids is static and outlives the test, so it is emptied first.
    g_ids.clear();
    CbrdSetCmdSend(&Capture);
    constexpr int kRequests = 40;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        for (int i = 0; i < kRequests; i++) {
            // Even i use message code 1 and odd i code 2, so both kinds race the passes.
            stru_COS_MSG *m = Cos_MsgAlloc(CBRD_PID_CBCD, CBRD_PID, 0, 0, i % 2 == 0 ? 1 : 2);
            Cos_MsgAddStr(m, 10, std::to_string(i).c_str());
            Cos_MsgAddUI(m, 0, 0);
            Cos_MsgAddUI(m, 70, EN_CBRD_RECORD_TYPE_ALARM);
            Cos_MsgAddUI(m, 60, 5);
            stru_COS_SYSTIME s{}, e{};
            s.usYear = 2024, s.usMonth = 1, s.usDay = 1;
            e.usYear = 2024, e.usMonth = 2, e.usDay = 1;
            Cos_MsgAddStruct(m, 30, &s, sizeof(s));
            Cos_MsgAddStruct(m, 40, &e, sizeof(e));
            Cbrd_OnRecvMsg(m);
            Cos_MsgFree(m);
        }
        // Set only after all 40 requests are handed over, so the loop cannot stop on a count
        // reached early through duplicates.
        posted = true;
    });
    Merd_MgrHold(false);  // the store's thread reports the deletions
    // At most 399 passes. The loop ends as soon as every request has been posted and at least 40
    // replies are captured.
    for (int pass = 1; pass < 400; pass++) {
        Cbrd_MgrPass(base, static_cast<uint32_t>(pass));
        std::lock_guard<std::mutex> lock(g_mu);
        if (posted.load() && g_ids.size() >= kRequests) break;
    }
    poster.join();
    // The store is held again, so no further deletion report arrives while the counts are checked.
    Merd_MgrHold(true);
    CbrdSetCmdSend(nullptr);
    std::lock_guard<std::mutex> lock(g_mu);
    // Exactly 40 replies, each id counted once: none lost and none doubled.
    EXPECT_EQ(g_ids.size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; i++) EXPECT_EQ(g_ids.count(std::to_string(i)), 1u) << i;
}

}  // namespace
