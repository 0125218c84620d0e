// Shared by the account module's sources and its tests: counts of the timer
// ticks and list-sync replies the module has handled (each counted once the
// handler is done), read by the tests and the harness that wait for a tick.
#pragma once

#include <cstdint>

enum EN_CBAU_PENDING : uint32_t {
    EN_CBAU_PENDING_TIMER = 0,
    EN_CBAU_PENDING_SYNCRSP = 1,
    EN_CBAU_PENDING_COUNT = 2,
};
uint32_t Cbau_PendingCalls(uint32_t uiWhich);
void Cbau_PendingReset();
void Cbau_PendingCount(uint32_t uiWhich);

// Seconds of a monotonic clock: the refresh throttle is measured in them so
// that a wall-clock step neither blocks nor floods refreshes.
uint32_t Cbau_MonoSecs();
