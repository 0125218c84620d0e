// Call counters of the timer tick and the list sync reply, read by the
// tests that check when the module message handler runs a tick.
#include <array>
#include <atomic>

#include "cbau.h"
#include "cbau_int.h"
#include "cos_log.h"

namespace {
std::array<std::atomic<uint32_t>, EN_CBAU_PENDING_COUNT> g_calls{};

}  // namespace

uint32_t Cbau_PendingCalls(uint32_t uiWhich) { return uiWhich < EN_CBAU_PENDING_COUNT ? g_calls[uiWhich].load() : 0; }

void Cbau_PendingReset() {
    for (auto &c : g_calls) c.store(0);
}

void Cbau_PendingCount(uint32_t uiWhich) {
    if (uiWhich < EN_CBAU_PENDING_COUNT) g_calls[uiWhich].fetch_add(1);
}
