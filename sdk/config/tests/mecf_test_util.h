// Shared test support of the configuration store: a fake clock over the
// time and sleep slots (only the test's own thread sleeps on it), a fixture
// that brings the store up without files or thread and captures the log,
// and readers of the call recorder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "mecf_doubles.h"
#include "mecf_int.h"

// Seconds since 1970 in milliseconds; sleeps of the owning thread advance it.
class MecfFakeClock {
public:
    static constexpr int64_t kStartS = 1765500000;

    MecfFakeClock()
        : time_(Cos_GetTimeFuns().pfunTime, &Now), sleep_(Cos_GetThreadFuns().pfunSleep, &Sleep) {
        ms_.store(kStartS * 1000);
        owner_ = std::this_thread::get_id();
        realSleep_ = sleep_.old();
    }
    static int64_t Now() { return ms_.load() / 1000; }
    static void Set(int64_t s) { ms_.store(s * 1000); }
    static void Advance(int64_t s) { ms_.fetch_add(s * 1000); }

private:
    static uint32_t Sleep(uint32_t ms) {
        if (std::this_thread::get_id() != owner_) return realSleep_ != nullptr ? realSleep_(ms) : 0;
        ms_.fetch_add(ms);
        return 0;
    }
    static inline std::atomic<int64_t> ms_{0};
    static inline std::thread::id owner_;
    static inline uint32_t (*realSleep_)(uint32_t) = nullptr;
    CosSlot<int64_t (*)()> time_;
    CosSlot<uint32_t (*)(uint32_t)> sleep_;
};

// The calls recorded since the last take, as "fn(arg,arg)" texts.
inline std::vector<std::string> MecfCalls() {
    std::vector<std::string> out;
    for (const auto &c : Mecf_RecorderTake()) {
        std::string s = c.fn + "(";
        for (size_t i = 0; i < c.args.size(); ++i) s += (i ? "," : "") + c.args[i];
        out.push_back(s + ")");
    }
    return out;
}

