// A recording child process, driven as the manager drives the store (new
// data files with their day entry and first event record before their first
// byte, the running file's stop moved at every key frame, a new file every
// 20 s and at local midnight), is killed with SIGKILL at points chosen by
// fixed seeds: in mid-file, after a new file's day entry and event record
// but before its data, after a new day's channel entry but before its day
// index. The rebuild and the load then leave a tree that the python reader
// accepts, remove no file, and a second load changes no byte.
// MERD_CRASH_SEEDS sets how many seeds run (the long form).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <random>

#include "merd_tree_util.h"

namespace {

enum KillMode { kMidFile = 0, kBeforeData = 1, kBeforeDayIndex = 2 };

std::atomic<uint32_t> g_writes{0};
uint32_t g_killWrite = 0;
std::string g_killOpen;
uint32_t (*g_realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;
uint32_t (*g_realOpen)(const char *, uint32_t, COS_FILE *) = nullptr;

uint32_t KillingWrite(COS_FILE h, const void *buf, uint32_t *len) {
    if (g_writes.fetch_add(1) + 1 == g_killWrite) kill(getpid(), SIGKILL);
    return g_realWrite(h, buf, len);
}
uint32_t KillingOpen(const char *path, uint32_t flags, COS_FILE *out) {
    if (!g_killOpen.empty() && g_killOpen == path) kill(getpid(), SIGKILL);
    return g_realOpen(path, flags, out);
}

constexpr uint32_t kCam = 0;
constexpr int kRunSeconds = 70;
constexpr int kBlockSeconds = 20;

// One recording run starting at the given local time; `killFile` > 0 kills
// right after the event record of that new data file.
void EngineRun(int64_t start, int killFile) {
    std::mt19937 rng(1);
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    char dataPath[MERD_PATH_LEN] = {};
    uint32_t day = 0, num = 0;
    int64_t dayBase = 0;
    int files = 0;
    for (int i = 0; i < kRunSeconds * 25; i++) {
        const int64_t ms = start * 1000 + i * 40;
        MerdNow() = ms / 1000;
        struct tm lt{};
        time_t tt = static_cast<time_t>(ms / 1000);
        localtime_r(&tt, &lt);
        const int64_t base = MerdLocal(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
        if (i == 0 || i % (kBlockSeconds * 25) == 0 || base != dayBase) {
            if (i > 0) Merd_Data_SetBlock(w, 0);
            stru_MERD_EVENT e = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, ms / 1000, static_cast<uint32_t>(ms % 1000));
            if (Merd_CfgEventAdd(kCam, 0, &e, 1, dataPath) != 0) _exit(4);
            day = static_cast<uint32_t>(e.ullPos >> 32);
            num = static_cast<uint32_t>(e.ullPos);
            if (++files == killFile) kill(getpid(), SIGKILL);
            dayBase = base;
        }
        const uint32_t low = static_cast<uint32_t>(ms - base * 1000);
        const bool key = i % 25 == 0;
        MerdWriteSynth(w, dataPath, 1, 1000 + rng() % 2000, key ? 1 : 0, low, static_cast<uint32_t>(base));
        MerdWriteSynth(w, dataPath, 2, 100 + rng() % 200, 1, low, static_cast<uint32_t>(base));
        if (key) Merd_CfgDateSetStop(kCam, day, num, static_cast<uint32_t>(ms / 1000));
    }
    _exit(3);
}

std::string FileList(const std::string &root) { return CosRunTool("cd " + root + " && find . -type f | sort").out; }

class TreeCrashTest : public MerdTreeFixture {};

TEST_F(TreeCrashTest, KilledRecordingLoadsWhole) {
    g_realWrite = Cos_GetFileFuns().pfunFileWrite.load();
    g_realOpen = Cos_GetFileFuns().pfunFileOpen.load();
    CosSlot writeSlot(Cos_GetFileFuns().pfunFileWrite, &KillingWrite);
    CosSlot openSlot(Cos_GetFileFuns().pfunFileOpen, &KillingOpen);
    const int64_t start = MerdLocal(2024, 3, 30, 23, 59, 30);  // midnight into the DST change day after 30 s
    const char *env = getenv("MERD_CRASH_SEEDS");
    const uint32_t seeds = env ? static_cast<uint32_t>(atoi(env)) : 9;
    std::mt19937 pick(424242);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        const std::string base = dir_.Sub("base" + std::to_string(seed));
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(Merd_SetBasePath(base.c_str()), 0u);
        const std::string root = base + "/record";
        const KillMode mode = static_cast<KillMode>(seed % 3);
        g_writes = 0;
        g_killWrite = mode == kMidFile ? 200 + pick() % 9000 : 0;
        g_killOpen = mode == kBeforeDayIndex ? root + "/0/20240331/record.cfg" : "";
        const int killFile = mode == kBeforeData ? 1 + static_cast<int>(pick() % 5) : 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) EngineRun(start, killFile);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "seed " << seed << " status " << st;
        g_killWrite = 0;
        g_killOpen.clear();

        const std::string before = FileList(root);
        ASSERT_EQ(Merd_CfgChunkRoot(root.c_str()), 0u);
        EXPECT_EQ(Merd_CfgLoadRoot(root.c_str()), 0u) << "seed " << seed;
        const std::string after = FileList(root);
        // Nothing removed (the rebuild may only add the root index back).
        for (size_t pos = 0, end; (end = before.find('\n', pos)) != std::string::npos; pos = end + 1)
            EXPECT_NE(after.find(before.substr(pos, end - pos + 1)), std::string::npos)
                << "seed " << seed << " lost " << before.substr(pos, end - pos);
        CosToolResult chk = MerdTree("crash", root);
        EXPECT_EQ(chk.status, 0) << "seed " << seed << " mode " << mode << ": " << chk.out;
        const std::string md5 = MerdTreeMd5(root);
        ASSERT_EQ(Merd_CfgChunkRoot(root.c_str()), 0u);
        EXPECT_EQ(Merd_CfgLoadRoot(root.c_str()), 0u);
        EXPECT_EQ(MerdTreeMd5(root), md5) << "seed " << seed;
    }
}

}  // namespace

