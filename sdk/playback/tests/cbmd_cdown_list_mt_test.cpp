// A local deletion while a list query is in flight on "HttpClientThread":
// the pending request is delivered once with 108, and its HTTP callbacks,
// still to come, never touch freed memory (the request is parked until
// they ended).
#include "cbmd_cdown_list_fixture.h"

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

}  // namespace