inline size_t MecfCount(const std::vector<std::string> &calls, const std::string &prefix) {
    size_t n = 0;
    for (const auto &c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

inline const std::string kOwnKey = "18446744073709551615";

// Mutated texts per seed of a fixed-seed run: MECF_FUZZ_RUNS when set (the
// long form run by hand), else the CI form's count.
inline int MecfFuzzRuns(int iCiRuns) {
    const char *env = getenv("MECF_FUZZ_RUNS");
    return env != nullptr && atoi(env) > 0 ? atoi(env) : iCiRuns;
}

// One mutated form of a seed text for the fixed-seed parser runs: one to
// four byte flips, token inserts, cuts or token replacements, and now and
// then a truncation.
inline std::string MecfMutate(std::mt19937 &rng, const std::string &seed, const char *const *tokens, size_t count) {
    std::string t = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t pos = rng() % t.size();
        switch (rng() % 4) {
        case 0: t[pos] = static_cast<char>(rng()); break;
        case 1: t.insert(pos, tokens[rng() % count]); break;
        case 2: t.erase(pos, 1 + rng() % 8); break;
        default: t.replace(pos, std::min<size_t>(t.size() - pos, 3), tokens[rng() % count]); break;
        }
    }
    if (rng() % 10 == 0) t.resize(rng() % (t.size() + 1));
    return t;
}

// A shell command printing the text of an enciphered configuration file as
// the cipher reference of the OS tests deciphers it (default key).
inline std::string MecfRefDecipher(const std::string &file) {
    const std::string keyHex = CosHex(reinterpret_cast<const unsigned char *>("kovrim3920"), 10);
    return CosPython() + " " + CosTestSourceDir() + "/../../os/tests/bf_ref.py dec 2 " + keyHex + " $(od -An -v -tx1 " +
           file + " | tr -d ' \\n') | " + CosPython() +
           " -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read().strip()).decode())'";
}

// A fixed-seed mutation run (seed 20261212): every seed mutated `runs`
// times and each text given to the entry, whose answer is below 0 for a
// fault (the test fails there) and above 0 when it took the text. Checks
// that some but not all texts were taken.
inline void MecfMutationRun(const std::vector<std::string> &seeds, const char *const *tokens, size_t count, int runs,
                            const std::function<int32_t(const std::string &)> &entry) {
    std::mt19937 rng(20261212);
    int accepted = 0, total = 0;
    for (const std::string &seed : seeds) {
        for (int iter = 0; iter < runs; ++iter) {
            const std::string t = MecfMutate(rng, seed, tokens, count);
            const int32_t r = entry(t);
            ASSERT_GE(r, 0) << t;
            accepted += r > 0 ? 1 : 0;
            ++total;
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, total);
}

// A block text: measured, then built into a buffer of its length + 8.
inline std::string MecfBuild(const std::function<uint32_t(uint32_t, char *)> &fn) {
    const uint32_t len = fn(0, nullptr);
    if (len == 0) return {};
    std::vector<char> buf(len + 8, '\x7f');
    EXPECT_EQ(fn(static_cast<uint32_t>(buf.size()), buf.data()), len);
    return std::string(buf.data());
}

// Runs a parser on a JSON text (parsed with the adapter, deleted after).
inline uint32_t MecfOnTree(const std::string &text, const std::function<uint32_t(const ITRD_JSON *)> &fn) {
    ITRD_JSON *root = iTrd_Json_Parse(text.c_str());
    const uint32_t rc = fn(root);
    iTrd_Json_Delete(root);
    return rc;
}

// The store started without its thread on a fresh work path (streamer
// unless the test says otherwise), steps run by the test on the fake clock.
class MecfStoreTest : public ::testing::Test {
protected:
    void SetUp() override { Start(EN_MECF_SERVICE_TYPE_STREAMER); }
    void TearDown() override {
        Mecf_Destroy();
        Mecf_SetThreadless(false);
        Mecf_RecorderEnable(false);
        Cos_SetWorkPath(nullptr);
    }
    void Start(uint32_t type) {
        Mecf_Destroy();
        Cos_SetWorkPath(dir_.path().c_str());
        Mecf_SetThreadless(true);
        Mecf_RecorderEnable(true);
        ASSERT_EQ(Mecf_Init(type, "COMPANY", "APP", nullptr), COS_OK);
        Mecf_RecorderTake();
        step_ = 0;
    }
    void Steps(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(Mecf_MgrStep(++step_), 0u);
    }
    void SetRegist(uint32_t v) { Mecf_AtomicSet(g_stMecfMgr.stOwnerInf.stCertificate.dev_regist, v); }
    stru_MECF_KEYID_INF *AddPeer(uint64_t key, const char *version = nullptr) {
        EXPECT_EQ(Mecf_AddKeyId(key, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
        if (p != nullptr && version != nullptr) {
            MecfLockGuard lock;
            snprintf(p->stCertificate.plat_version, MECF_TEXT_LEN, "%s", version);
            Mecf_ParseVersionClass(version, &p->stCertificate.version_class);
        }
        return p;
    }

    CosTestDir dir_;
    CosLogCapture log_;
    MecfFakeClock clock_;
    uint32_t step_ = 0;
};

// The store as above with the recording listeners and neighbour doubles
// installed and one peer (key id 300, a viewer of unknown version); the
// calls of the set-up are taken.
class MecfPeerTest : public MecfStoreTest {
protected:
    static constexpr uint64_t kPeer = 300;
    void SetUp() override {
        MecfStoreTest::SetUp();
        mecf_doubles::Install();
        ASSERT_NE(AddPeer(kPeer), nullptr);
        MecfCalls();
    }
    void TearDown() override {
        mecf_doubles::Remove();
        MecfStoreTest::TearDown();
    }
};

// A peer's store with the file cipher on; sys_ is the peer's "sys" folder.
class MecfPeerFileTest : public MecfPeerTest {
protected:
    void SetUp() override {
        MecfPeerTest::SetUp();
        ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
        char dir[MECF_PATH_LEN];
        ASSERT_EQ(Mecf_GetPath(kPeer, EN_MECF_CFG_KIND_ENG, dir), COS_OK);
        sys_ = dir;
    }
    void TearDown() override {
        MecfPeerTest::TearDown();
        Cos_CfgFileDeInit();
    }
    std::string sys_;
};
