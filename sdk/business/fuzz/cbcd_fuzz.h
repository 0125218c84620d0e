// Fuzz entry of the peer command module's receive path, for the fuzz target
// and the tests only. Defined in cbcd_mgr.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The peer the fuzzed commands come from.
constexpr uint64_t CBCD_FUZZ_PEER = 77;

// Runs the bytes as one received command block through the same steps as
// the manager thread would (pre-check, parse, table, handler, answers), on
// the caller's thread. 1 when it reached the dispatcher, 0 when refused.
int32_t Cbcd_FuzzOne(const uint8_t *pucData, size_t size);
