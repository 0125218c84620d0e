// Parts of the recording module that other steps of its build bring: cloud
// recording. Until then each is a stub that records its
// call (name and argument text) for the tests and answers success.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "cbrd_int.h"

namespace {

struct Calls {
    uint32_t count = 0;
    std::string last;
};

std::mutex g_mu;
std::map<std::string, Calls> &Table() {
    static std::map<std::string, Calls> table;
    return table;
}

uint32_t Record(const char *name, const std::string &args) {
    std::lock_guard<std::mutex> lock(g_mu);
    Calls &c = Table()[name];
    c.count++;
    c.last = args;
    return COS_OK;
}

std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace

uint32_t CbrdStubCount(const char *pucName) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = Table().find(pucName);
    return it == Table().end() ? 0 : it->second.count;
}

bool CbrdStubLast(const char *pucName, char *pucOut, uint32_t uiSize) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = Table().find(pucName);
    if (it == Table().end() || uiSize == 0) return false;
    snprintf(pucOut, uiSize, "%s", it->second.last.c_str());
    return true;
}

void CbrdStubReset() {
    std::lock_guard<std::mutex> lock(g_mu);
    Table().clear();
}

uint32_t Cbrd_CloudMgrStart() { return Record(__func__, ""); }
uint32_t Cbrd_CloudMgrStop() { return Record(__func__, ""); }
uint32_t Cbrd_CloudEventNty(uint32_t uiCamId, uint32_t uiStreamId, const char *pucName, uint32_t uiDuration,
                            uint32_t uiCreateTime, uint32_t uiTsHigh, uint32_t uiTsLow, uint32_t uiType) {
    return Record(__func__, Num(uiCamId) + "," + Num(uiStreamId) + "," + (pucName != nullptr ? pucName : "") + "," +
                                Num(uiDuration) + "," + Num(uiCreateTime) + "," + Num(uiTsHigh) + "," +
                                Num(uiTsLow) + "," + Num(uiType));
}
uint32_t Cbrd_CloudEventNtyEx(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiDuration, uint32_t uiType) {
    return Record(__func__, Num(uiCamId) + "," + Num(uiStreamId) + "," + Num(uiDuration) + "," + Num(uiType));
}
