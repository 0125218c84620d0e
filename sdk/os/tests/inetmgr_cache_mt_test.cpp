// The host-name cache and its thread "Cos_InetMgr". Outside names are never
// resolved: slot 14 is replaced by a table-driven fake (answers, failures, a
// delay, a call count); the real resolver is asked only for "localhost".
// The sleeps of the asking thread are counted through the sleep slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_inet.h"
#include "cos_inetmgr.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_thread.h"
#include "itrd_ssl.h"

namespace {

// ---- fake resolver ----
struct FakeResolver {
    // Guards all three fields: FakeResolve runs on the manager thread while the tests read and
    // reset the same fields from their own thread.
    std::mutex mu;
    // Keys compare exactly, so "cam.example" and "Cam.Example" are separate answers (7 and 8).
    std::map<std::string, uint8_t> answers;  // name -> last byte of 10.0.0.x
    std::vector<std::string> asked;          // every name passed to slot 14
    // Read under the lock, but FakeResolve sleeps only after releasing it, so AskedCount is never
    // held up by a slow lookup.
    uint32_t delayMs = 0;
};
// Global because the slot takes a plain function pointer with no context argument, so the fake can
// reach its table only through a global.
FakeResolver g_fake;

// Records every call, then fills one address 10.0.0.x and returns 0 for a known name, or returns 1
// with uiCount 0 for an unknown one; "cam.example" gives 10.0.0.7.
uint32_t FakeResolve(const char *name, stru_COS_INET_IPARRAY *arr) {
    uint32_t delay;
    int last = -1;
    {
        std::lock_guard<std::mutex> lock(g_fake.mu);
        g_fake.asked.emplace_back(name);
        delay = g_fake.delayMs;
        auto it = g_fake.answers.find(name);
        if (it != g_fake.answers.end()) last = it->second;
    }
    // The delay runs outside the lock and after the name is recorded, so concurrent callers
    // overlap inside the resolver.
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Reset before the failure return too, so a failed lookup always leaves an empty array.
    arr->uiCount = 0;
    if (last < 0) return 1;
    stru_COS_INET_ADDR &a = arr->astIps[arr->uiCount++];
    // Zeroes the whole entry first, so only bytes 0 and 3 are set and the cached copy compares
    // equal byte for byte.
    a = stru_COS_INET_ADDR{};
    a.aucAddr[0] = 10;
    a.aucAddr[3] = static_cast<uint8_t>(last);
    return 0;
}

// Counts duplicates as well, which is how the tests see a second resolve of the same name.
size_t AskedCount(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_fake.mu);
    size_t n = 0;
    for (const auto &a : g_fake.asked) n += (a == name);
    return n;
}

// ---- counted sleeps of the calling thread ----
std::atomic<uint32_t (*)(uint32_t)> g_realSleep{nullptr};
// Thread-local, so only sleeps made on the thread that reads it are counted; the manager thread's
// own sleeps go to its own copy.
thread_local uint32_t t_sleeps = 0;
// Forwards to the sleep function that was in the slot before; with none stored it returns 0
// without sleeping.
uint32_t CountingSleep(uint32_t ms) {
    ++t_sleeps;
    const auto real = g_realSleep.load();
    return real ? real(ms) : 0;
}

// ---- steerable wall clock and tick for the refresh ----
std::atomic<int64_t> g_clockOffset{0};  // seconds
std::atomic<int64_t (*)()> g_realTime{nullptr};
// Falls back to time(nullptr) when no earlier time function was stored; the offset moves the wall
// clock without touching the tick.
int64_t ShiftedTime() {
    const auto real = g_realTime.load();
    return (real ? real() : static_cast<int64_t>(time(nullptr))) + g_clockOffset.load();
}
std::atomic<uint32_t> g_tickOffset{0};  // ms
std::atomic<uint32_t (*)()> g_realTick{nullptr};
// Unsigned addition, so the shifted tick wraps modulo 2^32 like a real tick counter.
uint32_t ShiftedTick() {
    const auto real = g_realTick.load();
    return (real ? real() : 0u) + g_tickOffset.load();
}

