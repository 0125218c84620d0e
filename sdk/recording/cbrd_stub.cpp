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

void CbrdStubRecord(const char *pucName, const std::string &args) { Record(pucName, args); }
