// The cloud download's block thread: started by the entries that need it
// and by nothing else, once; it carries out a cache request the player
// thread's step lets through; while idle its sleeps grow to 100 ms.
#include <sys/prctl.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <thread>

#include "cbmd_cdown_fixture.h"
#include "cos_thread.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

// The kernel keeps 15 characters of a thread's name.
constexpr const char *kComm = "Cbmd_Player_Tas";

int CountThreads() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == kComm) ++n;
    }
    closedir(d);
    return n;
}

template <class F>
bool WaitFor(F pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::mutex g_sleepMu;
std::vector<uint32_t> g_sleeps;
std::atomic<uint32_t (*)(uint32_t)> g_realSleep{nullptr};

uint32_t RecordSleep(uint32_t ms) {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::string(name) == kComm) {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_sleeps.push_back(ms);
    }
    return g_realSleep.load()(ms);
}

TEST(CDownBlockThread, StartedOnceByTheEntriesThatNeedItAndIdlesUpTo100Ms) {
    CDownMsgLog::Get().Clear();
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        g_sleeps.clear();
    }
    // Set before the slot changes: other SDK threads sleep through it at once.
    g_realSleep.store(Cos_GetThreadFuns().pfunSleep.load());
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, &RecordSleep);
    ASSERT_EQ(0u, Cbmd_CDown_Init());
    uint64_t id = 0;
    Cbmd_CDown_SearchFileList(5, 1, 0, 0, 10, "20260101", 0, &id);
    Cbmd_CDown_SearchListGroup(5, 1, 0, 3, 0, &id);
    EXPECT_EQ(0u, Cbmd_CDown_BlockThreadRuns()) << "list searches need no block thread";
    EXPECT_EQ(0, CountThreads());

    // A refused thumbnail request (its id cannot name a cache file) still
    // starts the thread, and leaves it no work: the idle sleeps below.
    EXPECT_EQ(2u, Cbmd_CDown_GetFileIcon(5, "../eid", 'b', &id));
    EXPECT_EQ(1u, Cbmd_CDown_BlockThreadRuns());
    ASSERT_TRUE(WaitFor([] { return CountThreads() == 1; }));

    // The idle sleeps of the thread's first passes.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        return g_sleeps.size() >= 10;
    }));
    {
        std::lock_guard<std::mutex> lock(g_sleepMu);
        EXPECT_EQ((std::vector<uint32_t>{20, 30, 40, 50, 60, 70, 80, 90, 100, 100}),
                  std::vector<uint32_t>(g_sleeps.begin(), g_sleeps.begin() + 10));
    }

    // A cache request: the test plays the player thread's part.
    uint64_t size = 0;
    ASSERT_EQ(0u, Cbmd_CDown_GetCacheSize(CBMD_CDOWN_ALL_PEERS, &size));
    EXPECT_EQ(1, CountThreads()) << "a second entry starts no second thread";
    CDownMsg m;
    ASSERT_TRUE(WaitFor([&] {
        Cbmd_CDown_UnBlockProcess(0);
        return CDownMsgLog::Get().Count() > 0;
    }));
    ASSERT_TRUE(CDownMsgLog::Get().Wait(size, &m));
    EXPECT_EQ(uint32_t{EN_CBMD_SAMSG_CACHESIZE}, m.id);
    EXPECT_EQ(0u, Cbmd_CDown_UnBlockProcess(0));

    EXPECT_EQ(0u, Cbmd_CDown_Destory());
    EXPECT_EQ(0u, Cbmd_CDown_BlockThreadRuns());
    EXPECT_TRUE(WaitFor([] { return CountThreads() == 0; }));
}

// Every entry but the list searches starts the block thread, whatever its
// part answers (parts not built yet refuse).
TEST(CDownBlockThread, EachDeletionCacheThumbnailAndPlayEntryStartsIt) {
    const stru_CBMD_DEL_EID del[2] = {{1, "20260101120000", "eid-1", '2' + 47}, {1, "20260101130000", "eid-2", 'b'}};
    const struct {
        const char *name;
        std::function<uint32_t()> call;
    } entries[] = {
        {"play", [] { return Cbmd_CDown_StartPlay("eid", 5, 1, "20260101", 1, nullptr); }},
        {"cloud request",
         [] {
             uint32_t road = 0;
             return Cbmd_CDown_CloudRequest("eid", 5, 1, "20260101", nullptr, nullptr, &road);
         }},
        {"event deletion",
         [&del] {
             uint64_t id = 0;
             return Cbmd_CDown_DelEid(5, del, 2, &id);
         }},
        {"day deletion",
         [] {
             uint64_t id = 0;
             return Cbmd_CDown_DelOneDay(5, 1, "20260101", &id);
         }},
        {"thumbnail",
         [] {
             uint64_t id = 0;
             return Cbmd_CDown_GetFileIcon(5, "eid", 'b', &id);
         }},
        {"cache deletion",
         [] {
             uint64_t id = 0;
             return Cbmd_CDown_DelAllCache(5, &id);
         }},
        {"cache cancel", [] { return Cbmd_CDown_CancleDelCache(1); }},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(0u, Cbmd_CDown_Init());
        EXPECT_EQ(0u, Cbmd_CDown_BlockThreadRuns());
        e.call();
        EXPECT_EQ(1u, Cbmd_CDown_BlockThreadRuns());
        EXPECT_TRUE(WaitFor([] { return CountThreads() == 1; }));
        e.call();
        EXPECT_EQ(1, CountThreads());
        EXPECT_EQ(0u, Cbmd_CDown_Destory());
        EXPECT_TRUE(WaitFor([] { return CountThreads() == 0; }));
    }
}

TEST(CDownBlockThread, DestroyWithoutThreadStillTearsDown) {
    ASSERT_EQ(0u, Cbmd_CDown_Init());
    uint64_t id = 0;
    ASSERT_EQ(0u, Cbmd_CDown_DelAllCacheProcess(3, &id));
    EXPECT_EQ(0u, Cbmd_CDown_Destory());
    ASSERT_EQ(0u, Cbmd_CDown_Init());
    EXPECT_EQ(0u, Cbmd_CDown_UnBlockProcess(0)) << "tasks went with the teardown";
    EXPECT_EQ(0u, Cbmd_CDown_Destory());
}

}  // namespace
