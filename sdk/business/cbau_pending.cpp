// Call counters of the timer tick and the list sync reply, read by the
// tests that check when the module message handler runs a tick; and the
// monotonic clock of the account steps.
#include <array>
#include <atomic>
#include <chrono>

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

uint32_t Cbau_MonoSecs() {
    const auto d = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
