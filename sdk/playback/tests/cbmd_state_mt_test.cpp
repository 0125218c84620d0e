// Stream states from the transport's event thread while frames are written:
// the feeder writes video and audio through the wrappers, two viewers open
// and close live channels from threads of their own, a third peer gets push
// channels made and stopped, and another thread borrows the module mutex and
// flips the notice flag. The live count stays within the viewers open and
// ends at 0; every round is reported opened and closed; a stopped push
// channel's handle finds nothing. Rounds come from
// CBMD_MT_ROUNDS (default 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "cbmd_stream_fixture.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

int Rounds() {
    const char *v = std::getenv("CBMD_MT_ROUNDS");
    return v != nullptr ? std::max(1, std::atoi(v)) : 3;
}

// Message 6 of that viewer with that status, n times.
bool WaitStatus(uint64_t cid, uint32_t status, size_t n) {
    return CbmdMsgLog::Get().WaitFor([&](const std::vector<CbmdMsg> &all) {
        size_t k = 0;
        for (const CbmdMsg &m : all) k += m.id == EN_CBMD_SAMSG_CONNECTSTATUS && m.cid == cid && m.code == status;
        return k >= n;
    });
}

TEST_F(CbmdStreamTest, StatesFromTheEventThreadWhileFramesAreWritten) {
    CbmdViewer &a = Connect(2002);
    CbmdViewer &b = Connect(2003);
    Connect(2004);
    StartFeed();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> pushed{0};
    std::thread borrower([&] {
        while (!done.load()) {
            if (Cbmd_Lock() == 0) Cbmd_UnLock();
            Cbmd_SetDCRequestNty(0);
            std::this_thread::yield();
        }
    });
    std::thread pusher([&] {
        for (int i = 0; i < 20 * Rounds() && !done.load(); ++i) {
            const CBMD_CHANNEL_HANDLE h = Cbmd_Psh_StartPushStream(2004, 0, 0, 0);
            // The transport may refuse a channel to a peer that never
            // answers; a refused start must leave no record behind.
            if (h == 0) continue;
            ++pushed;
            Cbmd_Psh_StopPushStream(h);
            if (Cbmd_Psh_StopPushStream(h) != 1) ++failures;
        }
    });
    auto viewer = [&](CbmdViewer &v) {
        for (int r = 1; r <= Rounds(); ++r) {
            const int ch = AskLive(v);
            if (ch < 0 || !WaitStatus(v.cid, 1, static_cast<size_t>(r))) {
                ++failures;
                return;
            }
            Close(v, ch);
            if (!WaitStatus(v.cid, 0, static_cast<size_t>(r))) {
                ++failures;
                return;
            }
            v.peer.Drain(0.3);  // the media that came before the close
        }
    };
    std::thread ta(viewer, std::ref(a));
    std::thread tb(viewer, std::ref(b));
    ta.join();
    tb.join();
    pusher.join();
    done.store(true);
    borrower.join();
    StopFeed();
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(pushed.load(), 0);

    const auto sixes = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_CONNECTSTATUS});
    ASSERT_EQ(static_cast<size_t>(4 * Rounds()), sixes.size());
    for (const CbmdMsg &m : sixes) EXPECT_LE(m.count, 2u);
    EXPECT_EQ(0u, sixes.back().count);
}

}  // namespace
