// Also: list groups started on the player thread while another thread
// deletes days locally: both paths take the hub mutex before the lists'
// mutex (the thread sanitizer reports an inverted order), and every group
// still ends in one message.
// A local deletion while a list query is in flight on "HttpClientThread":
// the pending request is delivered once with 108, and its HTTP callbacks,
// still to come, never touch freed memory (the request is parked until
// they ended).
#include "cbmd_cdown_list_fixture.h"
#include "cos_join_guard.h"

#include <atomic>
#include <thread>

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_list;

TEST_F(CDownList, LocalDeletionDuringAQueryDelivers108Once) {
    const std::string day = Day(10);
    Start(Script(day, Ev("e1", day + "101010"), R"({"/c/query/v3/eventlist":{"delay":0.5}})"));
    uint64_t id = 0;
    ASSERT_EQ(0u, Cbmd_CDown_SearchFileListProcess(kPeer, kType, -1, 1, 10, nullptr, day.c_str(), 0, &id));
    Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());  // the query goes out
    // Wait until the service has the request, so the answer is on its way.
    for (int i = 0; i < 1000 && Queries().empty(); ++i) Cos_Sleep(10);
    ASSERT_EQ(1u, Queries().size());
    ASSERT_EQ(0u, Cbmd_CDown_DelEidLocal(kPeer, kType, day.c_str(), "e1"));
    CDownMsg m;
    ASSERT_TRUE(CDownMsgLog::Get().Wait(id, &m));
    EXPECT_EQ(108u, m.status);
    EXPECT_EQ(0u, m.count);
    // Keep stepping while the delayed answer arrives and is dropped.
    for (int i = 0; i < 200; ++i) {
        Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
        Cos_Sleep(10);
    }
    EXPECT_EQ(1u, CDownMsgLog::Get().Count());
}

TEST_F(CDownList, GroupStartsAndLocalDeletionsShareOneLockOrder) {
    const std::string day = Day(0);
    Start(Script(day, Ev("g1", day + "000100"), R"({"/c/query/v3/eventlist":{"delay":0.05}})"));
    ASSERT_EQ(0u, Cbmd_CDown_Init());  // the hub and its mutex (the lists are up already)
    std::vector<std::string> days;
    for (uint32_t i = 0; i < CBMD_CDOWN_GROUP_DAYS; ++i) days.push_back(Day(i));
    std::atomic<bool> stop{false};
    std::thread deleter([&] {
        while (!stop.load()) {
            for (const std::string &d : days) Cbmd_CDown_DelOneDayLocal(kPeer, kType, d.c_str());
            Cos_Sleep(1);
        }
    });
    CosJoinGuard joined([&] { stop.store(true); }, deleter);
    for (uint32_t n = 1; n <= 3; ++n) {
        uint64_t id = 0;
        ASSERT_EQ(0u, Cbmd_CDown_SearchFileInfoListGroup(kPeer, kType, -1, n, 0, &id));
        CDownMsg m;
        for (int i = 0; i < 5000 && !CDownMsgLog::Get().Wait(id, &m, 0); ++i) {
            Cbmd_CDown_UnBlockProcess(Cos_GetTickCount());  // the lists, then the groups
            Cos_Sleep(2);
        }
        EXPECT_TRUE(CDownMsgLog::Get().Wait(id, &m)) << n;
    }
    stop.store(true);
    deleter.join();
    Cbmd_CDown_Destory();
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());  // as the fixture's tear-down expects
}

}  // namespace
