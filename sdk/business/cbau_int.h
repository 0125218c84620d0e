// Shared by the account module's sources and its tests: the calls of the
// user-system parts that are not built yet (account file, operations and
// timer) are counted here until they are.
#pragma once

#include <cstdint>

enum EN_CBAU_PENDING : uint32_t {
    EN_CBAU_PENDING_LOADCFG = 0,
    EN_CBAU_PENDING_PARSETMP = 1,
    EN_CBAU_PENDING_SAVECFG = 2,
    EN_CBAU_PENDING_LOGOUT = 3,
    EN_CBAU_PENDING_TIMER = 4,
    EN_CBAU_PENDING_COUNT = 5,
};
uint32_t Cbau_PendingCalls(uint32_t uiWhich);
void Cbau_PendingReset();
