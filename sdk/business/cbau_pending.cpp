// The user-system parts of the account module that are not built yet: the
// account file (read, held local entries, write), the logout request and
// the timer tick. Each counts its calls and logs one line, so that the
// login and logout around them can be built and tested now; none touches
// a file or the network.
#include <array>
#include <atomic>

#include "cbau.h"
#include "cbau_int.h"
#include "cos_log.h"

namespace {
std::array<std::atomic<uint32_t>, EN_CBAU_PENDING_COUNT> g_calls{};

void Count(uint32_t uiWhich, const char *pucName) {
    g_calls[uiWhich].fetch_add(1);
    COS_LOG_DBG(CBAU_LOGSTR, "%s: not built yet", pucName);
}
}  // namespace

uint32_t Cbau_PendingCalls(uint32_t uiWhich) { return uiWhich < EN_CBAU_PENDING_COUNT ? g_calls[uiWhich].load() : 0; }

void Cbau_PendingReset() {
    for (auto &c : g_calls) c.store(0);
}

uint32_t Cbau_LoadCfg(uint32_t) {
    Count(EN_CBAU_PENDING_LOADCFG, "Cbau_LoadCfg");
    return COS_OK;
}

uint32_t Cbau_ParseCidTmpCfg(const char *) {
    Count(EN_CBAU_PENDING_PARSETMP, "Cbau_ParseCidTmpCfg");
    return COS_OK;
}

uint32_t Cbau_SaveCfg(stru_CBAU_MGR *, uint32_t) {
    Count(EN_CBAU_PENDING_SAVECFG, "Cbau_SaveCfg");
    return COS_OK;
}

uint32_t Cbau_UsrLogout(uint32_t) {
    Count(EN_CBAU_PENDING_LOGOUT, "Cbau_UsrLogout");
    return COS_OK;
}

uint32_t Cbau_Proc_TimerMsg() {
    Count(EN_CBAU_PENDING_TIMER, "Cbau_Proc_TimerMsg");
    return COS_OK;
}
