// Helpers of the settings stores' tests: the configuration store started
// without its thread on a fresh work path, both settings stores on it, and
// the enciphered files read and made with the OS tests' cipher reference.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cbrd_cfg.h"
#include "cbsv_cfg.h"
#include "cos_cfgfile.h"
#include "cos_run_tool.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "mecf.h"

// The configuration-file key the stores' files are enciphered with here.
inline constexpr const char *kCbcfgKey = "cbcfg-test-key";

inline std::string CbcfgKeyHex() {
    return CosHex(reinterpret_cast<const unsigned char *>(kCbcfgKey), std::char_traits<char>::length(kCbcfgKey));
}

inline std::string CbcfgBfRef() { return CosPython() + " " + CosTestSourceDir() + "/../../os/tests/bf_ref.py"; }

// The file deciphered by the reference, its pad spaces cut ("" when the
// reference refused it).
inline std::string CbcfgDecipher(const std::string &file) {
    const CosToolResult r = CosRunTool(CbcfgBfRef() + " dec 2 " + CbcfgKeyHex() + " $(od -An -v -tx1 " + file +
                                       " | tr -d ' \\n') | " + CosPython() +
                                       " -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read().strip())"
                                       ".decode().rstrip(\" \"))'");
    return r.status == 0 ? r.out : "";
}

// The text enciphered by the reference into the file.
inline bool CbcfgEncipherTo(const std::string &text, const std::string &file) {
    const CosToolResult r = CosRunTool(CbcfgBfRef() + " enc 2 " + CbcfgKeyHex() + " " +
                                       CosHex(reinterpret_cast<const unsigned char *>(text.data()), text.size()) +
                                       " | " + CosPython() +
                                       " -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()"
                                       ".strip()))' > " + file);
    return r.status == 0;
}

inline bool CbcfgJqOk(const std::string &text, const std::string &filter = ".") {
    return CosRunTool("printf '%s' '" + text + "' | jq -e '" + filter + "' >/dev/null").status == 0;
}

// Counts the timing store's listener calls.
inline std::atomic<int> g_cbcfgListenCalls{0};
inline uint32_t CbcfgCountListen(uint64_t, uint32_t) {
    g_cbcfgListenCalls.fetch_add(1);
    return 0;
}

class CbcfgFixture : public ::testing::Test {
protected:
    void SetUp() override { Start(EN_MECF_SERVICE_TYPE_STREAMER); }
    void TearDown() override { Stop(); }

    void Start(uint32_t type) {
        ASSERT_EQ(0u, Cos_CfgFileSetKey(reinterpret_cast<const unsigned char *>(kCbcfgKey),
                                        static_cast<uint32_t>(std::char_traits<char>::length(kCbcfgKey))));
        ASSERT_EQ(0u, Cos_CfgFileInit());
        Cos_SetWorkPath(dir_.path().c_str());
        Mecf_SetThreadless(true);
        ASSERT_EQ(0u, Mecf_Init(type, "COMPANY", "APP", nullptr));
        type_ = type;
        StartStores();
        char d[MECF_PATH_LEN] = {};
        ASSERT_EQ(0u, Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_BUS, d));
        bus_ = d;
        ASSERT_EQ(0u, Mecf_GetKeyIdPath(MECF_KEYID_OWNER, d));
        keyDir_ = d;
    }
    void StartStores() {
        ASSERT_EQ(0u, Cbrd_Cfg_Init());
        ASSERT_EQ(0u, Cbsv_Cfg_Init());
        g_cbcfgListenCalls = 0;
        if (type_ == EN_MECF_SERVICE_TYPE_STREAMER) Cbrd_Cfg_ListenChange(&CbcfgCountListen);
    }
    void StopStores() {
        if (Cbrd_Cfg_IsInit() != 0) Cbrd_Cfg_Destory();
        if (Cbsv_Cfg_IsInit() != 0) Cbsv_Cfg_Destory();
    }
    // What the owners do at a restart of the process: destroy, init, load.
    void Restart() {
        StopStores();
        StartStores();
    }
    void Stop() {
        StopStores();
        Mecf_Destroy();
        Mecf_SetThreadless(false);
        Cos_CfgFileDeInit();
        Cos_CfgFileResetKey();
        Cos_SetWorkPath(nullptr);
    }
    std::string Db(const char *base = "bus_timing") const { return bus_ + "/" + base + ".db"; }
    std::string Bak(const char *base = "bus_timing") const { return bus_ + "/" + base + ".bak"; }

    CosTestDir dir_;
    uint32_t type_ = 0;
    std::string bus_;
    std::string keyDir_;
};
