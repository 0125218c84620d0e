// Intake threads racing the send thread over the 64 task slots, with viewer
// requests and data packets alongside. No transport runs: every send fails,
// so each task the thread prepares ends at its first packet and its slot is
// taken again by the intake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "cbmd_file.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "medt_hook.h"

namespace {

// Brings up the system layer with work and cache directories inside a test directory, and takes it
// down after all tests.
class Env : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0u, Cos_SysInit(dir_.Sub("work").c_str(), dir_.Sub("cache").c_str())); }
    void TearDown() override { Cos_SysDeInit(); }

private:
    CosTestDir dir_;
};
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

uint8_t g_jpeg[3000];
// The JPEG hook always hands out the same 3000-byte buffer, so every live request has a picture to
// send.
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **pp, uint32_t *pn) {
    *pp = g_jpeg;
    *pn = sizeof(g_jpeg);
    return 0;
}
std::string g_icon;
// Module 4's answer: the icon path goes back as the address of a 256-byte calloc'd buffer, passed
// through out as an integer. A null out is refused with 1.
uint32_t IconPath(stru_COS_MSG *, uint64_t *out) {
    if (out == nullptr) return 1;
    char *p = static_cast<char *>(calloc(256, 1));
    snprintf(p, 256, "%s", g_icon.c_str());
    *out = reinterpret_cast<uintptr_t>(p);
    return 0;
}
void OnAnswer(uint64_t, uint8_t *, uint32_t) {}

// The request layout is 0xFF, kind 0, a 16-bit big-endian length of 4 plus the text, the user id
// in host byte order, then the text.
std::vector<uint8_t> Request(uint32_t id, const std::string &text) {
    std::vector<uint8_t> p = {0xFF, 0, static_cast<uint8_t>((4 + text.size()) >> 8),
                              static_cast<uint8_t>(4 + text.size())};
    p.insert(p.end(), reinterpret_cast<uint8_t *>(&id), reinterpret_cast<uint8_t *>(&id) + 4);
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

TEST(CbmdFileMt, IntakeAndSendThreadShareTheSlots) {
    CosTestDir dir;
    g_icon = dir.Sub("icon.jpg");
    std::ofstream(g_icon, std::ios::binary) << std::string(5000, 'x');
    Medt_Set_JpegFun(Jpeg);
    ASSERT_EQ(0u, Cos_PidRegister(4, "PID_TEST_RECORD", IconPath, nullptr));
    ASSERT_EQ(0u, Cbmd_File_Init());
    // A second Init while the module is running is refused.
    EXPECT_EQ(1u, Cbmd_File_Init());
    const std::vector<uint8_t> reqs[] = {
        Request(1, "livestream@cameraid=0&streamid=0&flag=1&\r\n\r\n"),
        Request(2, "filerecord@filename=1-2-3-0-a.event&\r\n\r\n"),
    };
    std::atomic<uint32_t> taken{0};
    std::vector<std::thread> threads;
    // Three intake threads feed requests for 1.5 s as users 100 to 102, each starting on a
    // different request kind. The short sleep every 50 rounds lets the send thread get at the
    // slots.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                const std::vector<uint8_t> &p = reqs[(i + t) % 2];
                if (Cbmd_File_RecvReq(100 + t, p.data(), static_cast<uint32_t>(p.size())) == 0) taken.fetch_add(1);
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // The viewer side at the same time: requests to peer 7, plus data packets with offset 0, total
    // 4 and a 4-byte zero payload (length field 16 = 12 + 4), addressed to ids 64 to 127 in turn.
    threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) {
            Cbmd_File_GetLiveJpeg(7, 0, i % 3, '1', OnAnswer, nullptr);
            Cbmd_File_GetFileToMem(7, "1-2-3-0-a.event", OnAnswer, nullptr);
            uint8_t d[20] = {0xFF, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0, 4};
            const uint32_t id = 64 + static_cast<uint32_t>(i % 64);
            memcpy(d + 12, &id, 4);
            Cbmd_File_RecvData(7, d, sizeof(d));
        }
    });
    for (std::thread &th : threads) th.join();
    // At least one request must have found a free slot despite the races.
    EXPECT_GT(taken.load(), 0u);
    EXPECT_EQ(0u, Cbmd_File_Destory());
    // A second Destory after the first is refused.
    EXPECT_EQ(1u, Cbmd_File_Destory());
    Cos_PidUnRegister(4);
    Medt_Hook_Reset();
}

}  // namespace
