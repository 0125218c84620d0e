// The configuration store's info-server exchange over the real HTTP client
// and the local HTTP service standing in for the info server: a store of
// the streamer role on the test's folder, registered as CID 55 with
// authentication passed and the service as its info address, the
// transport's address and update-state operations as recording doubles in
// the store's neighbour table, and the business unit 4 "B_TIMERECORD" with
// recording hooks. Doubles and hooks run on "HttpClientThread" and the
// store's thread: their records are kept under a mutex.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_run_tool.h"
#include "mecf.h"
#include "tras_http_fixture.h"

namespace tras_info {

inline std::mutex g_mu;
inline std::vector<std::string> g_calls;
inline uint32_t g_addrState = 4;
// The work folder StartStore found, which StopStore puts back: the test's
// own folder is gone once the test ends.
inline std::optional<std::string> g_foundWork;
inline bool g_workKept = false;

inline void Record(const std::string &c) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(c);
}
inline size_t Count(const std::string &prefix) {
    std::lock_guard<std::mutex> lock(g_mu);
    size_t n = 0;
    for (const auto &c : g_calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}
inline uint32_t SetGetInfServAddr(uint64_t k) {
    Record("Tras_SetGetInfServAddr(" + std::to_string(k) + ")");
    return 0;
}
inline uint32_t GetInfServAddrState(uint64_t, uint32_t *s) {
    std::lock_guard<std::mutex> lock(g_mu);
    *s = g_addrState;
    return 0;
}
inline uint32_t SetUpdateState(uint64_t k, uint32_t bits) {
    Record("Tras_SetUpdateState(" + std::to_string(k) + "," + std::to_string(bits) + ")");
    return 0;
}
inline void OnSupport(uint32_t m, uint64_t f) { Record("support(" + std::to_string(m) + "," + std::to_string(f) + ")"); }
inline uint32_t Dl(uint64_t k, uint32_t, uint32_t src, const char *text) {
    Record("dl(" + std::to_string(k) + "," + std::to_string(src) + "," + (text ? text : "") + ")");
    return 0;
}
inline uint32_t Ul(uint64_t, uint32_t, uint32_t size, char *buf) {
    static const std::string kMembers = R"("B_TIMERECORD":{"enable":"1","days":"127"})";
    if (buf == nullptr || size <= kMembers.size()) return 0;
    memcpy(buf, kMembers.c_str(), kMembers.size() + 1);
    return static_cast<uint32_t>(kMembers.size());
}
inline uint32_t Del(uint64_t) { return 0; }

inline const stru_MECF_EXT_FUNCS &Doubles() {
    static stru_MECF_EXT_FUNCS t;
    t.Tras_SetGetInfServAddr = &SetGetInfServAddr;
    t.Tras_GetInfServAddrState = &GetInfServAddrState;
    t.Tras_SetUpdateState = &SetUpdateState;
    return t;
}

// The own record's "sys" folder.
inline std::string SysDir() {
    char dir[MECF_PATH_LEN];
    return Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_ENG, dir) == 0 ? dir : "";
}

// The text of an enciphered configuration file, as the cipher reference of
// the OS tests deciphers it (the store's default file key).
inline std::string Decipher(const std::string &file) {
    const std::string keyHex = CosHex(reinterpret_cast<const unsigned char *>("kovrim3920"), 10);
    return CosRunTool(CosPython() + " " + TRAS_SERVERS_DIR + "/../../../os/tests/bf_ref.py dec 2 " + keyHex +
                      " $(od -An -v -tx1 " + file + " | tr -d ' \\n') | " + CosPython() +
                      " -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read().strip()).decode())' | jq -c .")
        .out;
}

// Starts the store (threadless unless asked) wired as the header says.
// StopStore ends it, also after a failed start.
inline void StartStore(const std::string &work, uint16_t port, bool threaded) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_calls.clear();
        g_addrState = 4;
    }
    if (!g_workKept) {
        const char *found = Cos_GetWorkPath();
        g_foundWork = found != nullptr ? std::optional<std::string>(found) : std::nullopt;
        g_workKept = true;
    }
    Cos_SetWorkPath(work.c_str());
    Mecf_SetThreadless(!threaded);
    ASSERT_EQ(Cos_CfgFileInit(), 0u);
    ASSERT_EQ(Mecf_Init(EN_MECF_SERVICE_TYPE_STREAMER, "COMPANY", "APP", nullptr), 0u);
    Mecf_SetExtFuncs(&Doubles());
    Mecf_RegSupportChangeFun(&OnSupport);
    ASSERT_EQ(Mecf_RegCfgFun(4, "B_TIMERECORD", &Dl, &Ul, &Del), 0u);
    ASSERT_EQ(Mecf_ParamSet_Cid(55, "pw"), 0u);
    ASSERT_EQ(Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, 1), 0u);
    ASSERT_EQ(Mecf_ParamSet_InfoAddr(MECF_KEYID_OWNER, ("http://127.0.0.1:" + std::to_string(port)).c_str()), 0u);
}

// The HTTP client's fields are cleared first: with no client to call back,
// the store frees its remaining jobs.
inline void StopStore() {
    Mecf_ClearExtFuncs(&Doubles());
    stru_MECF_EXT_FUNCS http;
    http.Tras_Httpclient_SendAsyncPostRequest = &Tras_Httpclient_SendAsyncPostRequest;
    http.Tras_Http_DecrBuffer = &Tras_Http_DecrBuffer;
    Mecf_ClearExtFuncs(&http);
    Mecf_Destroy();
    Mecf_SetThreadless(false);
    Cos_CfgFileDeInit();
    if (g_workKept) {
        Cos_SetWorkPath(g_foundWork ? g_foundWork->c_str() : nullptr);
        g_workKept = false;
    }
}

}  // namespace tras_info