class InetMgrTest : public ::testing::Test {
protected:
    // The real functions are taken from the slots before Cos_InetMgrInit, so the manager thread
    // sees the fakes from its very first pass.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_fake.mu);
            // "relay.example" is used only by the refresh test; every other test uses the first
            // two names or its own.
            g_fake.answers = {{"cam.example", 7}, {"Cam.Example", 8}, {"relay.example", 9}};
            g_fake.asked.clear();
            g_fake.delayMs = 0;
        }
        g_realSleep = sleep_.old();
        g_realTime = time_.old();
        g_clockOffset = 0;
        g_realTick = tick_.old();
        g_tickOffset = 0;
        // The slot members are constructed before SetUp runs, so the thread started here already
        // calls FakeResolve.
        ASSERT_EQ(Cos_InetMgrInit(), 0u);
        // A known local IP: the thread examines the cache on every pass.
        Cos_InetSetLocalIp("127.0.0.1");
        // Zeroed after init so that only sleeps made during the test's own lookups are counted.
        t_sleeps = 0;
    }
    void TearDown() override { Cos_InetMgrDeInit(); }

    CosSlot<uint32_t (*)(const char *, stru_COS_INET_IPARRAY *)> resolver_{Cos_GetInetFuns().pfunGetHostByName,
                                                                          &FakeResolve};
    CosSlot<uint32_t (*)(uint32_t)> sleep_{Cos_GetThreadFuns().pfunSleep, &CountingSleep};
    CosSlot<int64_t (*)()> time_{Cos_GetTimeFuns().pfunTime, &ShiftedTime};
    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &ShiftedTick};
};

TEST_F(InetMgrTest, FirstLookupWaitsThenCachedLookupIsImmediate) {
    stru_COS_INET_IPARRAY arr{};
    // Set to 9 so the check below proves the call wrote the flag.
    COS_BOOL wait = 9;
    ASSERT_EQ(Cos_InetGetHostByName("cam.example", &arr, &wait), 0u);
    EXPECT_EQ(wait, 0u);
    ASSERT_EQ(arr.uiCount, 1u);
    EXPECT_EQ(arr.astIps[0].aucAddr[3], 7);
    // The first lookup may wait for the thread, but only a few sleeps of this thread.
    EXPECT_LE(t_sleeps, 5u);

    t_sleeps = 0;
    stru_COS_INET_IPARRAY again{};
    ASSERT_EQ(Cos_InetGetHostByName("cam.example", &again, &wait), 0u);
    // A cached name is answered without a single sleep.
    EXPECT_EQ(t_sleeps, 0u);
    EXPECT_EQ(memcmp(&arr, &again, sizeof(arr)), 0);
    // The second lookup did not make the thread resolve again.
    EXPECT_EQ(AskedCount("cam.example"), 1u);
}

TEST_F(InetMgrTest, FailingNameGivesWaitFlagAfterTheBound) {
    CosLogCapture cap;
    stru_COS_INET_IPARRAY arr{};
    COS_BOOL wait = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Cos_InetGetHostByName("nowhere.example", &arr, &wait), 1u);
    EXPECT_EQ(wait, 1u);
    // A name that keeps failing returns only after the whole wait, COS_INETMGR_WAIT_STEP_MS times
    // COS_INETMGR_WAIT_STEPS.
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(COS_INETMGR_WAIT_STEP_MS * COS_INETMGR_WAIT_STEPS));
    // At least once, because the thread may retry a failing name during the wait.
    EXPECT_GE(AskedCount("nowhere.example"), 1u);
    EXPECT_TRUE(cap.Has("Cos_InetGetHostByName nowhere.example failed"));
}

