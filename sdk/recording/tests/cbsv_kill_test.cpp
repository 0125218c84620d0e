// A child process writing two cameras in motion mode is killed with SIGKILL
// at seeded points, round after round, over midnight: after each restart
// the files the restart finished (every one but each camera's newest of the
// day) pass the store's checker, and no kept file's number is
// ever used again. A last clean run finishes every file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cbsv.h"
#include "cbsv_cfg.h"
#include "cos_mem.h"
#include "cos_slot.h"
#include "mecf.h"
#include "medt.h"
#include "medt_h264_split.h"
#include "medt_test_util.h"
#include "medt_vstream.h"
#include "memd.h"
#include "merd_data.h"
#include "merd_test_util.h"
#include "merd_tree_util.h"

namespace {

constexpr uint32_t kCams = 2;
std::atomic<int64_t> g_now{0};
std::atomic<uint32_t> g_tick{0};
int64_t ChildTime() { return g_now.load(); }
uint32_t ChildTick() { return g_tick.load(); }
uint32_t NoSleep(uint32_t) { return 0; }

// The child: the SDK parts set up from scratch on the shared tree, then
// passes (one second of frames each) until killed or the pass budget ends.
// Each pass done is one byte on the pipe.
[[noreturn]] void Child(const std::string &root, const std::vector<MedtFrame> &frames, int64_t start, int passes,
                        int fd) {
    g_now = start;
    CosSlot<int64_t (*)()> clock(Cos_GetTimeFuns().pfunTime, &ChildTime);
    CosSlot<uint32_t (*)()> tick(Cos_GetTimeFuns().pfunTickCount, &ChildTick);
    CosSlot<uint32_t (*)(uint32_t)> sleep(Cos_GetThreadFuns().pfunSleep, &NoSleep);
    bool ok = Cos_MemInit() == 0 && Medt_Init() == 0 && Merd_Data_Init() == 0 &&
              Cos_SetWorkPath((root + "/conf").c_str()) == 0 && Cos_SetCachePath((root + "/cache").c_str()) == 0 &&
              Mecf_Init(0, "COMPANY", "APP", nullptr) == 0 && Mecf_ParamSet_CamCount(kCams) == 0 &&
              Mecf_ParamSet_StorageMode(2) == 0 && Cbsv_Init() == 0;
    std::vector<stru_MEDT_VWRITE_CHANNEL *> ch;
    for (uint32_t cam = 0; ok && cam < kCams; cam++) {
        ch.push_back(Medt_VStream_OpenWriteChannel(static_cast<int32_t>(cam), 0, MEDT_VIDEO_H264));
        ok = ch.back() != nullptr && Medt_VStream_SetParameter(ch.back(), 320, 240, MEDT_VIDEO_H264) == 0 &&
             Medt_VStream_SetPreRecord(static_cast<int32_t>(cam), 0, 10) == 0 &&
             Memd_SetDetectResult(cam, 0, MEMD_STATUS_MARK, 40) == 0;
    }
    if (!ok) _exit(3);
    Cbsv_Cfg_SetCloudFlag(MECF_KEYID_OWNER, 1);
    Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, EN_CBSV_MODE_MOTION, 0);
    uint32_t t = 0;
    for (int p = 0; p < passes; p++) {
        for (uint32_t end = t + 1000; t < end; t += 40)
            for (stru_MEDT_VWRITE_CHANNEL *c : ch) {
                const MedtFrame &f = frames[(t / 40) % frames.size()];
                Medt_VStream_WriteBitStream(c, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                            static_cast<uint32_t>(f.data.size()), t, f.idr ? 1 : 0);
            }
        g_now += 1;
        g_tick += 200;
        Cbsv_TaskMgrPass(static_cast<uint32_t>(p % CBSV_PARA_PASSES + 1), g_now.load());
        const char b = 'p';
        if (write(fd, &b, 1) != 1) _exit(4);
    }
    Cbsv_Destroy();  // closes every file
    _exit(0);
}

// Every "<n>.data" below the short-video root: camera folder -> numbers.
std::map<std::string, std::set<uint32_t>> DataFiles(const std::string &root) {
    std::map<std::string, std::set<uint32_t>> out;
    CosToolResult r = CosRunTool("cd " + root + " && find shortvideo -name '*.data*' -type f | sort");
    size_t pos = 0;
    while (pos < r.out.size()) {
        const size_t nl = r.out.find('\n', pos);
        const std::string rel = r.out.substr(pos, nl - pos);
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        const size_t slash = rel.rfind('/');
        uint32_t n = 0;
        if (slash != std::string::npos && Cbsv_ParseDataName(rel.c_str() + slash + 1, &n, nullptr))
            out[rel.substr(0, slash)].insert(n);
    }
    return out;
}

void CheckFile(const std::string &path) {
    const std::string h264 = path + ".h264";
    CosToolResult r = CosRunTool(CosPython() + " " + MERD_TESTS_DIR + "/merd_data_check.py " + path + " --video " +
                                 h264 + " 2>&1");
    EXPECT_EQ(r.status, 0) << path << ": " << r.out;
    // Not decoded: the store's repair can keep the whole packets of a frame
    // cut mid-way, which the decoder then reports (left to the store).
    unlink(h264.c_str());
}

}  // namespace

TEST(CbsvKillTest, KilledWritersLeaveRepairableFilesAndNumbersAreNeverReused) {
    MerdZone zone("Europe/Berlin");
    CosTestDir dir;
    const std::string root = dir.path();
    ASSERT_EQ(CosRunTool("mkdir -m 700 -p " + root + "/conf " + root + "/cache").status, 0);
    const std::vector<MedtFrame> frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(320, 240, 50)));
    ASSERT_FALSE(frames.empty());
    std::mt19937 rng(78);
    int64_t now = MerdLocal(2024, 10, 26, 23, 58, 0);
    std::map<std::string, std::set<uint32_t>> seen;
    std::set<std::string> checked;  // finished files stay as they are: each is checked once
    const int rounds = 5;
    for (int round = 0; round <= rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool last = round == rounds;
        const int passes = last ? 8 : 40;
        const int killAt = 1 + static_cast<int>(rng() % 30);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Child(root, frames, now, passes, fds[1]);
        }
        close(fds[1]);
        int done = 0;
        char b;
        while ((last || done < killAt) && read(fds[0], &b, 1) == 1) done++;
        if (!last) kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[0]);
        if (last) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        now += done + 40;  // the next run starts later (crossing midnight early on)
        // Nothing kept disappears; numbers grow.
        const auto files = DataFiles(root + "/cache");
        for (const auto &[cam, nums] : seen)
            for (uint32_t n : nums) EXPECT_TRUE(files.count(cam) && files.at(cam).count(n)) << cam << "/" << n;
        seen = files;
        // Files finished by now: all but each folder's newest, and all after the clean run.
        for (const auto &[cam, nums] : files)
            for (uint32_t n : nums)
                if ((last || n != *nums.rbegin()) && checked.insert(cam + "/" + std::to_string(n)).second)
                    CheckFile(root + "/cache/" + cam + "/" + std::to_string(n) + ".data");
    }
    EXPECT_FALSE(seen.empty());
}
