// The cloud client's pool of events, ready before a real-time alarm, for the
// tests and the tool. A real-time task takes its cloud event with half a
// second of tries and is not tried again, while the client's pool appears on
// its first take and is refilled by the client's thread a pass after a take,
// later than that on a loaded machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "cbrd_cloud.h"
#include "mecs.h"
#include "mecs_int.h"

// Makes the pool of TYPE when missing (an event taken and dropped), then
// waits up to MS for it to hold an event; false when none came.
inline bool CbrdCloudEventReady(uint32_t type, int ms = 60000) {
    if (Mecs_ResEventPoolCount(type) < 0) {
        if (MECS_EVENT e = Mecs_AllocEvent(CBRD_CLOUD_BUS, type)) Mecs_FreeEvent(e);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Mecs_ResEventPoolCount(type) <= 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