TEST_F(InetMgrTest, BlankNamesNeverReachTheResolver) {
    // Empty, spaces only, and a mix of space, tab, CR and LF.
    for (const char *name : {"", "   ", " \t\r\n "}) {
        stru_COS_INET_IPARRAY arr{};
        COS_BOOL wait = 0;
        EXPECT_EQ(Cos_InetGetHostByName(name, &arr, &wait), 1u);
        EXPECT_EQ(wait, 1u);
    }
    // Let the thread pass over the blank entries a few times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(g_fake.mu);
    // Taken under the lock because the thread may still be running its passes.
    EXPECT_TRUE(g_fake.asked.empty());
}

TEST_F(InetMgrTest, NamesDifferingInCaseAreTwoEntries) {
    stru_COS_INET_IPARRAY a{}, b{};
    COS_BOOL wait = 0;
    ASSERT_EQ(Cos_InetGetHostByName("cam.example", &a, &wait), 0u);
    ASSERT_EQ(Cos_InetGetHostByName("Cam.Example", &b, &wait), 0u);
    EXPECT_EQ(a.astIps[0].aucAddr[3], 7);
    EXPECT_EQ(b.astIps[0].aucAddr[3], 8);
    // Two entries prove that the cache, like the fake, matches names with case.
    EXPECT_EQ(Cos_InetMgrGetHostCount(), 2u);
}

