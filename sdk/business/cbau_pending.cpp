// The user-system parts of the account module that are not built yet: the
// timer tick and the list sync reply it shares with the user's refresh.
// Each counts its calls and logs one line, so that what surrounds them can
// be built and tested now; none touches a file or the network.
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

uint32_t Cbau_Proc_TimerMsg() {
    Count(EN_CBAU_PENDING_TIMER, "Cbau_Proc_TimerMsg");
    return COS_OK;
}

uint32_t Cbau_ProcSyncCidlistRsp(uint32_t, const char *, uint32_t, void *) {
    Count(EN_CBAU_PENDING_SYNCRSP, "Cbau_ProcSyncCidlistRsp");
    return COS_OK;
}
