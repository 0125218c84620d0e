// Helpers shared by the peer command module's files and its tests.
#pragma once

#include <cstdint>
#include <cstdlib>

// The message id of "i", read as "%llu" reads it: leading digits, 0 when
// there are none.
inline uint64_t Cbcd_ReadMsgId(const char *pucText) {
    if (pucText == nullptr) return 0;
    return std::strtoull(pucText, nullptr, 10);
}