// Polls up to 100 times 20 ms, about 2 s; a third resolve within the wait also makes it false.
bool AskedTwiceSoon(const std::string &name) {
    for (int i = 0; i < 100 && AskedCount(name) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return AskedCount(name) == 2;
}

// The refresh age is elapsed time: the monotonic tick decides, whatever the
// wall clock does meanwhile (set back or forward a day).
TEST_F(InetMgrTest, ResolvedNamesAreRefreshedAfter2000SecondsOfTicks) {
    constexpr int64_t kDay = 86400;
    // The clock offset is never reset inside the loop, so across the cases it is 0, then -86400,
    // then 0 again.
    for (int64_t step : {int64_t{0}, -kDay, kDay}) {
        SCOPED_TRACE(step);
        const std::string name = "relay.example";
        stru_COS_INET_IPARRAY arr{};
        COS_BOOL wait = 0;
        // The fake's record is cleared too, so each case counts its own resolves from zero.
        Cos_InetMgrDeInit();  // an empty cache for each case
        ASSERT_EQ(Cos_InetMgrInit(), 0u);
        Cos_InetSetLocalIp("127.0.0.1");
        {
            std::lock_guard<std::mutex> lock(g_fake.mu);
            g_fake.asked.clear();
        }
        ASSERT_EQ(Cos_InetGetHostByName(name.c_str(), &arr, &wait), 0u);
        ASSERT_EQ(AskedCount(name), 1u);
        g_clockOffset += step;
        // g_tickOffset counts milliseconds, so 1,000,000 is 1000 s of ticks.
        g_tickOffset += 1000u * 1000u;  // half the period: not yet due
        // Gives the thread several passes in which an early refresh would show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(AskedCount(name), 1u);
        // The total is now 2,100,000 ms, that is 2100 s, past the 2000 s refresh age.
        g_tickOffset += 1100u * 1000u;
        EXPECT_TRUE(AskedTwiceSoon(name));
        ASSERT_EQ(Cos_InetGetHostByName(name.c_str(), &arr, &wait), 0u);
        // After the refresh the cache still answers 10.0.0.9.
        EXPECT_EQ(arr.astIps[0].aucAddr[3], 9);
    }
}

TEST_F(InetMgrTest, DeInitThenInitStartsEmpty) {
    stru_COS_INET_IPARRAY arr{};
    COS_BOOL wait = 0;
    ASSERT_EQ(Cos_InetGetHostByName("cam.example", &arr, &wait), 0u);
    EXPECT_EQ(Cos_InetMgrGetHostCount(), 1u);
    // Started before the stop so that both the stop and the restart are captured.
    CosLogCapture log;
    ASSERT_EQ(Cos_InetMgrDeInit(), 0u);
    EXPECT_EQ(Cos_InetMgrGetHostCount(), 0u);
    // Stopped: nothing is cached and nobody waits.
    t_sleeps = 0;
    EXPECT_EQ(Cos_InetGetHostByName("cam.example", &arr, &wait), 1u);
    EXPECT_EQ(wait, 1u);
    // A stopped manager fails at once instead of waiting for a thread that is not running.
    EXPECT_EQ(t_sleeps, 0u);
    EXPECT_EQ(Cos_InetMgrGetHostCount(), 0u);

    ASSERT_EQ(Cos_InetMgrInit(), 0u);
    // Emptying the cache, full or empty, is no error.
    EXPECT_EQ(log.Count("inparam err"), 0u);
    char ip[COS_INET_LOCALIP_LEN];
    Cos_InetGetLocalIpText(ip);
    // A restart forgets the local IP, so it has to be set again below.
    EXPECT_STREQ(ip, "0.0.0.0");
    Cos_InetSetLocalIp("127.0.0.1");
    EXPECT_EQ(Cos_InetMgrGetHostCount(), 0u);
    ASSERT_EQ(Cos_InetGetHostByName("cam.example", &arr, &wait), 0u);
    // Two resolves in all: the stop did not keep the first answer.
    EXPECT_EQ(AskedCount("cam.example"), 2u);
}

TEST_F(InetMgrTest, LocalIpText) {
    char ip[COS_INET_LOCALIP_LEN];
    Cos_InetSetLocalIp("");
    Cos_InetGetLocalIpText(ip);
    EXPECT_STREQ(ip, "0.0.0.0");
    Cos_InetSetLocalIp("192.168.7.9");
    Cos_InetGetLocalIpText(ip);
    EXPECT_STREQ(ip, "192.168.7.9");
    // 200 characters; only the first 127 are kept.
    const std::string longText(200, '1');
    Cos_InetSetLocalIp(longText.c_str());
    Cos_InetGetLocalIpText(ip);
    EXPECT_EQ(std::string(ip), longText.substr(0, 127));
    Cos_InetSetLocalIp(nullptr);
    Cos_InetGetLocalIpText(ip);
    EXPECT_STREQ(ip, "0.0.0.0");
}

TEST_F(InetMgrTest, NullArguments) {
    CosLogCapture cap;
    stru_COS_INET_IPARRAY arr{};
    COS_BOOL wait = 0;
    // Each null argument makes the call return 2 and logs the argument's expression.
    EXPECT_EQ(Cos_InetGetHostByName(nullptr, &arr, &wait), 2u);
    EXPECT_EQ(Cos_InetGetHostByName("cam.example", nullptr, &wait), 2u);
    EXPECT_EQ(Cos_InetGetHostByName("cam.example", &arr, nullptr), 2u);
    EXPECT_TRUE(cap.Has("(_VOID *)(pucName)"));
    EXPECT_TRUE(cap.Has("(_VOID *)(pstIpArrayInfo)"));
    EXPECT_TRUE(cap.Has("(_VOID *)(pbOutWait)"));
}

TEST_F(InetMgrTest, EightThreadsLookUpTogether) {
    {
        std::lock_guard<std::mutex> lock(g_fake.mu);
        // Each resolve takes 5 ms, so threads asking for the same name overlap inside the
        // resolver.
        g_fake.delayMs = 5;
        for (int i = 0; i < 16; ++i) g_fake.answers["host" + std::to_string(i) + ".example"] = static_cast<uint8_t>(100 + i);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 3; ++round) {
                for (int k = 0; k < 4; ++k) {
                    // Thread t asks for names 2t to 2t+3 modulo 16, so each name is shared by
                    // exactly two threads; thread 7 asks for 14, 15, 0 and 1.
                    const int i = (t * 2 + k) % 16;
                    const std::string name = "host" + std::to_string(i) + ".example";
                    stru_COS_INET_IPARRAY arr{};
                    COS_BOOL wait = 0;
                    const uint32_t ret = Cos_InetGetHostByName(name.c_str(), &arr, &wait);
                    // A success must carry the one right address; a failure is allowed only with
                    // the wait flag set.
                    if (ret == 0 && (arr.uiCount != 1 || arr.astIps[0].aucAddr[3] != 100 + i)) ++wrong;
                    if (ret != 0 && wait != 1) ++wrong;
                }
            }
        });
    }
    // Meanwhile the local IP is rewritten, as the transport does.
    for (int i = 0; i < 50; ++i) Cos_InetSetLocalIp(i % 2 ? "10.0.0.2" : "10.0.0.3");
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Sixteen entries: concurrent lookups of one name did not create duplicates.
    EXPECT_EQ(Cos_InetMgrGetHostCount(), 16u);
    // With two threads sharing a name over three rounds, no more than 3 resolves per name.
    for (int i = 0; i < 16; ++i) EXPECT_LE(AskedCount("host" + std::to_string(i) + ".example"), 3u);
}

