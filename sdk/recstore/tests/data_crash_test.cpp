// A writer child process killed with SIGKILL at the Nth file write (fixed
// seeds): the file it leaves reads to its last whole packet with either
// reader flag, the repair finishes it so that the python reader accepts it
// with the frames read before, and a second repair changes no byte.
// MERD_CRASH_SEEDS sets how many seeds run (the long form).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "merd_data_int.h"
#include "merd_test_util.h"

namespace {

std::atomic<uint32_t> g_writes{0};
std::atomic<uint32_t> g_killAt{0};
uint32_t (*g_realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;

uint32_t CountingWrite(COS_FILE h, const void *buf, uint32_t *len) {
    if (g_writes.fetch_add(1) + 1 == g_killAt.load()) kill(getpid(), SIGKILL);
    return g_realWrite(h, buf, len);
}

// The child's recording: 25 fps video with a key frame each second, audio
// every 23 ms, frames of varied sizes, then the close.
void WriteRun(const std::string &path, uint32_t seed) {
    std::mt19937 rng(seed);
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    const uint32_t day = 1700000000;
    uint32_t astamp = 0;
    for (uint32_t i = 0; i < 150; i++) {
        const uint32_t vstamp = 1000 + i * 40;
        MerdWriteSynth(w, path, 1, 200 + rng() % 9000, i % 25 == 0 ? 1 : 0, vstamp, day);
        for (; astamp <= vstamp; astamp += 23) MerdWriteSynth(w, path, 2, 100 + rng() % 300, 1, 1000 + astamp, day);
    }
    Merd_Data_CloseWriter(w);
}

struct ReadCount {
    int32_t end = 0;
    uint32_t firsts[3] = {};
};

ReadCount ReadFirsts(const std::string &path, uint32_t flag) {
    ReadCount c;
    uint32_t r = Merd_OpenDataReader(path.c_str(), flag);
    if (r == 0) {
        c.end = 1;
        return c;
    }
    std::vector<uint8_t> buf(2048);
    for (int zeros = 0; zeros < 100;) {
        uint32_t kind = 0, headLen = 0, pos = 0, nal = 0;
        int32_t n = Merd_ReadOnePackect(r, buf.data(), 2048, &kind, &headLen, &pos, &nal);
        if (n < 0) {
            c.end = n;
            break;
        }
        if (n == 0) zeros++;
        if (n > 1 && (pos == 0 || pos == 1)) c.firsts[kind]++;
    }
    Merd_CloseDataReader(r);
    return c;
}

class DataCrashTest : public MerdDataFixture {};

TEST_F(DataCrashTest, KilledWriterLeavesFilesThatReadAndRepair) {
    g_realWrite = Cos_GetFileFuns().pfunFileWrite.load();
    CosSlot slot(Cos_GetFileFuns().pfunFileWrite, &CountingWrite);
    // The whole run once, to learn how many writes it makes.
    g_writes = 0;
    g_killAt = 0;
    WriteRun(Path("whole.data"), 1);
    const uint32_t total = g_writes.load();
    ASSERT_GT(total, 1000u);
    ASSERT_EQ(MerdCheckFile(Path("whole.data")).status, 0);

    const char *env = getenv("MERD_CRASH_SEEDS");
    const uint32_t seeds = env ? static_cast<uint32_t>(atoi(env)) : 12;
    std::mt19937 pick(20240331);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        const std::string path = Path("crash" + std::to_string(seed) + ".data");
        // The last seeds kill inside the close (index and trailer).
        const uint32_t at = seed % 4 == 0 ? total - pick() % 3 : 1 + pick() % total;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_writes = 0;
            g_killAt = at;
            WriteRun(path, 1);  // the same run each time; only the kill point moves
            _exit(3);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "seed " << seed << " at " << at;

        ReadCount live = ReadFirsts(path, 0);
        EXPECT_EQ(live.end, MERD_READ_END) << "seed " << seed;
        ReadCount closed = ReadFirsts(path, 1);
        if (CosReadFile<std::vector<uint8_t>>(path).size() >= 32) {
            EXPECT_EQ(closed.end, MERD_READ_END) << "seed " << seed;
            EXPECT_EQ(closed.firsts[1], live.firsts[1]);
            EXPECT_EQ(closed.firsts[2], live.firsts[2]);
        }
        uint32_t low = 0, high = 0;
        ASSERT_EQ(Merd_Data_RepairFile(path.c_str(), &low, &high), 0u) << "seed " << seed;
        CosToolResult chk = MerdCheckFile(path);
        ASSERT_EQ(chk.status, 0) << "seed " << seed << ": " << chk.out;
        EXPECT_EQ(chk.out.substr(0, chk.out.find(" entries")),
                  "ok video=" + std::to_string(live.firsts[1]) + " audio=" + std::to_string(live.firsts[2]))
            << "seed " << seed;
        const std::string md5 = MerdMd5(path);
        uint32_t low2 = 0, high2 = 0;
        ASSERT_EQ(Merd_Data_RepairFile(path.c_str(), &low2, &high2), 0u);
        EXPECT_EQ(MerdMd5(path), md5);
        EXPECT_EQ(low2, low);
        EXPECT_EQ(high2, high);
    }
}

// A file a writer still writes is refused; a whole file is left as it is.
TEST_F(DataCrashTest, RepairLeavesOpenAndWholeFilesAlone) {
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    const std::string path = Path("open.data");
    ASSERT_GT(MerdWriteSynth(w, path, 1, 3000, 1, 1000, 5), 0);
    uint32_t low = 0, high = 0;
    EXPECT_EQ(Merd_Data_RepairFile(path.c_str(), &low, &high), 1u);
    ASSERT_EQ(Merd_Data_CloseWriter(w), 0);
    const std::string md5 = MerdMd5(path);
    EXPECT_EQ(Merd_Data_RepairFile(path.c_str(), &low, &high), 0u);
    EXPECT_EQ(MerdMd5(path), md5);
    EXPECT_EQ(low, 1000u);
    EXPECT_EQ(high, 5u);
    EXPECT_EQ(Merd_Data_RepairFile(Path("missing.data").c_str(), &low, &high), 1u);
    EXPECT_EQ(Merd_Data_RepairFile(nullptr, &low, &high), 2u);
}

// A file whose trailer counts zeros behind its last record as media (what a
// full disk once left) is cut back to its records and finished anew: it
// comes out as the writer finished it; a second repair changes nothing.
TEST_F(DataCrashTest, RepairCutsMediaTheRecordsDoNotReach) {
    const std::string good = Path("good.data");
    WriteRun(good, 7);
    const std::vector<uint8_t> g = CosReadFile<std::vector<uint8_t>>(good);
    ASSERT_GT(g.size(), 32u);
    const uint32_t media = Merd_GetU32(g.data() + g.size() - 28);
    for (uint32_t gap : {4u, 209u, 3000u}) {
        SCOPED_TRACE(gap);
        std::vector<uint8_t> bad(g.begin(), g.begin() + media);
        bad.insert(bad.end(), gap, 0);
        bad.insert(bad.end(), g.begin() + media, g.end());
        Merd_PutU32(bad.data() + bad.size() - 28, media + gap);
        const std::string path = Path("gap.data");
        CosWriteFile(path, bad);
        uint32_t low = 0, high = 0;
        ASSERT_EQ(Merd_Data_RepairFile(path.c_str(), &low, &high), 0u);
        EXPECT_TRUE(CosReadFile<std::vector<uint8_t>>(path) == g);
        const std::string md5 = MerdMd5(path);
        ASSERT_EQ(Merd_Data_RepairFile(path.c_str(), &low, &high), 0u);
        EXPECT_EQ(MerdMd5(path), md5);
    }
}

}  // namespace