namespace {

std::atomic<int> g_failStep{0};
uint32_t (*g_realRename)(const char *, const char *) = nullptr;
uint32_t KillingRename(const char *from, const char *to) {
    if (g_failStep.load() == -1) kill(getpid(), SIGKILL);
    return g_realRename(from, to);
}

// Runs `act` in a child killed at its first write, its second write and
// its rename (steps 1, 2, -1); `before` runs ahead of each child and
// `check` after it died.
void KillAtEachStep(const std::function<void()> &before, const std::function<void()> &act,
                    const std::function<void(int)> &check) {
    g_realWrite = Cos_GetFileFuns().pfunFileWrite.load();
    g_realRename = Cos_GetFileFuns().pfunFileRename.load();
    CosSlot writeSlot(Cos_GetFileFuns().pfunFileWrite, &KillingWrite);
    CosSlot renameSlot(Cos_GetFileFuns().pfunFileRename, &KillingRename);
    for (int step : {1, 2, -1}) {
        before();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_writes = 0;
            g_killWrite = step > 0 ? static_cast<uint32_t>(step) : 0;
            g_failStep = step;
            act();
            _exit(3);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        g_failStep = 0;
        check(step);
    }
}

// A kill while an insert replaces an event file leaves the old or the new
// file whole.
TEST_F(TreeCrashTest, KillDuringInsertLeavesOldOrNewFile) {
    const int64_t t = MerdLocal(2024, 5, 6, 10);
    MerdNow() = t;
    char data[MERD_PATH_LEN];
    stru_MERD_EVENT e = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &e, 1, data), 0u);
    for (int i = 1; i < 5; i++) {
        stru_MERD_EVENT s = MerdEvent(uint64_t(t) << 32 | i, 1, EN_MERD_EVENT_SESSION, t + 10 * i);
        ASSERT_EQ(Merd_CfgEventAdd(0, 0, &s, 0, nullptr), 0u);
    }
    const std::string ev = Day(0, "20240506") + "/0.event";
    const std::string copy = dir_.Sub("copy.event");
    const std::vector<uint8_t> old = CosReadFile<std::vector<uint8_t>>(ev);
    CosWriteFile(copy, old);
    stru_MERD_EVENT des = MerdEvent(uint64_t(t + 15) << 32 | 9, 0, EN_MERD_EVENT_DESCRIBE, t + 15);
    des.uiEnd = MERD_CFG_END;
    ASSERT_EQ(Merd_CfgSaveEvent(copy.c_str(), &des), 0u);
    const std::vector<uint8_t> fresh = CosReadFile<std::vector<uint8_t>>(copy);
    ASSERT_EQ(fresh.size(), old.size() + 96);
    KillAtEachStep([&] { CosWriteFile(ev, old); }, [&] { Merd_CfgSaveEvent(ev.c_str(), &des); },
                   [&](int step) {
                       const std::vector<uint8_t> now = CosReadFile<std::vector<uint8_t>>(ev);
                       EXPECT_TRUE(now == old || now == fresh) << "step " << step << " size " << now.size();
                   });
}

// A kill while an event file is made leaves no file or a whole one (head
// and first record), never a head alone: the next append then works.
TEST_F(TreeCrashTest, KillDuringEventCreateLeavesNoHeadOnlyFile) {
    const int64_t t = MerdLocal(2024, 5, 6, 10);
    const std::string ev = dir_.Sub("7.event");
    stru_MERD_EVENT first = MerdEvent(uint64_t(t) << 32 | 1, 1, EN_MERD_EVENT_DEFAULT, t);
    stru_MERD_EVENT next = MerdEvent(uint64_t(t) << 32 | 2, 1, EN_MERD_EVENT_SESSION, t + 5);
    first.uiEnd = next.uiEnd = MERD_CFG_END;
    KillAtEachStep([&] { Cos_FileRmv(ev.c_str()); }, [&] { Merd_CfgCreateEvent(ev.c_str(), &first); },
                   [&](int step) {
                       const std::vector<uint8_t> now = CosReadFile<std::vector<uint8_t>>(ev);
                       EXPECT_TRUE(now.empty() || now.size() == MERD_CFG_HEAD_LEN + sizeof(stru_MERD_EVENT))
                           << "step " << step << " size " << now.size();
                       const stru_MERD_EVENT &add = now.empty() ? first : next;
                       EXPECT_EQ(Merd_CfgWriteEvent(ev.c_str(), 0, &add), 0u) << "step " << step;
                       stru_MERD_EVENT rec{};
                       uint32_t off = 0;
                       EXPECT_EQ(Merd_CfgEventReadInfo(ev.c_str(), add.ullEventId, &rec, &off), 0u) << "step " << step;
                   });
}

}  // namespace