// A start whose thread cannot be made leaves nothing behind: no thread and
// no TLS lock table (no stop follows a failed start).
TEST(InetMgrStart, RefusedThreadUndoesTheStart) {
    {
        // The unary plus turns the capture-less lambda into the plain function pointer the slot
        // holds.
        CosSlot refuse(Cos_GetThreadFuns().pfunThreadCreate,
                       +[](stru_COS_THREAD *, uint32_t, uint32_t) -> uint32_t { return COS_ERR; });
        // A refused thread makes the start itself fail with 1.
        EXPECT_EQ(Cos_InetMgrInit(), 1u);
    }
    EXPECT_EQ(iTrd_Ssl_LockDeInit(), 0u);  // 1 would mean a table was still there
    ASSERT_EQ(Cos_InetMgrInit(), 0u);      // and a later start works
    EXPECT_EQ(Cos_InetMgrDeInit(), 0u);
}

// The real resolver, for the one name every host knows.
TEST(InetMgrReal, LocalhostFromTheHostsFile) {
    // Not a fixture test, so the real sleep function is stored here, before the slot is replaced.
    g_realSleep = Cos_GetThreadFuns().pfunSleep.load();
    CosSlot<uint32_t (*)(uint32_t)> sleep(Cos_GetThreadFuns().pfunSleep, &CountingSleep);
    ASSERT_EQ(Cos_InetMgrInit(), 0u);
    Cos_InetSetLocalIp("127.0.0.1");
    stru_COS_INET_IPARRAY arr{};
    COS_BOOL wait = 0;
    t_sleeps = 0;
    const uint32_t ret = Cos_InetGetHostByName("localhost", &arr, &wait);
    EXPECT_EQ(ret, 0u);
    // Same bound on the caller's sleeps as with the fake resolver.
    EXPECT_LE(t_sleeps, 5u);
    ASSERT_GT(arr.uiCount, 0u);
    bool has127 = false;
    for (uint32_t i = 0; i < arr.uiCount; ++i) {
        const auto &a = arr.astIps[i];
        const char *text = nullptr;
        // The text is used only to label failed checks and to compare IPv6 entries.
        Cos_InetAddrNtoa(&a, &text);
        // IPv4 entries must be in 127.x; any other entry must be the IPv6 loopback "::1".
        if (a.usType == EN_CINET_TYPE_IPV4) {
            EXPECT_EQ(a.aucAddr[0], 127) << text;
            has127 |= (a.aucAddr[3] == 1);
        } else {
            EXPECT_STREQ(text, "::1");
        }
    }
    EXPECT_TRUE(has127);
    t_sleeps = 0;
    stru_COS_INET_IPARRAY again{};
    EXPECT_EQ(Cos_InetGetHostByName("localhost", &again, &wait), 0u);
    // The second "localhost" lookup comes from the cache without sleeping.
    EXPECT_EQ(t_sleeps, 0u);
    EXPECT_EQ(again.uiCount, arr.uiCount);
    // Without a fixture's TearDown the manager is stopped here.
    Cos_InetMgrDeInit();
}

}  // namespace
